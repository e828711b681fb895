#include "platform/sysfs/names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A link's text below a folder, as the kernel writes it and as a copy of
// sysfs may hold it: the folder it leads to, relative to the root, or none.
TEST(Names, LinksResolvedByTheirText) {
  const std::string index = "bus/pci/devices";
  struct {
    std::string dir, target, want;  // want "": none
  } cases[] = {
      {index, "../../../devices/pci0000:00/0000:00:02.0", "devices/pci0000:00/0000:00:02.0"},
      {index, "../../../devices", "devices"},
      {index, "../../..", ""},
      {index, "../../../..", ""},
      {index, "../../../../devices/x", ""},
      {index, "../../../devices/a/./b", "devices/a/b"},
      {index, "../../../devices/a/../b", "devices/b"},
      {index, "../../../devices/a/b/", "devices/a/b"},
      {index, "../../../devices//a", "devices/a"},
      {index, "../../../devices/.hidden/..x/x..", "devices/.hidden/..x/x.."},
      {index, "../../../devices/a/.", "devices/a"},
      {index, "../../../devices/a/..", "devices"},
      {index, "..//../../devices/a", "devices/a"},
      {index, "../", "bus/pci"},
      {index, "..", "bus/pci"},
      {index, "0000:00:02.0", "bus/pci/devices/0000:00:02.0"},
      {index, "./x", "bus/pci/devices/x"},
      {index, "/sys/devices/x", ""},
      {index, "", ""},
      {"", "../x", ""},
      {"a", "../x", "x"},
      {"a//b", "../../x", "a/x"},
  };
  for (auto& c : cases) {
    std::string got;
    bool ok = resolve_link(c.dir.data(), c.dir.size(), c.target.data(), c.target.size(), &got);
    EXPECT_EQ(ok ? got : "", c.want) << c.dir << " + " << c.target;
    EXPECT_EQ(resolve_link(c.dir.data(), c.dir.size(), c.target), c.want) << c.target;
  }
}

}  // namespace
