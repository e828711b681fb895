/*
 * Checks how the text of a mountinfo table becomes answers about a sysfs tree: which paths below
 * it a mount hides or replaces, and which device the tree is on. Hand-written tables go through
 * parse_mountinfo into mount_line entries, and tree_mounts is built from those with the path of
 * the tree's root. The parser is tested on its own first, then a table of layouts runs each mount
 * arrangement through one parameterised test. Paths given to tree_mounts are relative to that
 * root, with "" for the root itself.
 */
#include "platform/sysfs/mounts.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <string>
#include <vector>

#include "tests/needs.h"

namespace {

// A mountinfo line for a mount of fstype on device 0:minor.
std::string line(int id, unsigned minor, const std::string& root, const std::string& point,
                 const char* fstype) {
  // Every line names 1 as its parent, an id that no table built here contains, so where two such
  // lines share a mount point, only their order says which is on top. The newline at the end lets
  // lines be joined with + into a table.
  return std::to_string(id) + " 1 0:" + std::to_string(minor) + " " + root + " " + point +
         " rw,relatime shared:1 - " + fstype + " " + fstype + " rw\n";
}

// These three must stay above the layouts array: objects at namespace scope are initialised in
// order of definition, and the array copies from them.
const std::string host_root = line(2, 1, "/", "/", "ext4");
const std::string sysfs = line(20, 22, "/", "/sys", "sysfs");
const std::string fn = "devices/pci0000:00/0000:00:02.0";

tree_mounts at_sys(const std::string& text) {
  std::vector<mount_line> table;
  // EXPECT rather than ASSERT, which returns without a value and so compiles only in void
  // functions.
  EXPECT_TRUE(parse_mountinfo(text, &table)) << text;
  return tree_mounts(table, "/sys");
}

TEST(Mountinfo, FieldsAndEscapes) {
  std::vector<mount_line> t;
  // The two lines differ in what a parser can trip over: the first has one optional field before
  // the dash and an octal escape (\040 is 32, a space), the second has no optional field and no
  // newline at its end.
  ASSERT_TRUE(parse_mountinfo(
      "36 35 98:0 /mnt1 /mnt/a\\040b rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n"
      "27 32 0:25 / /sys rw,relatime - sysfs sysfs rw",
      &t));
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].root, "/mnt1");
  EXPECT_EQ(t[0].point, "/mnt/a b");
  EXPECT_EQ(t[0].fstype, "ext3");
  EXPECT_EQ(t[0].major, 98u);
  EXPECT_EQ(t[1].fstype, "sysfs");
  EXPECT_EQ(t[1].minor, 25u);
}

// The root's own line may come after those of the mounts on it, as where
// the root was put in place after /proc and /sys were mounted: they stay
// in sight.
TEST(Mountinfo, RootListedAfterTheMountsOnIt) {
  std::vector<mount_line> table;
  ASSERT_TRUE(
      parse_mountinfo("26 32 0:24 / /proc rw,relatime - proc proc rw\n"
                      "27 32 0:25 / /sys rw,relatime - sysfs sysfs rw\n"
                      "32 2 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
                      "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n",
                      &table));
  EXPECT_EQ(table[1].id, 27u);
  // The mount of /sys names 32 as its parent, an id that the table reaches only a line later.
  EXPECT_EQ(table[1].parent, 32u);
  tree_mounts m(table, "/sys");
  ASSERT_TRUE(m.known());
  EXPECT_EQ(m.dev(), makedev(0, 25));
  EXPECT_TRUE(m.sysfs_whole());
  EXPECT_FALSE(m.masked("devices"));
  // A sysfs mounted over the root later hides it all the same.
  table.push_back({.id = 40,
                   .parent = 32,
                   .root = "/",
                   .point = "/",
                   .fstype = "tmpfs",
                   .major = 0,
                   .minor = 50});
  EXPECT_FALSE(tree_mounts(table, "/sys").sysfs_whole());
}

TEST(Mountinfo, MalformedIsNoTable) {
  // In order: no text, no dash before the filesystem type, no colon in the device, an escape of
  // two digits rather than three, a root that is not absolute, an id that is not a number.
  for (const char* text :
       {"", "27 32 0:25 / /sys rw,relatime sysfs sysfs rw\n",
        "27 32 0-25 / /sys rw - sysfs sysfs rw\n", "27 32 0:25 / /sys\\04 rw - sysfs sysfs rw\n",
        "27 32 0:25 sys /sys rw - sysfs sysfs rw\n", "x 32 0:25 / /sys rw - sysfs sysfs rw\n"}) {
    std::vector<mount_line> t;
    EXPECT_FALSE(parse_mountinfo(text, &t)) << text;
    EXPECT_TRUE(t.empty());
  }
}

