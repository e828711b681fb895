// Any bytes as a sysfs attribute or a firmware property value.
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/sysfs/attrs.h"
#include "platform/values.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  uint32_t v;
  if (parse_hex_attr(text, size, &v)) {
    // What it accepted, strtoul reads the same.
    std::string s(text, size);
    if (s.find('\0') != std::string::npos) __builtin_trap();
    if (strtoul(s.c_str(), nullptr, 16) != v) __builtin_trap();
  }
  int n = count_strings(text, size);
  if (n == 0 || n > static_cast<int>(size)) __builtin_trap();
  if (size % 4 == 0) {
    std::vector<int32_t> cells(size / 4 + 1);
    decode_cells(data, size, cells.data());
  }
  return 0;
}
