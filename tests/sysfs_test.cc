// The sysfs source over small trees made in a temporary folder.
#include "platform/sysfs.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "glimmet/probe.h"
#include "tests/sysfs_tree.h"

namespace {

// The snapshot of a tree, its nodes by physical path.
class Snapshot {
 public:
  // Takes the snapshot and walks it once, filling order and by_path. If no snapshot can be had,
  // root and prom stay null and both containers empty, so a test checks root before it uses a
  // node.
  explicit Snapshot(const sysfs_tree& t) {
    root = tarnel_adopt(sysfs_snapshot(t.root().c_str()));
    if (!root) return;
    prom = tarnel_prom_init();
    // The lambda captures nothing, so that it can be passed as a plain function pointer; this
    // travels through the walk's void* argument instead.
    tarnel_walk_node(root, TARNEL_WALK_CHILD_FIRST, this, [](tarnel_node_t n, void* arg) {
      auto* self = static_cast<Snapshot*>(arg);
      self->order.push_back(tarnel_devfs_path(n));
      self->by_path[tarnel_devfs_path(n)] = n;
      return TARNEL_WALK_CONTINUE;
    });
  }
  // Releases the firmware handle before the tree, the same order as the tests that take a snapshot
  // by hand. Node handles got from this object must not be used after it.
  ~Snapshot() {
    tarnel_prom_fini(prom);
    tarnel_fini(root);
  }
  // Uses find, not the map's own operator[], so that asking for an absent path gives null and adds
  // no entry. Tests rely on this to show that a folder is not a node.
  tarnel_node_t operator[](const std::string& path) {
    auto it = by_path.find(path);
    return it == by_path.end() ? nullptr : it->second;
  }
  tarnel_node_t root = nullptr;
  tarnel_prom_handle_t prom = nullptr;
  std::vector<std::string> order;
  std::map<std::string, tarnel_node_t> by_path;
};

// Gives the value only when the property holds exactly one int. Otherwise the count is folded into
// the result, so a failed expectation shows it: -1 gives -99, 0 gives -100 and 2 gives -102. v is
// read only when the count is 1.
int one_int(tarnel_node_t n, const char* name) {
  int* v;
  int count = tarnel_prop_lookup_ints(TARNEL_ANY_DEVICE, n, name, &v);
  return count == 1 ? *v : -100 - count;
}

// Two or more strings also give "(none)", not the first of them.
std::string one_string(tarnel_node_t n, const char* name) {
  char* s;
  return tarnel_prop_lookup_strings(TARNEL_ANY_DEVICE, n, name, &s) == 1 ? s : "(none)";
}

std::vector<std::string> prop_names(tarnel_node_t n) {
  std::vector<std::string> names;
  // A null property starts the iteration and a null result ends it, so the names come in the
  // node's own order, which the tests compare too.
  for (tarnel_prop_t p = tarnel_prop_next(n, nullptr); p; p = tarnel_prop_next(n, p))
    names.push_back(tarnel_prop_name(p));
  return names;
}

// Runs with an effective user id that is not 0, so that permissions bite
// even when the suite runs as root.
class AsNobody {
 public:
  // The old state is noted before the switch, since geteuid() no longer gives 0 after it. Only the
  // effective id changes, which is what lets the destructor go back to 0. When the suite does not
  // run as root, neither end does anything.
  AsNobody() : was_root_(geteuid() == 0) {
    if (was_root_) {
      EXPECT_EQ(seteuid(65534), 0);
    }
  }
  // In the tests the tree is declared before this object, so it is destroyed after it: root's id
  // is back by the time the tree's destructor runs.
  ~AsNobody() {
    if (was_root_) {
      EXPECT_EQ(seteuid(0), 0);
    }
  }

