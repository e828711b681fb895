/*
 * Turns short hex attribute files into 32-bit numbers: read_hex fetches the text, parse_hex_attr
 * strips prefix and newline, and hex_digits converts the rest, while two tables indexed alike pair
 * file names with property names.
 */
#include "platform/sysfs/attrs.h"

#include "platform/sysfs/fsio.h"

const char* const attr_files[a_count] = {"vendor",        "device",           "revision",
                                         "class",         "subsystem_vendor", "subsystem_device",
                                         "max_link_speed"};
// In the order of attr_files; null where the file, max_link_speed, gives no property.
const char* const attr_props[a_count] = {"vendor-id",  "device-id",           "revision-id",
                                         "class-code", "subsystem-vendor-id", "subsystem-id",
                                         nullptr};

// Writes value only on success. A max above 8 would let leading digits shift out of v unnoticed.
bool hex_digits(const char* s, const char* end, size_t min, size_t max, uint32_t* value) {
  auto n = static_cast<size_t>(end - s);
  if (n < min || n > max) return false;
  uint32_t v = 0;
  for (; s < end; ++s) {
    char c = *s;
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return false;
    v = v << 4 | d;
  }
  *value = v;
  return true;
}

bool parse_hex_attr(const char* text, size_t len, uint32_t* value) {
  size_t i = 0;
  if (len >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) i = 2;
  // The length check keeps empty text from being read before its start. "0x1f\n" leaves "1f", so
  // 31; "0x\n" leaves no digits and fails.
  if (len > i && text[len - 1] == '\n') --len;
  return hex_digits(text + i, text + len, 1, 8, value);
}

bool read_hex(int dirfd, const char* name, uint32_t* value) {
  // Longer than any such value: none, whatever the rest of it holds.
  char buf[32];
  ssize_t n = read_text(dirfd, name, buf, sizeof buf, true);
  return n > 0 && static_cast<size_t>(n) < sizeof buf &&
         parse_hex_attr(buf, static_cast<size_t>(n), value);
}
