/*
 * Checks how raw firmware bytes become 32-bit cells and string counts.
 */
#include "platform/values.h"

#include <gtest/gtest.h>

namespace {

TEST(Values, FirmwareCellsAreBigEndian) {
  const unsigned char bytes[] = {0x00, 0x00, 0x10, 0xde, 0x80, 0x00, 0x00, 0x01};
  int32_t cells[2];
  decode_cells(bytes, sizeof bytes, cells);
  EXPECT_EQ(cells[0], 0x10de);
  EXPECT_EQ(static_cast<uint32_t>(cells[1]), 0x80000001u);
}

TEST(Values, FirmwareStringLists) {
  EXPECT_EQ(count_strings("svga", 5), 1);
  EXPECT_EQ(count_strings("a\0b", 4), 2);
  // Three bytes leave out the closing NUL, and an unterminated list is refused.
  EXPECT_EQ(count_strings("abc", 3), -1);
  EXPECT_EQ(count_strings("", 0), -1);
  // A lone NUL is one empty string.
  EXPECT_EQ(count_strings("", 1), 1);
}

}  // namespace