// One arrangement of mounts and the answers expected for it.
struct layout {
  const char* name;
  std::string table;
  // Stricter than having no mask: a folder bound over itself masks nothing, yet the sysfs no
  // longer counts as whole. A cgroup mount at fs/cgroup leaves it whole.
  bool whole;
  bool way_masked;                    // a mask on the way to fn, or over its files
  std::vector<std::string> masked;    // paths a mask shows
  std::vector<std::string> faithful;  // paths the tree's own shows
};

// gtest finds this by argument-dependent lookup, so it has to stay in layout's namespace; without
// it a failure would print the struct's raw bytes.
void PrintTo(const layout& l, std::ostream* os) { *os << l.name; }

class Layouts : public testing::TestWithParam<layout> {};

TEST_P(Layouts, MasksAndViews) {
  const layout& l = GetParam();
  tree_mounts m = at_sys(l.table);
  // Has to come first: an unknown tree also answers false to masked(), so the faithful paths would
  // pass without being tested.
  ASSERT_TRUE(m.known());
  EXPECT_EQ(m.sysfs_whole(), l.whole);
  for (const auto& p : l.masked) EXPECT_TRUE(m.masked(p)) << p;
  for (const auto& p : l.faithful) EXPECT_FALSE(m.masked(p)) << p;
  EXPECT_EQ(m.masks_way_to(fn), l.way_masked);
}

// A mount is no mask if it shows what the tree has at that place. In ACopyBoundIntoATmpfs,
// /tmp/copy/sys/devices at devices and /tmp/copy/sys/bus at bus, both on device 0:1, each leave
// /tmp/copy/sys once their own path is taken off, so they belong to one tree, and only the tmpfs
// at "" is a mask. In AnotherFunctionOverADisplay the device is the tree's, but the root ends in
// 04.0 where the mount point ends in 02.0.
const layout layouts[] = {
    {"Host",
     host_root + sysfs + line(30, 30, "/", "/sys/fs/cgroup", "cgroup2"),
     true,
     false,
     {"fs/cgroup"},
     {"", "devices", fn, "bus/pci/devices", "firmware/devicetree"}},
    // Masked by a later mount over the same place, a sysfs mounted afresh.
    {"HiddenMountsDoNotCount",
     host_root + line(20, 9, "/", "/sys", "tmpfs") + line(21, 10, "/", "/sys/devices", "tmpfs") +
         line(22, 22, "/", "/sys", "sysfs"),
     true,
     false,
     {},
     {"devices", fn}},
    {"DockerDefaults",
     host_root + sysfs + line(40, 40, "/", "/sys/firmware", "tmpfs") +
         line(41, 41, "/", "/sys/devices/virtual/powercap", "tmpfs"),
     false,
     false,
     {"firmware", "firmware/devicetree/base", "devices/virtual/powercap/x"},
     {"devices", fn, "devices/virtual"}},
    {"NspawnPrivateNetwork",
     host_root + line(20, 50, "/", "/sys", "tmpfs") +
         line(21, 22, "/devices", "/sys/devices", "sysfs") +
         line(22, 22, "/bus", "/sys/bus", "sysfs") + line(23, 22, "/class", "/sys/class", "sysfs"),
     false,
     false,
     {"", "firmware/devicetree"},
     {"devices", fn, "bus/pci/devices", "class"}},
    {"ACopyBoundWhole",
     host_root + line(20, 1, "/tmp/copy/sys", "/sys", "ext4"),
     false,
     false,
     {},
     {"", "devices", fn, "bus"}},
    {"ACopyBoundIntoATmpfs",
     host_root + line(20, 50, "/", "/sys", "tmpfs") +
         line(21, 1, "/tmp/copy/sys/devices", "/sys/devices", "ext4") +
         line(22, 1, "/tmp/copy/sys/bus", "/sys/bus", "ext4"),
     false,
     false,
     {""},
     {"devices", "bus"}},
    {"AFolderBoundOverItself",
     host_root + sysfs + line(30, 22, "/" + fn, "/sys/" + fn, "sysfs"),
     false,
     false,
     {},
     {fn}},
    {"AnotherFunctionOverADisplay",
     host_root + sysfs + line(30, 22, "/devices/pci0000:00/0000:00:04.0", "/sys/" + fn, "sysfs"),
     false,
     true,
     {fn, fn + "/uevent"},
     {"devices/pci0000:00"}},
    {"PlatformOverADisplay",
     host_root + sysfs + line(30, 22, "/devices/platform", "/sys/" + fn, "sysfs"),
     false,
     true,
     {fn},
     {}},
    {"TmpfsOverARootBus",
     host_root + sysfs + line(30, 30, "/", "/sys/devices/pci0000:00", "tmpfs"),
     false,
     true,
     {fn},
     {}},
    {"NullOverAUevent",
     host_root + sysfs + line(30, 5, "/null", "/sys/" + fn + "/uevent", "devtmpfs"),
     false,
     true,
     {fn + "/uevent"},
     {fn}},
    {"AnotherUeventOverAUevent",
     host_root + sysfs +
         line(30, 22, "/devices/pci0000:00/0000:00:04.0/uevent", "/sys/" + fn + "/uevent", "sysfs"),
     false,
     true,
     {fn + "/uevent"},
     {fn}},
    {"NullOverARootBusUevent",
     host_root + sysfs + line(30, 5, "/null", "/sys/devices/pci0000:00/uevent", "devtmpfs"),
     false,
     true,
     {"devices/pci0000:00/uevent"},
     {fn}},
    // What no snapshot reads: a class device's folder below a function.
    {"TmpfsOverAFunctionsDrm",
     host_root + sysfs + line(30, 30, "/", "/sys/" + fn + "/drm", "tmpfs"),
     false,
     false,
     {fn + "/drm"},
     {fn}},
    {"TmpfsOverBusPciDevices",
     host_root + sysfs + line(30, 30, "/", "/sys/bus/pci/devices", "tmpfs"),
     false,
     false,
     {"bus/pci/devices"},
     {"bus/pci/drivers", fn}},
};

