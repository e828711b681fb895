/*
 * Turns raw firmware bytes into host integers and counts the strings in a packed list, without
 * keeping any state.
 */
#include "platform/values.h"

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
  // Empty strings count too: the bytes a, NUL, NUL make 2.
  for (size_t i = 0; i < len; ++i)
    if (bytes[i] == '\0') ++n;
  return n;
}