 private:
  bool was_root_;
};

// Has no leading slash, because sysfs_tree takes paths below its root; the paths a snapshot gives
// begin with "/devices".
const char* const bus = "devices/pci0000:00";

// Covers how a function gets its name: display for the two classes that begin with 03, pci for
// bridges of class 0x060400, and pciVENDOR,DEVICE for the network class. Entries that are not PCI
// functions keep their directory names.
TEST(Sysfs, NamesPciFunctionsByClass) {
  sysfs_tree t;
  t.device(bus);
  t.pci(std::string(bus) + "/0000:00:02.0", 0x030000, 0x1234, 0x1111);
  t.pci(std::string(bus) + "/0000:00:03.0", 0x060400, 0x1b36, 0x000c);
  // This attribute is what sets the bridge apart from 0000:00:04.0, which has the same class: with
  // it device_type is pciex, without it pci.
  t.file(std::string(bus) + "/0000:00:03.0/max_link_speed", "16.0 GT/s PCIe\n");
  t.pci(std::string(bus) + "/0000:00:04.0", 0x060400, 0x8086, 0x244e);
  t.pci(std::string(bus) + "/0000:00:05.0", 0x020000, 0x8086, 0x10d3);
  t.pci(std::string(bus) + "/0000:00:06.0", 0x038000, 0x10de, 0x1eb8);
  // Looks like a PCI function, but is on another bus, or on none.
  t.device(std::string(bus) + "/0000:00:07.0");
  t.file(std::string(bus) + "/0000:00:07.0/class", "0x030000\n");
  t.link(std::string(bus) + "/0000:00:07.0/subsystem", "../../../bus/platform");
  t.device(std::string(bus) + "/0000:00:08.0");
  t.file(std::string(bus) + "/0000:00:08.0/class", "0x030000\n");
  // Has the attributes of a display function, but the extra ":pcie001" means its directory name is
  // no plain PCI address, so it must stay a plain node.
  t.pci(std::string(bus) + "/0000:00:03.0/0000:00:03.0:pcie001", 0x030000, 1, 1);
  Snapshot s(t);
  ASSERT_NE(s.root, nullptr);

  // The root bus has no class attribute, yet is named pci and has a device_type. Its kind stays
  // plain, unlike that of the functions below it.
  tarnel_node_t root_bus = s["/devices/pci0000:00"];
  EXPECT_STREQ(tarnel_node_name(root_bus), "pci");
  EXPECT_EQ(one_string(root_bus, "device_type"), "pci");
  EXPECT_EQ(tarnel_nodeid(root_bus), TARNEL_NODE_PLAIN);

  struct {
    const char* fn;
    const char* name;
    const char* device_type;
  } want[] = {
      {"0000:00:02.0", "display", "(none)"}, {"0000:00:03.0", "pci", "pciex"},
      {"0000:00:04.0", "pci", "pci"},        {"0000:00:05.0", "pci8086,10d3", "(none)"},
      {"0000:00:06.0", "display", "(none)"},
  };
  for (auto& w : want) {
    tarnel_node_t n = s[std::string("/devices/pci0000:00/") + w.fn];
    ASSERT_NE(n, nullptr) << w.fn;
    EXPECT_STREQ(tarnel_node_name(n), w.name) << w.fn;
    EXPECT_EQ(one_string(n, "device_type"), w.device_type) << w.fn;
    EXPECT_EQ(tarnel_nodeid(n), TARNEL_NODE_SELF_ID) << w.fn;
  }
  for (const char* other : {"/devices/pci0000:00/0000:00:07.0", "/devices/pci0000:00/0000:00:08.0",
                            "/devices/pci0000:00/0000:00:03.0/0000:00:03.0:pcie001"}) {
    tarnel_node_t n = s[other];
    ASSERT_NE(n, nullptr) << other;
    EXPECT_STREQ(tarnel_node_name(n), strrchr(other, '/') + 1);
    EXPECT_EQ(tarnel_nodeid(n), TARNEL_NODE_PLAIN);
    // Not even the class attribute that is present becomes a property on such a node.
    EXPECT_EQ(tarnel_prop_next(n, nullptr), nullptr);
  }
}

TEST(Sysfs, PciPropertiesFromTheAttributes) {
  sysfs_tree t;
  std::string port = std::string(bus) + "/0000:00:1c.0";
  std::string fn = port + "/0000:3a:1f.7";
  t.device(bus);
  t.pci(port, 0x060400, 0x8086, 0xa110);
  t.pci(fn, 0x030001, 0x10de, 0x2204);
  t.file(fn + "/revision", "0xa1\n");
  t.file(fn + "/subsystem_vendor", "0x1458\n");
  t.file(fn + "/subsystem_device", "0x403b");  // no newline: still a number
  t.file(fn + "/config", "not to be read");
  t.device("devices/pci10000:e0");
  t.pci("devices/pci10000:e0/10000:e1:00.0", 0x030000, 0x1002, 0x73bf);
  Snapshot s(t);

  tarnel_node_t n = s["/devices/pci0000:00/0000:00:1c.0/0000:3a:1f.7"];
  ASSERT_NE(n, nullptr);
  // Compares the order as well as the set of names.
  EXPECT_EQ(prop_names(n),
            (std::vector<std::string>{"vendor-id", "device-id", "revision-id", "class-code",
                                      "subsystem-vendor-id", "subsystem-id", "reg"}));
  EXPECT_EQ(one_int(n, "vendor-id"), 0x10de);
  EXPECT_EQ(one_int(n, "device-id"), 0x2204);
  EXPECT_EQ(one_int(n, "revision-id"), 0xa1);
  EXPECT_EQ(one_int(n, "class-code"), 0x030001);
  EXPECT_EQ(one_int(n, "subsystem-vendor-id"), 0x1458);
  EXPECT_EQ(one_int(n, "subsystem-id"), 0x403b);
  int* reg;
  // Bus, device and function from the function's own name, not its parent's.
  ASSERT_EQ(tarnel_prop_lookup_ints(TARNEL_ANY_DEVICE, n, "reg", &reg), 5);
  // Worked out, 0x3a0000 | 0xf800 | 0x700 is 0x3aff00: bus from bit 16, device from bit 11,
  // function from bit 8.
  EXPECT_EQ(reg[0], 0x3a << 16 | 0x1f << 11 | 7 << 8);
  // The OR is 0 only if each of the four remaining cells is 0.
  EXPECT_EQ(reg[1] | reg[2] | reg[3] | reg[4], 0);
  EXPECT_STREQ(tarnel_node_name(tarnel_parent_node(n)), "pci");

  // A domain of five digits, below a root bus of five digits.
  tarnel_node_t wide = s["/devices/pci10000:e0/10000:e1:00.0"];
  ASSERT_NE(wide, nullptr);
  EXPECT_STREQ(tarnel_node_name(wide), "display");
  ASSERT_EQ(tarnel_prop_lookup_ints(TARNEL_ANY_DEVICE, wide, "reg", &reg), 5);
  // Device and function are 0, so only the bus is left; the domain 0x10000 does not show up in
  // reg.
  EXPECT_EQ(reg[0], 0xe1 << 16);
  EXPECT_EQ(one_string(tarnel_parent_node(wide), "device_type"), "pci");
}

// Bad attributes show in two ways. A bad vendor or device leaves its property out of the list,
// while a bad revision or subsystem attribute is still listed and fails with -1 when its value is
// looked up.
TEST(Sysfs, MissingJunkAndUnreadableAttributesLeaveProperties) {
  sysfs_tree t;
  std::string fn = std::string(bus) + "/0000:00:02.0";
  t.device(bus);
  t.pci(fn, 0x030000, 0x1234, 0x1111);
  t.file(fn + "/vendor", "0xZZ\n");
  t.file(fn + "/device", "12 34\n");
  t.file(fn + "/revision", "");
  // The explicit length keeps the NUL and the 34 behind it; without it the string would end at
  // 0x12, a valid number. The literal is split so that \0 and 34 do not join into the octal escape
  // \034.
  t.file(fn + "/subsystem_vendor", std::string("0x12\0"
                                               "34\n",
                                               7));
  // A hundred hex digits are well formed but far too large for an int.
  t.file(fn + "/subsystem_device", "0x" + std::string(100, '1') + "\n");
  std::string other = std::string(bus) + "/0000:00:03.0";
  t.pci(other, 0x020000, 0x8086, 0x10d3);
  chmod((t.root() + "/" + other + "/vendor").c_str(), 0);
  std::string gone = std::string(bus) + "/0000:00:04.0";
  t.pci(gone, 0x030000, 0x1af4, 0x1050);
  t.device(gone + "/hidden");
  // The folder holds a uevent file but cannot be opened, so it is missing from the snapshot while
  // its parent remains.
  chmod((t.root() + "/" + gone + "/hidden").c_str(), 0);
  // Must come after the tree is built and its modes are set: once the id is switched, files owned
  // by root could no longer be changed.
  AsNobody nobody;
  Snapshot s(t);

  tarnel_node_t n = s["/devices/pci0000:00/0000:00:02.0"];
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(tarnel_node_name(n), "display");
  EXPECT_EQ(prop_names(n),
            (std::vector<std::string>{"revision-id", "class-code", "subsystem-vendor-id",
                                      "subsystem-id", "reg"}));
  int* v;
  // Left for their first fetch, and found to be no numbers then.
  EXPECT_EQ(tarnel_prop_lookup_ints(TARNEL_ANY_DEVICE, n, "revision-id", &v), -1);
  EXPECT_EQ(tarnel_prop_lookup_ints(TARNEL_ANY_DEVICE, n, "subsystem-vendor-id", &v), -1);
  EXPECT_EQ(tarnel_prop_lookup_ints(TARNEL_ANY_DEVICE, n, "subsystem-id", &v), -1);

  // Without its vendor the function keeps its directory name.
  tarnel_node_t o = s["/devices/pci0000:00/0000:00:03.0"];
  ASSERT_NE(o, nullptr);
  EXPECT_STREQ(tarnel_node_name(o), "0000:00:03.0");
  // The vendor alone was unreadable, so the device property survives, but the pciVENDOR,DEVICE
  // name needs both.
  EXPECT_EQ(one_int(o, "device-id"), 0x10d3);

  EXPECT_NE(s["/devices/pci0000:00/0000:00:04.0"], nullptr);
  EXPECT_EQ(s["/devices/pci0000:00/0000:00:04.0/hidden"], nullptr);
}

// Siblings in byte order of their names, bytes taken as unsigned.
TEST(Sysfs, DevicesBelowTheNearestDeviceInOrder) {
  sysfs_tree t;
  std::string fn = std::string(bus) + "/0000:00:02.0";
  t.device(bus);
  t.pci(fn, 0x030000, 0x1234, 0x1111);
  // The driver name expected below is the last part of this link's target; the test itself makes
  // no such driver folder.
  t.link(fn + "/driver", "../../../bus/pci/drivers/bochs-drm");
  // drm is made only as a parent and has no uevent file, so it is no node, and card0 hangs
  // directly below the function.
  t.device(fn + "/drm/card0");
  t.device(fn + "/drm/card0/card0-Virtual-1");
  t.dir(fn + "/power");
  t.device(fn + "/graphics/fb0");
  t.device(fn + "/a");
  // As an unsigned byte \xff is 255 and sorts after "graphics"; as a signed char it would be -1
  // and sort before "a". The %s must come through unchanged.
  t.device(fn + "/\xff weird %s name");
  t.device("devices/virtual/net/lo");
  // Links are never followed, whatever they point at.
  t.link(fn + "/subsystem_link_to_devices", "../../../devices");
  // Points at its own folder, so a walk that followed it would go round in a loop.
  t.link("devices/virtual/loop", ".");
  Snapshot s(t);

  EXPECT_EQ(s.order, (std::vector<std::string>{
                         "/devices",
                         "/devices/pci0000:00",
                         "/devices/pci0000:00/0000:00:02.0",
                         "/devices/pci0000:00/0000:00:02.0/a",
                         "/devices/pci0000:00/0000:00:02.0/drm/card0",
                         "/devices/pci0000:00/0000:00:02.0/drm/card0/card0-Virtual-1",
                         "/devices/pci0000:00/0000:00:02.0/graphics/fb0",
                         "/devices/pci0000:00/0000:00:02.0/\xff weird %s name",
                         "/devices/virtual/net/lo",
                     }));
  tarnel_node_t fnode = s["/devices/pci0000:00/0000:00:02.0"];
  EXPECT_STREQ(tarnel_driver_name(fnode), "bochs-drm");
  tarnel_node_t card = s["/devices/pci0000:00/0000:00:02.0/drm/card0"];
  EXPECT_EQ(tarnel_parent_node(card), fnode);
  EXPECT_STREQ(tarnel_node_name(card), "card0");
  EXPECT_EQ(tarnel_driver_name(card), nullptr);
  // Neither virtual nor net holds a uevent file, so the nearest device above lo is the root.
  EXPECT_EQ(tarnel_parent_node(s["/devices/virtual/net/lo"]), s.root);
  EXPECT_STREQ(tarnel_node_name(s.root), "devices");
  EXPECT_EQ(tarnel_parent_node(s.root), nullptr);
}

TEST(Sysfs, FirmwarePropertiesThroughOfNode) {
  sysfs_tree t;
  std::string base = "firmware/devicetree/base/soc/gpu@1000";
  t.device("devices/platform/soc/1000.gpu");
  // Four steps up lead from 1000.gpu through soc, platform and devices to the root of the tree.
  t.link("devices/platform/soc/1000.gpu/of_node", "../../../../" + base);
  t.file(base + "/video-adapter-type", std::string("svga\0", 5));
  t.file(base + "/vendor-id", std::string("\x00\x00\x12\x34", 4));
  // Two big-endian cells of four bytes: 0x00011000, and 0xfffffffe, which reads as -2 in a signed
  // int.
  t.file(base + "/reg", std::string("\x00\x01\x10\x00\xff\xff\xff\xfe", 8));
  t.file(base + "/odd", std::string("\x00\x00\x01", 3));
  // The length of 6 takes in both NULs, giving two strings; the second starts at offset 4, after
  // "a,b" and its NUL.
  t.file(base + "/compatible", std::string("a,b\0c\0", 6));
  t.file(base + "/unterminated", "abc");
  t.file(base + "/empty", "");
  t.dir(base + "/child-node");
  // An of_node that leads out of the firmware tree is not followed there.
  t.device("devices/platform/escape");
  t.link("devices/platform/escape/of_node", "../../../devices/platform/soc");
  Snapshot s(t);
  ASSERT_NE(s.prom, nullptr);

  tarnel_node_t gpu = s["/devices/platform/soc/1000.gpu"];
  ASSERT_NE(gpu, nullptr);
  EXPECT_EQ(tarnel_nodeid(gpu), TARNEL_NODE_FIRMWARE);
  int* v;
  char* str;
  ASSERT_EQ(tarnel_prom_prop_lookup_strings(s.prom, gpu, "video-adapter-type", &str), 1);
  EXPECT_STREQ(str, "svga");
  ASSERT_EQ(tarnel_prom_prop_lookup_ints(s.prom, gpu, "vendor-id", &v), 1);
  EXPECT_EQ(*v, 0x1234);
  ASSERT_EQ(tarnel_prom_prop_lookup_ints(s.prom, gpu, "reg", &v), 2);
  EXPECT_EQ(v[0], 0x00011000);
  EXPECT_EQ(v[1], -2);
  int* again;
  ASSERT_EQ(tarnel_prom_prop_lookup_ints(s.prom, gpu, "reg", &again), 2);
  EXPECT_EQ(again, v);  // read and decoded once
  ASSERT_EQ(tarnel_prom_prop_lookup_strings(s.prom, gpu, "compatible", &str), 2);
  EXPECT_STREQ(str, "a,b");
  EXPECT_STREQ(str + 4, "c");
  // Three bytes do not make up a whole cell, so the lookup fails instead of giving a shortened
  // value.
  EXPECT_EQ(tarnel_prom_prop_lookup_ints(s.prom, gpu, "odd", &v), -1);
  EXPECT_EQ(tarnel_prom_prop_lookup_strings(s.prom, gpu, "unterminated", &str), -1);
  // An empty property is a valid list of no ints, but not a valid string, since it lacks even a
  // closing NUL.
  EXPECT_EQ(tarnel_prom_prop_lookup_ints(s.prom, gpu, "empty", &v), 0);
  EXPECT_EQ(tarnel_prom_prop_lookup_strings(s.prom, gpu, "empty", &str), -1);
  EXPECT_EQ(tarnel_prom_prop_lookup_ints(s.prom, gpu, "child-node", &v), -1);
  EXPECT_EQ(tarnel_prom_prop_lookup_ints(s.prom, gpu, "absent", &v), -1);
  // The path would lead to the existing reg file, but a property name must not be taken as a path.
  EXPECT_EQ(tarnel_prom_prop_lookup_ints(s.prom, gpu, "../gpu@1000/reg", &v), -1);
  // Firmware properties are not the node's own.
  EXPECT_EQ(tarnel_prop_next(gpu, nullptr), nullptr);

  tarnel_node_t escape = s["/devices/platform/escape"];
  ASSERT_NE(escape, nullptr);
  EXPECT_EQ(tarnel_nodeid(escape), TARNEL_NODE_PLAIN);
}

// Tells an absent or empty firmware tree, where the handle is still given, from one that exists
// but cannot be opened. The inner scopes release each snapshot before the tree changes.
TEST(Sysfs, PromInitFailsOnlyOnAnUnreadableFirmwareTree) {
  sysfs_tree t;
  t.device("devices/platform/x");
  {
    Snapshot s(t);  // no firmware tree at all: most x86 machines
    EXPECT_NE(s.prom, nullptr);
  }
  t.dir("firmware/devicetree/base");
  {
    Snapshot s(t);
    EXPECT_NE(s.prom, nullptr);
  }
  chmod((t.root() + "/firmware/devicetree").c_str(), 0);
  AsNobody nobody;
  Snapshot s(t);
  EXPECT_NE(s.root, nullptr);
  EXPECT_EQ(s.prom, nullptr);
}

// Four ways to have no usable devices folder: it is missing, the whole root is missing, it is a
// file, or it may not be read. The last needs a second tree, as devices is already a file in the
// first.
TEST(Sysfs, NoSnapshotWithoutReadableDevices) {
  sysfs_tree t;
  EXPECT_EQ(sysfs_snapshot(t.root().c_str()), nullptr);
  EXPECT_EQ(sysfs_snapshot((t.root() + "/no-such-sysfs").c_str()), nullptr);
  t.file("devices", "a file, not a folder");
  EXPECT_EQ(sysfs_snapshot(t.root().c_str()), nullptr);

  sysfs_tree locked;
  locked.device("devices/platform/x");
  chmod((locked.root() + "/devices").c_str(), 0);
  AsNobody nobody;
  EXPECT_EQ(sysfs_snapshot(locked.root().c_str()), nullptr);
}

}  // namespace

