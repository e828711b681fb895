/*
 * Reads meaning out of sysfs names and link targets by their text alone. The PCI name checks step
 * through a string with one hex field reader, while link targets are resolved part by part against
 * the folder that holds them. The subsystem test builds on that resolved path, so it compares
 * whole folder names below the sysfs root, not raw "../" text.
 */
#include "platform/sysfs/names.h"

#include <cstring>
#include <string_view>

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Reads width lower-case hex digits at s (width 0: four to eight of them).
bool hex_field(const char*& s, int width, unsigned* value) {
  int n = 0;
  unsigned v = 0;
  // Stops at the terminating NUL too, so a short string is not overrun. At width 0 a ninth digit
  // stays unread and fails the caller's test for ':'.
  while (is_hex(s[n]) && (width ? n < width : n < 8)) {
    v = v << 4 | static_cast<unsigned>(s[n] <= '9' ? s[n] - '0' : s[n] - 'a' + 10);
    ++n;
  }
  if (width ? n != width : n < 4) return false;
  s += n;
  *value = v;
  return true;
}

}  // namespace

// "0000:3a:1f.2" gives bus 0x3a, dev 0x1f, func 2. On false, *bus and *dev may already be
// overwritten.
bool pci_function_name(const char* s, unsigned* bus, unsigned* dev, unsigned* func) {
  unsigned domain;
  if (!hex_field(s, 0, &domain) || *s++ != ':' || !hex_field(s, 2, bus) || *s++ != ':' ||
      !hex_field(s, 2, dev) || *s++ != '.' || *s < '0' || *s > '7' || s[1] != '\0')
    return false;
  *func = static_cast<unsigned>(*s - '0');
  return *dev <= 0x1f;
}

bool pci_root_name(const char* s) {
  unsigned v;
  return strncmp(s, "pci", 3) == 0 && hex_field(s += 3, 0, &v) && *s++ == ':' &&
         hex_field(s, 2, &v) && *s == '\0';
}

bool names_pci_bus(const std::string& target) {
  constexpr std::string_view bus = "bus/pci";
  std::string_view t = target;
  // The '/' before the match keeps out a target such as "../xbus/pci".
  return t == bus ||
         (t.size() > bus.size() && t.ends_with(bus) && t[t.size() - bus.size() - 1] == '/');
}

std::string resolve_link(const char* dir, size_t dir_len, const std::string& target) {
  std::string out;
  return resolve_link(dir, dir_len, target.data(), target.size(), &out) ? out : std::string();
}

bool resolve_link(const char* dir, size_t dir_len, const char* target, size_t len,
                  std::string* out) {
  if (len == 0 || target[0] == '/') return false;
  out->assign(dir, dir_len);
  size_t i = 0;
  while (i < len) {
    const char* slash = static_cast<const char*>(memchr(target + i, '/', len - i));
    size_t end = slash ? static_cast<size_t>(slash - target) : len;
    size_t n = end - i;
    if (n == 2 && target[i] == '.' && target[i + 1] == '.') {
      // From "devices/pci0000:00", "../../bus/pci" empties out, then builds "bus/pci"; a third
      // ".." would fail here.
      if (out->empty()) return false;
      size_t up = out->rfind('/');
      out->resize(up == std::string::npos ? 0 : up);
    } else if (n && !(n == 1 && target[i] == '.')) {
      if (!out->empty()) *out += '/';
      out->append(target + i, n);
    }
    i = end + 1;
  }
  // A target that ends at the root itself counts as failure too.
  return !out->empty();
}

bool is_below(const std::string& path, const char* top) {
  size_t n = strlen(top);
  return path.size() > n + 1 && path.compare(0, n, top) == 0 && path[n] == '/';
}

subsystem subsystem_of(const char* dir, size_t dir_len, const char* target, size_t len) {
  std::string to;
  if (!resolve_link(dir, dir_len, target, len, &to)) return subsystem::none;
  if (to == "block" || is_below(to, "class")) return subsystem::cls;
  return is_below(to, "bus") ? subsystem::bus : subsystem::none;
}
