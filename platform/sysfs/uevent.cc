/*
 * Goes through a uevent text once, line by line, and keeps pointers into it rather than copies, so
 * the text must outlive the result. Driver, class and id are stored as their lines are met and
 * judged only after the loop, when a repeated key or a malformed value clears its field again.
 * Lines with other keys are skipped.
 */
#include "platform/sysfs/uevent.h"

#include <cstring>

#include "platform/sysfs/attrs.h"

namespace {

// A driver's name as the last part of a path: not empty, no '/' or NUL,
// not "." or "..".
bool driver_name(const char* s, const char* end) {
  auto n = static_cast<size_t>(end - s);
  if (n == 0 || n > 255 || memchr(s, '/', n) || memchr(s, '\0', n)) return false;
  return !(s[0] == '.' && (n == 1 || (n == 2 && s[1] == '.')));
}

// The length is compared first, so that memcmp never reads past the end of a short line.
bool key(const char* s, const char* end, const char* k, size_t n) {
  return static_cast<size_t>(end - s) >= n && memcmp(s, k, n) == 0;
}

}  // namespace

void parse_uevent_pci(const char* text, size_t len, uevent_pci* out) {
  *out = uevent_pci{};
  // How often each key came: a field is kept only where its key came once
  // and its line was well formed.
  int driver_seen = 0, class_seen = 0, id_seen = 0;
  bool driver_ok = false, class_ok = false, id_ok = false;
  const char* end = text + len;
  for (const char* line = text; line < end;) {
    const char* eol = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
    if (!eol) eol = end;
    ptrdiff_t at = line - text;
    if (key(line, eol, "DRIVER=", 7)) {
      ++driver_seen;
      driver_ok = driver_name(line + 7, eol);
      out->driver_at = at;
      out->driver = line + 7;
      out->driver_len = static_cast<size_t>(eol - line - 7);
    } else if (key(line, eol, "PCI_CLASS=", 10)) {
      ++class_seen;
      class_ok = hex_digits(line + 10, eol, 1, 6, &out->cls);
      out->class_at = at;
    } else if (key(line, eol, "PCI_ID=", 7)) {
      ++id_seen;
      const char* v = line + 7;
      // The length check comes first, so v[4] is within the line: 1234:5678 is nine bytes with the
      // colon at index 4.
      id_ok = eol - v == 9 && v[4] == ':' && hex_digits(v, v + 4, 4, 4, &out->vendor) &&
              hex_digits(v + 5, eol, 4, 4, &out->device);
      out->id_at = at;
    } else if (key(line, eol, "PCI_SLOT_NAME=", 14)) {
      const char* v = line + 14;
      auto n = static_cast<size_t>(eol - v);
      if (out->slot_lines++ == 0) {
        out->slot = v, out->slot_len = n;
      } else if (out->slot && (n != out->slot_len || memcmp(v, out->slot, n) != 0)) {
        // Stays null from here on: slot_lines is no longer 0, so no later line can set it again.
        out->slot = nullptr, out->slot_len = 0;
      }
    }
    line = eol + 1;
  }
  out->driver_lines = driver_seen;
  if (driver_seen != 1 || !driver_ok) {
    out->driver_at = uevent_pci::none;
    out->driver = nullptr;
    out->driver_len = 0;
  }
  if (class_seen != 1 || !class_ok) out->class_at = uevent_pci::none, out->cls = 0;
  // A bad second half may leave vendor already filled, so both are zeroed together.
  if (id_seen != 1 || !id_ok) out->id_at = uevent_pci::none, out->vendor = out->device = 0;
}