namespace {

// Devices and attributes come and go while snapshots are taken: what has
// gone by the time it is read is passed over, and nothing breaks.
TEST(Sysfs, DevicesVanishingWhileRead) {
  sysfs_tree t;
  t.device(bus);
  t.pci(std::string(bus) + "/0000:00:02.0", 0x030000, 0x1234, 0x1111);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int i = 0; !stop; ++i) {
      // i % 8 cycles through 0000:00:10.0 to 0000:00:17.0, so names that were just removed soon
      // come back with another device id.
      std::string fn = std::string(bus) + "/0000:00:1" + std::to_string(i % 8) + ".0";
      t.pci(fn, 0x030000, 0x10de, static_cast<unsigned>(i));
      t.file(fn + "/revision", "0x01\n");
      t.device(fn + "/drm/card" + std::to_string(i));
      std::filesystem::remove_all(t.root() + "/" + fn);
      // The fixed function stays while its vendor comes and goes, so a read can also meet a device
      // that has lost just one attribute.
      std::filesystem::remove(t.root() + "/" + bus + "/0000:00:02.0/vendor");
      t.file(std::string(bus) + "/0000:00:02.0/vendor", "0x1234\n");
    }
  });
  int snapshots = 0;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
       std::chrono::steady_clock::now() < end; ++snapshots) {
    tarnel_node_t root = tarnel_adopt(sysfs_snapshot(t.root().c_str()));
    // The devices folder itself is never removed, so each snapshot must succeed whatever happens
    // below it.
    ASSERT_NE(root, nullptr);
    tarnel_prom_handle_t prom = tarnel_prom_init();
    tarnel_walk_node(root, TARNEL_WALK_CHILD_FIRST, prom, [](tarnel_node_t n, void* ph) {
      EXPECT_NE(tarnel_devfs_path(n), nullptr);
      for (tarnel_prop_t p = tarnel_prop_next(n, nullptr); p; p = tarnel_prop_next(n, p)) {
        int* v;
        char* s;
        // v is set only when the lookup succeeds, so the count is tested first and the pointer is
        // looked at only for a positive count.
        EXPECT_TRUE(tarnel_prop_ints(p, &v) <= 0 || v != nullptr);
        EXPECT_TRUE(tarnel_prop_strings(p, &s) <= 0 || s != nullptr);
      }
      int* v;
      // The result is ignored: the call is there to run the firmware lookup on nodes whose folders
      // may be gone.
      tarnel_prom_prop_lookup_ints(static_cast<tarnel_prom_handle_t>(ph), n, "reg", &v);
      return TARNEL_WALK_CONTINUE;
    });
    tarnel_prom_fini(prom);
    tarnel_fini(root);
  }
  // Has to come before the join, as the thread loops until it sees the flag.
  stop = true;
  churn.join();
  EXPECT_GT(snapshots, 0);
}

}  // namespace

