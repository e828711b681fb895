#include "platform/sysfs/classify.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const char* kind_name(folder_kind k) {
  switch (k) {
    case folder_kind::pci_function:
      return "pci function";
    case folder_kind::root_bus:
      return "root bus";
    case folder_kind::device:
      return "device";
    case folder_kind::half_made:
      return "half made";
    case folder_kind::class_device:
      return "class device";
    case folder_kind::plain:
      return "plain";
  }
  return "?";
}

// What the facts of a folder make it, as both walks take it, and whether
// what is below it is below a class device.
TEST(Classify, WhatAFolderIs) {
  constexpr auto bus = subsystem::bus, cls = subsystem::cls;
  const char* fn = "0000:00:02.0";
  const char* root = "pci0000:00";
  struct {
    folder_facts f;
    const char* want;
    bool in_class;
  } cases[] = {
      // Listed by bus pci: a function whatever files it lacks.
      {{.name = fn, .listed = true, .listed_pci = true}, "pci function", false},
      {{.name = fn, .uevent = true, .listed = true, .listed_pci = true}, "pci function", false},
      // Not listed: its subsystem link tells (a bridge without its index
      // link, with or without its uevent).
      {{.name = fn, .uevent = true, .linked = true, .where = bus, .to_pci = true},
       "pci function",
       false},
      {{.name = fn, .linked = true, .where = bus, .to_pci = true}, "pci function", false},
      // Listed by another bus and linked to bus pci.
      {{.name = fn, .uevent = true, .listed = true, .linked = true, .where = bus, .to_pci = true},
       "pci function",
       false},
      // A uevent and no subsystem link: being added or removed.
      {{.name = fn, .uevent = true}, "half made", false},
      {{.name = fn, .uevent = true, .above_in_class = true}, "half made", true},
      // Listed, an index vouches for it.
      {{.name = fn, .uevent = true, .listed = true}, "device", false},
      // Named as one, linked elsewhere: the device its link says.
      {{.name = fn, .uevent = true, .linked = true, .where = bus}, "device", false},
      {{.name = fn, .linked = true, .where = bus}, "plain", false},
      {{.name = fn, .uevent = true, .linked = true, .where = cls}, "class device", true},
      // Neither a uevent nor a link: a folder passed through.
      {{.name = fn}, "plain", false},
      // A root bus: with its uevent, or a function below it.
      {{.name = root, .uevent = true}, "root bus", false},
      {{.name = root, .pci_below = true}, "root bus", false},
      {{.name = root}, "plain", false},
      {{.name = "pci0000:0", .pci_below = true}, "plain", false},
      // Below a class device only bus devices are nodes.
      {{.name = root, .uevent = true, .above_in_class = true}, "plain", true},
      {{.name = root, .above_in_class = true, .pci_below = true}, "plain", true},
      {{.name = "card0", .uevent = true, .above_in_class = true}, "plain", true},
      {{.name = "mmc0:0001", .uevent = true, .linked = true, .where = bus, .above_in_class = true},
       "device",
       false},
      {{.name = fn, .linked = true, .where = bus, .to_pci = true, .above_in_class = true},
       "pci function",
       false},
      {{.name = "drm", .above_in_class = true}, "plain", true},
      // Others: a device where it holds a uevent file.
      {{.name = "platform", .uevent = true}, "device", false},
      {{.name = "card0", .uevent = true, .linked = true, .where = cls}, "class device", true},
      {{.name = "serial8250", .uevent = true, .listed = true, .linked = true, .where = bus},
       "device",
       false},
      {{.name = "drm"}, "plain", false},
  };
  for (const auto& c : cases) {
    folder_kind k = classify(c.f);
    std::string what = std::string(c.f.name) + (c.f.uevent ? " uevent" : "") +
                       (c.f.listed ? " listed" : "") + (c.f.listed_pci ? " by pci" : "") +
                       (c.f.linked ? " linked" : "") + (c.f.to_pci ? " to pci" : "") +
                       (c.f.above_in_class ? " below a class" : "") +
                       (c.f.pci_below ? " a function below" : "");
    EXPECT_STREQ(kind_name(k), c.want) << what;
    EXPECT_EQ(in_class(c.f, k), c.in_class) << what;
  }
}

TEST(Classify, SubsystemLinkReadWhereItTells) {
  EXPECT_TRUE(subsystem_tells("0000:00:02.0", false));
  EXPECT_TRUE(subsystem_tells("platform", true));
  EXPECT_FALSE(subsystem_tells("drm", false));
  EXPECT_FALSE(subsystem_tells("pci0000:00", false));
}

TEST(Classify, WhatAFunctionsClassMakesIt) {
  struct {
    uint32_t cls;
    pci_kind want;
  } cases[] = {
      {0x030000, pci_kind::display}, {0x030200, pci_kind::display}, {0x038000, pci_kind::display},
      {0x060400, pci_kind::bridge},  {0x060401, pci_kind::bridge},  {0x060000, pci_kind::other},
      {0x060500, pci_kind::other},   {0x020000, pci_kind::other},   {0x000300, pci_kind::other},
      {0x0300, pci_kind::other},
  };
  for (const auto& c : cases) EXPECT_EQ(pci_kind_of(c.cls), c.want) << std::hex << c.cls;
}

}  // namespace
