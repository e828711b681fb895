/*
 * Checks parse_hex_attr against a table of texts, each with whether it must parse and the value it
 * must then give.
 */
#include "platform/sysfs/attrs.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Attrs, HexValues) {
  struct {
    std::string text;
    bool ok;
    uint32_t value;
  } cases[] = {
      {"0x8086\n", true, 0x8086},
      {"0x030000\n", true, 0x030000},
      {"0xffffffff\n", true, ~0u},
      {"10de", true, 0x10de},
      {"0XAbC\n", true, 0xabc},
      {"0x\n", false, 0},
      {"", false, 0},
      {"\n", false, 0},
      {"0xZZ\n", false, 0},
      {"12 34\n", false, 0},
      {"0x100000000\n", false, 0},
      {"0x12\n\n", false, 0},
      {std::string("0x1\0", 4), false, 0},
      {"-0x1\n", false, 0},
      {" 0x1\n", false, 0},
  };
  for (auto& c : cases) {
    uint32_t v = 0;
    // The size is passed along with the text, so the case with a NUL as its fourth byte reaches
    // the parser whole.
    EXPECT_EQ(parse_hex_attr(c.text.data(), c.text.size(), &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

}  // namespace