namespace {

// What a whole run reads of one PCI function: its folder listed once, the
// three attributes that name it and that the probe's scan asks for read
// once each, and nothing else: not the attributes that nobody asks for,
// and never config.
TEST(Sysfs, ReadsEachNeededAttributeOnceAndNoOther) {
  sysfs_tree t;
  std::string fn = std::string(bus) + "/0000:00:04.0";
  t.device(bus);
  t.pci(fn, 0x020000, 0x8086, 0x10d3);
  for (const char* f : {"revision", "subsystem_vendor", "subsystem_device"})
    t.file(fn + "/" + f, "0x01\n");
  t.file(fn + "/config", std::string(64, '\0'));
  t.file(fn + "/irq", "11\n");
  // Non-blocking, so that the read loop below ends once the queue is empty instead of waiting for
  // more events.
  int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  // Added after the tree is complete, so the opens made while writing its files are not counted. A
  // watch on a folder reports opens of the folder itself and of its direct entries.
  ASSERT_GE(inotify_add_watch(in, (t.root() + "/" + fn).c_str(), IN_OPEN), 0);

  root_node = tarnel_adopt(sysfs_snapshot(t.root().c_str()));
  ASSERT_NE(root_node, nullptr);
  prom_hdl = tarnel_prom_init();
  // The callback gets a null argument, unlike the other walks here; root_node and prom_hdl are set
  // before it runs.
  tarnel_walk_node(root_node, TARNEL_WALK_CHILD_FIRST, nullptr, node_callback);
  tarnel_prom_fini(prom_hdl);
  tarnel_fini(root_node);

  std::map<std::string, int> opened;
  // Aligned because the bytes are read in place as inotify_event structures.
  alignas(inotify_event) char buf[65536];
  for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;) {
    for (ssize_t off = 0; off < n;) {
      auto* e = reinterpret_cast<inotify_event*>(buf + off);
      // An event without a name is about the watched folder itself.
      ++opened[e->len ? e->name : "(the folder)"];
      // Events vary in size: len counts the name with its padding, so a name padded to 16 bytes
      // after the 16-byte header moves off by 32.
      off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  close(in);
  // Comparing the whole map catches a second open of a file as well as any extra one. uevent is
  // not in it either: the file marks a device by being there, without being opened.
  EXPECT_EQ(opened, (std::map<std::string, int>{
                        {"(the folder)", 1}, {"class", 1}, {"device", 1}, {"vendor", 1}}));
}

}  // namespace
