#include "platform/values.h"

bool parse_hex_attr(const char* text, size_t len, uint32_t* value) {
  size_t i = 0;
  if (len >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) i = 2;
  if (len > i && text[len - 1] == '\n') --len;
  if (i == len || len - i > 8) return false;
  uint32_t v = 0;
  for (; i < len; ++i) {
    char c = text[i];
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

void decode_cells(const unsigned char* bytes, size_t len, int32_t* out) {
  for (size_t i = 0; i + 4 <= len; i += 4) {
    uint32_t cell = uint32_t{bytes[i]} << 24 | uint32_t{bytes[i + 1]} << 16 |
                    uint32_t{bytes[i + 2]} << 8 | uint32_t{bytes[i + 3]};
    out[i / 4] = static_cast<int32_t>(cell);
  }
}

int count_strings(const char* bytes, size_t len) {
  if (len == 0 || bytes[len - 1] != '\0') return -1;
  int n = 0;
  for (size_t i = 0; i < len; ++i)
    if (bytes[i] == '\0') ++n;
  return n;
}