INSTANTIATE_TEST_SUITE_P(Each, Layouts, testing::ValuesIn(layouts),
                         [](const testing::TestParamInfo<layout>& i) {
                           // gtest takes only letters, digits and underscores here, and each name
                           // must be unique.
                           return std::string(i.param.name);
                         });

TEST(Layouts, TheTreesDeviceIsDevicesOwn) {
  tree_mounts m = at_sys(host_root + line(20, 50, "/", "/sys", "tmpfs") +
                         line(21, 22, "/devices", "/sys/devices", "sysfs"));
  // 22 comes from the mount at devices; the tmpfs at /sys itself would give 50.
  EXPECT_EQ(m.dev(), makedev(0, 22));
}

// A tree whose devices/ is some other folder: the root's filesystem is the
// tree's, and devices/ a mask.
TEST(Layouts, DevicesBoundFromElsewhereIsAMask) {
  // Both mounts are of device 0:22, so only the root, /devices/platform where /devices belongs,
  // gives the mask away.
  tree_mounts m =
      at_sys(host_root + sysfs + line(30, 22, "/devices/platform", "/sys/devices", "sysfs"));
  EXPECT_TRUE(m.masked("devices"));
  EXPECT_TRUE(m.masks_way_to(fn));
  EXPECT_TRUE(m.mask_at_or_below("devices"));
}

TEST(Layouts, NoTableKnowsNothing) {
  tree_mounts m;
  EXPECT_FALSE(m.known());
  EXPECT_FALSE(m.sysfs_whole());
  // False here means not known rather than not masked, so ask known() before relying on it.
  EXPECT_FALSE(m.masked(fn));
  // A root that is not in the table's terms.
  std::vector<mount_line> t;
  // The table has the one line for /sys and none for /, so /elsewhere lies on no mount in it;
  // "sys" is not an absolute path.
  ASSERT_TRUE(parse_mountinfo(sysfs, &t));
  EXPECT_FALSE(tree_mounts(t, "sys").known());
  EXPECT_FALSE(tree_mounts(t, "/elsewhere").known());
}

// This process's own table, where there is one.
TEST(Layouts, ThisProcess) {
  tree_mounts m = read_tree_mounts("/sys");
  if (!m.known()) NEEDS(std::string("no /proc/self/mountinfo here"));
  // The mounts differ from machine to machine, so nothing more exact can be expected.
  EXPECT_NE(m.dev(), 0u);
}

}  // namespace
