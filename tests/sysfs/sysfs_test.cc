// The sysfs source over small trees made in a temporary folder.
#include "platform/sysfs/sysfs.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "glimmet/probe.h"
#include "tests/sysfs/sysfs_tree.h"
#include "tests/sysfs/sysfs_view.h"

namespace {

const char* const bus = "devices/pci0000:00";

TEST(Sysfs, NamesPciFunctionsByClass) {
  sysfs_tree t;
  t.device(bus);
  t.pci(std::string(bus) + "/0000:00:02.0", 0x030000, 0x1234, 0x1111);
  t.pci(std::string(bus) + "/0000:00:03.0", 0x060400, 0x1b36, 0x000c);
  t.file(std::string(bus) + "/0000:00:03.0/max_link_speed", "16.0 GT/s PCIe\n");
  t.pci(std::string(bus) + "/0000:00:04.0", 0x060400, 0x8086, 0x244e);
  t.pci(std::string(bus) + "/0000:00:05.0", 0x020000, 0x8086, 0x10d3);
  t.pci(std::string(bus) + "/0000:00:06.0", 0x038000, 0x10de, 0x1eb8);
  // A subtractive-decode bridge is a bridge too.
  t.pci(std::string(bus) + "/0000:00:1e.0", 0x060401, 0x8086, 0x244e);
  // Looks like a PCI function, but is on another bus, or of a class: a
  // device that userland opens, no node at all.
  t.bus_device(std::string(bus) + "/0000:00:07.0", "platform");
  t.file(std::string(bus) + "/0000:00:07.0/class", "0x030000\n");
  t.class_device(std::string(bus) + "/0000:00:08.0", "misc");
  t.file(std::string(bus) + "/0000:00:08.0/class", "0x030000\n");
  t.pci(std::string(bus) + "/0000:00:03.0/0000:00:03.0:pcie001", 0x030000, 1, 1);
  Snapshot s(t);
  ASSERT_NE(s.root, nullptr);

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
      {"0000:00:06.0", "display", "(none)"}, {"0000:00:1e.0", "pci", "pci"},
  };
  for (auto& w : want) {
    tarnel_node_t n = s[std::string("/devices/pci0000:00/") + w.fn];
    ASSERT_NE(n, nullptr) << w.fn;
    EXPECT_STREQ(tarnel_node_name(n), w.name) << w.fn;
    EXPECT_EQ(one_string(n, "device_type"), w.device_type) << w.fn;
    EXPECT_EQ(tarnel_nodeid(n), TARNEL_NODE_SELF_ID) << w.fn;
  }
  EXPECT_EQ(s["/devices/pci0000:00/0000:00:08.0"], nullptr);
  for (const char* other : {"/devices/pci0000:00/0000:00:07.0",
                            "/devices/pci0000:00/0000:00:03.0/0000:00:03.0:pcie001"}) {
    tarnel_node_t n = s[other];
    ASSERT_NE(n, nullptr) << other;
    EXPECT_STREQ(tarnel_node_name(n), strrchr(other, '/') + 1);
    EXPECT_EQ(tarnel_nodeid(n), TARNEL_NODE_PLAIN);
    EXPECT_EQ(tarnel_prop_next(n, nullptr), nullptr);
  }
}

// Which names are PCI functions and root buses: those the kernel makes,
// "%04x:%02x:%02x.%d" and "pci%04x:%02x", the domain four to eight hex
// digits, the device number at most 0x1f.
TEST(Sysfs, PciNamesAsTheKernelMakesThem) {
  struct {
    const char* root;
    const char* fn;
    int32_t phys_hi;  // -1: no PCI function
  } cases[] = {
      {"pci0000:00", "0000:00:1f.7", 0x00 << 16 | 0x1f << 11 | 7 << 8},
      {"pci0000:00", "0000:ff:00.0", 0xff << 16},
      {"pci10000:e0", "10000:e1:00.0", 0xe1 << 16},
      {"pciffffffff:00", "ffffffff:00:01.0", 1 << 11},
      {"pci0000:00", "0000:00:20.0", -1},
      {"pci0000:00", "0000:00:02.8", -1},
      {"pci0000:00", "000:00:02.0", -1},
      {"pci0000:00", "100000000:00:02.0", -1},
      {"pci0000:00", "0000:0A:00.0", -1},
      {"pci0000:00", "0000:00:02.0.1", -1},
      {"pci0000:00", "0000:00:2.0", -1},
  };
  sysfs_tree t;
  for (auto& c : cases) {
    t.device(std::string("devices/") + c.root);
    t.pci(std::string("devices/") + c.root + "/" + c.fn, 0x030000, 0x1234, 0x1111);
  }
  // Not root buses: they keep their names.
  for (const char* other :
       {"pci000:00", "pci0000:0", "pci0000:000", "PCI0000:00", "pci123456789:00"})
    t.bus_device(std::string("devices/") + other, "platform");
  Snapshot s(t);
  for (auto& c : cases) {
    std::string path = std::string("/devices/") + c.root + "/" + c.fn;
    tarnel_node_t n = s[path];
    ASSERT_NE(n, nullptr) << path;
    EXPECT_STREQ(tarnel_node_name(tarnel_parent_node(n)), "pci") << c.root;
    if (c.phys_hi < 0) {
      EXPECT_STREQ(tarnel_node_name(n), c.fn);
      EXPECT_EQ(tarnel_nodeid(n), TARNEL_NODE_PLAIN) << c.fn;
      EXPECT_EQ(tarnel_prop_next(n, nullptr), nullptr) << c.fn;
    } else {
      EXPECT_STREQ(tarnel_node_name(n), "display") << c.fn;
      int* reg;
      ASSERT_EQ(tarnel_prop_lookup_ints(TARNEL_ANY_DEVICE, n, "reg", &reg), 5) << c.fn;
      EXPECT_EQ(reg[0], c.phys_hi) << c.fn;
    }
  }
  for (const char* other :
       {"pci000:00", "pci0000:0", "pci0000:000", "PCI0000:00", "pci123456789:00"}) {
    tarnel_node_t n = s[std::string("/devices/") + other];
    ASSERT_NE(n, nullptr) << other;
    EXPECT_STREQ(tarnel_node_name(n), other);
    EXPECT_EQ(tarnel_prop_next(n, nullptr), nullptr) << other;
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
  EXPECT_EQ(reg[0], 0x3a << 16 | 0x1f << 11 | 7 << 8);
  EXPECT_EQ(reg[1] | reg[2] | reg[3] | reg[4], 0);
  EXPECT_STREQ(tarnel_node_name(tarnel_parent_node(n)), "pci");

  // A domain of five digits, below a root bus of five digits.
  tarnel_node_t wide = s["/devices/pci10000:e0/10000:e1:00.0"];
  ASSERT_NE(wide, nullptr);
  EXPECT_STREQ(tarnel_node_name(wide), "display");
  ASSERT_EQ(tarnel_prop_lookup_ints(TARNEL_ANY_DEVICE, wide, "reg", &reg), 5);
  EXPECT_EQ(reg[0], 0xe1 << 16);
  EXPECT_EQ(one_string(tarnel_parent_node(wide), "device_type"), "pci");
}

TEST(Sysfs, MissingAndJunkAttributesLeaveProperties) {
  sysfs_tree t;
  std::string fn = std::string(bus) + "/0000:00:02.0";
  t.device(bus);
  t.pci(fn, 0x030000, 0x1234, 0x1111);
  t.file(fn + "/vendor", "0xZZ\n");
  t.file(fn + "/device", "12 34\n");
  t.file(fn + "/revision", "");
  t.file(fn + "/subsystem_vendor", std::string("0x12\0"
                                               "34\n",
                                               7));
  t.file(fn + "/subsystem_device", "0x" + std::string(100, '1') + "\n");
  std::string other = std::string(bus) + "/0000:00:03.0";
  t.pci(other, 0x020000, 0x8086, 0x10d3);
  std::filesystem::remove(t.root() + "/" + other + "/vendor");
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
  EXPECT_EQ(one_int(o, "device-id"), 0x10d3);
}

// What is not ours to read may be there: a function's attribute, or its
// whole folder, that cannot be read leaves no snapshot, never one without
// it.
TEST(Sysfs, UnreadableAttributesAndFoldersLeaveNoSnapshot) {
  for (const char* locked : {"/vendor", "/uevent", ""}) {
    sysfs_tree t;
    std::string fn = std::string(bus) + "/0000:00:02.0";
    t.device(bus);
    t.pci(fn, 0x030000, 0x1234, 0x1111);
    t.pci_uevent(fn, 0x030000, 0x1234, 0x1111);
    if (std::string(locked) == "/vendor") t.file(fn + "/uevent", "");
    chmod((t.root() + "/" + fn + locked).c_str(), 0);
    PermissionsBite bite;
    EXPECT_EQ(dump(t), "(no snapshot)") << fn + locked;
  }
}

// Siblings in byte order of their names, bytes taken as unsigned; class
// devices are no nodes, and a bus device below one is the child of the
// nearest node above.
TEST(Sysfs, DevicesBelowTheNearestDeviceInOrder) {
  sysfs_tree t;
  std::string fn = std::string(bus) + "/0000:00:02.0";
  t.device(bus);
  t.pci(fn, 0x030000, 0x1234, 0x1111);
  t.bind(fn, "pci", "bochs-drm");
  t.class_device(fn + "/drm/card0", "drm");
  t.class_device(fn + "/drm/card0/card0-Virtual-1", "drm");
  t.bus_device(fn + "/drm/card0/card0-Virtual-1/i2c-0", "i2c");
  t.dir(fn + "/power");
  t.class_device(fn + "/graphics/fb0", "graphics");
  t.bus_device(fn + "/a", "serio");
  t.bus_device(fn + "/\xff weird %s name", "serio");
  t.class_device("devices/virtual/net/lo", "net");
  // Links are never followed, whatever they point at.
  t.link(fn + "/subsystem_link_to_devices", "../../../devices");
  t.link("devices/virtual/loop", ".");
  Snapshot s(t);

  EXPECT_EQ(s.order, (std::vector<std::string>{
                         "/devices",
                         "/devices/pci0000:00",
                         "/devices/pci0000:00/0000:00:02.0",
                         "/devices/pci0000:00/0000:00:02.0/a",
                         "/devices/pci0000:00/0000:00:02.0/drm/card0/card0-Virtual-1/i2c-0",
                         "/devices/pci0000:00/0000:00:02.0/\xff weird %s name",
                     }));
  tarnel_node_t fnode = s["/devices/pci0000:00/0000:00:02.0"];
  EXPECT_STREQ(tarnel_driver_name(fnode), "bochs-drm");
  tarnel_node_t i2c = s["/devices/pci0000:00/0000:00:02.0/drm/card0/card0-Virtual-1/i2c-0"];
  EXPECT_EQ(tarnel_parent_node(i2c), fnode);
  EXPECT_STREQ(tarnel_node_name(i2c), "i2c-0");
  EXPECT_EQ(tarnel_driver_name(i2c), nullptr);
  EXPECT_EQ(tarnel_parent_node(s["/devices/pci0000:00/0000:00:02.0/a"]), fnode);
  EXPECT_STREQ(tarnel_node_name(s.root), "devices");
  EXPECT_EQ(tarnel_parent_node(s.root), nullptr);
}

TEST(Sysfs, FirmwarePropertiesThroughOfNode) {
  sysfs_tree t;
  std::string base = "firmware/devicetree/base/soc/gpu@1000";
  t.device("devices/platform");
  t.bus_device("devices/platform/soc/1000.gpu", "platform");
  t.of_node("devices/platform/soc/1000.gpu", base);
  t.file(base + "/video-adapter-type", std::string("svga\0", 5));
  t.file(base + "/vendor-id", std::string("\x00\x00\x12\x34", 4));
  t.file(base + "/reg", std::string("\x00\x01\x10\x00\xff\xff\xff\xfe", 8));
  t.file(base + "/odd", std::string("\x00\x00\x01", 3));
  t.file(base + "/compatible", std::string("a,b\0c\0", 6));
  t.file(base + "/unterminated", "abc");
  t.file(base + "/empty", "");
  t.dir(base + "/child-node");
  // An of_node that leads out of the firmware tree is not followed there.
  t.bus_device("devices/platform/escape", "platform");
  t.of_node("devices/platform/escape", "devices/platform/soc");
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
  EXPECT_EQ(tarnel_prom_prop_lookup_ints(s.prom, gpu, "odd", &v), -1);
  EXPECT_EQ(tarnel_prom_prop_lookup_strings(s.prom, gpu, "unterminated", &str), -1);
  EXPECT_EQ(tarnel_prom_prop_lookup_ints(s.prom, gpu, "empty", &v), 0);
  EXPECT_EQ(tarnel_prom_prop_lookup_strings(s.prom, gpu, "empty", &str), -1);
  EXPECT_EQ(tarnel_prom_prop_lookup_ints(s.prom, gpu, "child-node", &v), -1);
  EXPECT_EQ(tarnel_prom_prop_lookup_ints(s.prom, gpu, "absent", &v), -1);
  EXPECT_EQ(tarnel_prom_prop_lookup_ints(s.prom, gpu, "../gpu@1000/reg", &v), -1);
  // Firmware properties are not the node's own.
  EXPECT_EQ(tarnel_prop_next(gpu, nullptr), nullptr);

  tarnel_node_t escape = s["/devices/platform/escape"];
  ASSERT_NE(escape, nullptr);
  EXPECT_EQ(tarnel_nodeid(escape), TARNEL_NODE_PLAIN);
}

// Where no device leads into the firmware's tree, nothing in it can enter a
// block: readable or not, the firmware's properties are an empty tree.
TEST(Sysfs, PromInitFailsOnlyWhereADeviceLeadsIntoAnUnreadableFirmwareTree) {
  sysfs_tree t;
  t.bus_device("devices/platform/x", "platform");
  {
    Snapshot s(t);  // no firmware tree at all: most x86 machines
    EXPECT_NE(s.prom, nullptr);
  }
  t.dir("firmware/devicetree/base");
  {
    Snapshot s(t);
    EXPECT_NE(s.prom, nullptr);
  }
  std::string node = "firmware/devicetree/base/gpu";
  t.file(node + "/vendor-id", std::string("\0\0\x12\x34", 4));
  for (const char* locked : {"firmware", "firmware/devicetree"}) {
    for (bool linked : {false, true}) {
      if (linked) t.of_node("devices/platform/x", node);
      chmod((t.root() + "/" + locked).c_str(), 0);
      {
        PermissionsBite bite;
        Snapshot s(t);
        EXPECT_NE(s.root, nullptr) << locked;
        EXPECT_EQ(s.prom == nullptr, linked) << locked << (linked ? ", linked" : "");
      }
      chmod((t.root() + "/" + locked).c_str(), 0755);
      std::filesystem::remove(t.root() + "/devices/platform/x/of_node");
    }
  }
  // A firmware node, or one value in it, that is not ours to read.
  t.of_node("devices/platform/x", node);
  for (const std::string& locked : {node + "/vendor-id", node}) {
    chmod((t.root() + "/" + locked).c_str(), 0);
    PermissionsBite bite;
    Snapshot s(t);
    EXPECT_NE(s.root, nullptr) << locked;
    EXPECT_EQ(s.prom, nullptr) << locked;
  }
}

TEST(Sysfs, NoSnapshotWithoutReadableDevices) {
  sysfs_tree t;
  EXPECT_EQ(sysfs_snapshot(t.root().c_str()), nullptr);
  EXPECT_EQ(sysfs_snapshot((t.root() + "/no-such-sysfs").c_str()), nullptr);
  t.file("devices", "a file, not a folder");
  EXPECT_EQ(sysfs_snapshot(t.root().c_str()), nullptr);

  sysfs_tree locked;
  locked.bus_device("devices/platform/x", "platform");
  chmod((locked.root() + "/devices").c_str(), 0);
  PermissionsBite bite;
  EXPECT_EQ(sysfs_snapshot(locked.root().c_str()), nullptr);
}

}  // namespace

namespace {

// The kernel makes a PCI function's folder before its files and takes the
// files away before the folder. A function caught in between, here a
// bridge, is passed over with the functions below it, which a rescan may
// already have brought back: none of them is left below a bridge that the
// snapshot cannot tell is one. With many functions before it, the second
// thread reads it.
TEST(Sysfs, HalfMadeFunctionsPassedOverWithWhatIsBelow) {
  std::string bridge = std::string(bus) + "/0000:00:03.0";
  for (bool indexes : {true, false}) {
    for (int leftovers : {0, 1, 2}) {
      auto tree = [&](sysfs_tree& t, bool half) {
        t.device(bus);
        for (int i = 0; leftovers == 2 && i < 120; ++i) {
          char fn[64];
          snprintf(fn, sizeof fn, "/0000:00:01.0/0000:02:%02x.%d", i / 8, i % 8);
          t.pci(bus + std::string(fn), 0x020000, 0x8086, 0x10d3);
        }
        t.pci(std::string(bus) + "/0000:00:02.0", 0x030000, 0x1234, 0x1111);
        if (half) {
          t.link(bridge + "/subsystem", sysfs_tree::up(bridge) + "bus/pci");
          t.link("bus/pci/devices/0000:00:03.0", "../../../" + bridge);
          if (leftovers) {
            t.bind(bridge, "pci", "pcieport");
            t.dir(bridge + "/power");
          }
          t.pci(bridge + "/0000:01:00.0", 0x030000, 0x1af4, 0x1050);
        }
        t.pci(std::string(bus) + "/0000:00:04.0", 0x030000, 0x1b36, 0x0100);
        if (!indexes) {
          std::filesystem::remove_all(t.root() + "/class");
          std::filesystem::remove_all(t.root() + "/bus");
        }
      };
      sysfs_tree half, without;
      tree(half, true);
      tree(without, false);
      std::string want = dump(without);
      EXPECT_NE(want.find("0000:00:04.0 display"), std::string::npos);
      EXPECT_EQ(dump(half), want) << (indexes ? "from the indexes" : "by the full walk")
                                  << (leftovers ? ", with its driver link and power/" : "")
                                  << (leftovers == 2 ? ", many functions before it" : "");
    }
  }
}

// Devices and attributes come and go while snapshots are taken: what has
// gone by the time it is read is passed over, and nothing breaks.
TEST(Sysfs, DevicesVanishingWhileRead) {
  sysfs_tree t;
  t.device(bus);
  t.pci(std::string(bus) + "/0000:00:02.0", 0x030000, 0x1234, 0x1111);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int i = 0; !stop; ++i) {
      std::string fn = std::string(bus) + "/0000:00:1" + std::to_string(i % 8) + ".0";
      t.pci(fn, 0x030000, 0x10de, static_cast<unsigned>(i));
      t.file(fn + "/revision", "0x01\n");
      t.class_device(fn + "/drm/card" + std::to_string(i), "drm");
      std::filesystem::remove_all(t.root() + "/" + fn);
      std::filesystem::remove(t.root() + "/" + bus + "/0000:00:02.0/vendor");
      t.file(std::string(bus) + "/0000:00:02.0/vendor", "0x1234\n");
    }
  });
  int snapshots = 0;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
       std::chrono::steady_clock::now() < end; ++snapshots) {
    tarnel_node_t root = tarnel_adopt(sysfs_snapshot(t.root().c_str()));
    ASSERT_NE(root, nullptr);
    tarnel_prom_handle_t prom = tarnel_prom_init();
    tarnel_walk_node(root, TARNEL_WALK_CHILD_FIRST, prom, [](tarnel_node_t n, void* ph) {
      EXPECT_NE(tarnel_devfs_path(n), nullptr);
      for (tarnel_prop_t p = tarnel_prop_next(n, nullptr); p; p = tarnel_prop_next(n, p)) {
        int* v;
        char* s;
        EXPECT_TRUE(tarnel_prop_ints(p, &v) <= 0 || v != nullptr);
        EXPECT_TRUE(tarnel_prop_strings(p, &s) <= 0 || s != nullptr);
      }
      int* v;
      tarnel_prom_prop_lookup_ints(static_cast<tarnel_prom_handle_t>(ph), n, "reg", &v);
      return TARNEL_WALK_CONTINUE;
    });
    tarnel_prom_fini(prom);
    tarnel_fini(root);
  }
  stop = true;
  churn.join();
  EXPECT_GT(snapshots, 0);
}

}  // namespace

namespace {

// The names of the files opened in a folder while it is watched, with how
// often each was; the folder itself is "(the folder)".
class OpenCounter {
 public:
  explicit OpenCounter(const std::string& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(inotify_add_watch(fd_, dir.c_str(), IN_OPEN), 0);
  }
  ~OpenCounter() { close(fd_); }
  OpenCounter(const OpenCounter&) = delete;
  OpenCounter& operator=(const OpenCounter&) = delete;

  std::map<std::string, int> opened() {
    alignas(inotify_event) char buf[65536];
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) {
      for (ssize_t off = 0; off < n;) {
        auto* e = reinterpret_cast<inotify_event*>(buf + off);
        ++opened_[e->len ? e->name : "(the folder)"];
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return opened_;
  }

 private:
  int fd_;
  std::map<std::string, int> opened_;
};

// What a whole run reads of one PCI function: the three attributes that
// name it and that the probe's scan asks for, once each, and nothing else:
// not the attributes that nobody asks for, and never config. The full walk
// lists the function's folder once besides; the indexes spare that.
TEST(Sysfs, ReadsEachNeededAttributeOnceAndNoOther) {
  for (bool indexes : {true, false}) {
    // The kernel's uevent file holds the three facts: only it is read. An
    // empty one (a copy's) leaves each to its attribute file.
    for (bool kernel_uevent : {true, false}) {
      sysfs_tree t;
      std::string fn = std::string(bus) + "/0000:00:04.0";
      t.device(bus);
      t.pci(fn, 0x020000, 0x8086, 0x10d3);
      if (kernel_uevent) t.pci_uevent(fn, 0x020000, 0x8086, 0x10d3);
      for (const char* f : {"revision", "subsystem_vendor", "subsystem_device"})
        t.file(fn + "/" + f, "0x01\n");
      t.file(fn + "/config", std::string(64, '\0'));
      t.file(fn + "/irq", "11\n");
      if (!indexes) {
        std::filesystem::remove_all(t.root() + "/class");
        std::filesystem::remove_all(t.root() + "/bus");
      }
      OpenCounter opens(t.root() + "/" + fn);

      root_node = tarnel_adopt(sysfs_snapshot(t.root().c_str()));
      ASSERT_NE(root_node, nullptr);
      prom_hdl = tarnel_prom_init();
      tarnel_walk_node(root_node, TARNEL_WALK_CHILD_FIRST, nullptr, node_callback);
      tarnel_prom_fini(prom_hdl);
      tarnel_fini(root_node);

      std::map<std::string, int> want{{"uevent", 1}};
      if (!kernel_uevent) want.insert({{"class", 1}, {"device", 1}, {"vendor", 1}});
      if (!indexes) want["(the folder)"] = 1;
      EXPECT_EQ(opens.opened(), want) << (indexes ? "from the indexes" : "by the full walk")
                                      << (kernel_uevent ? ", the kernel's uevent" : ", empty");
    }
  }
}

// A PCI function's facts come from its uevent file where it holds them and
// from the attribute files and driver link where it does not, field by
// field: every shape of uevent gives the snapshot that the attribute files
// alone give, by either way of finding the devices.
TEST(Sysfs, UeventOrAttributeFilesOneSnapshot) {
  struct fn {
    const char* name;
    unsigned cls, vendor, device;
    const char* driver;
  };
  const fn fns[] = {
      {"0000:00:02.0", 0x030000, 0x1234, 0x1111, "bochs-drm"},
      {"0000:00:03.0", 0x060400, 0x1b36, 0x000c, "pcieport"},  // with max_link_speed
      {"0000:00:04.0", 0x020000, 0x8086, 0x10d3, nullptr},     // no driver bound
      {"0000:00:05.0", 0x0c0330, 0x1033, 0x0194, "xhci_hcd"},
  };
  // What each function's uevent file holds, by the kernel's lines.
  struct shape {
    const char* what;
    std::function<std::string(const std::string& kernel)> uevent;  // null: no file
  };
  auto without = [](const std::string& text, const char* key) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
      size_t eol = text.find('\n', at);
      std::string line = text.substr(at, eol + 1 - at);
      if (line.rfind(key, 0) != 0) out += line;
      at = eol + 1;
    }
    return out;
  };
  const shape shapes[] = {
      {"the kernel's", [](const std::string& k) { return k; }},
      {"empty", [](const std::string&) { return std::string(); }},
      {"no file", nullptr},
      {"no PCI_ID", [&](const std::string& k) { return without(k, "PCI_ID="); }},
      {"no PCI_CLASS", [&](const std::string& k) { return without(k, "PCI_CLASS="); }},
      {"DRIVER alone", [&](const std::string& k) { return without(without(k, "PCI_"), "MOD"); }},
      {"junk values",
       [](const std::string& k) {
         return "PCI_CLASS=3000000\nPCI_ID=1234-1111\n" + k.substr(0, 0) + "DRIVER=\n";
       }},
      {"keys twice", [](const std::string& k) { return k + "PCI_ID=FFFF:FFFF\nPCI_CLASS=1\n"; }},
      {"a DRIVER line of no use",
       [&](const std::string& k) { return without(k, "DRIVER=") + "DRIVER=../x\n"; }},
      {"DRIVER twice",
       [](const std::string& k) {
         return k.find("DRIVER=") == std::string::npos ? k : k + "DRIVER=other\n";
       }},
      {"no newline at the end",
       [](const std::string& k) { return k.substr(0, k.size() - 1) + "\nPCI_ID=1234:1111"; }},
  };
  auto make = [&](const shape* sh, bool indexes) {
    auto t = std::make_unique<sysfs_tree>();
    t->device(bus);
    for (const fn& f : fns) {
      std::string path = std::string(bus) + "/" + f.name;
      t->pci(path, f.cls, f.vendor, f.device);
      if (f.driver) t->bind(path, "pci", f.driver);
      if (f.cls >> 8 == 0x0604) t->file(path + "/max_link_speed", "8.0 GT/s PCIe\n");
      if (!sh) continue;
      std::string k;
      {
        sysfs_tree scratch;
        scratch.pci_uevent(f.name, f.cls, f.vendor, f.device, f.driver ? f.driver : "");
        std::ifstream in(scratch.root() + "/" + f.name + "/uevent");
        k.assign(std::istreambuf_iterator<char>(in), {});
      }
      if (!sh->uevent)
        std::filesystem::remove(t->root() + "/" + path + "/uevent");
      else
        t->file(path + "/uevent", sh->uevent(k));
    }
    if (!indexes) {
      std::filesystem::remove_all(t->root() + "/class");
      std::filesystem::remove_all(t->root() + "/bus");
    }
    return t;
  };
  for (bool indexes : {true, false}) {
    std::string want = dump(*make(nullptr, indexes));
    EXPECT_NE(want.find("0000:00:02.0 display bochs-drm"), std::string::npos) << want;
    EXPECT_NE(want.find("0000:00:04.0 pci8086,10d3 - "), std::string::npos) << want;
    EXPECT_NE(want.find("device_type = pciex"), std::string::npos) << want;
    for (const shape& sh : shapes)
      EXPECT_EQ(dump(*make(&sh, indexes)), want)
          << sh.what << (indexes ? ", from the indexes" : ", by the full walk");
  }
}

// The drivers of a bus's devices, from one listing of each of its driver
// folders where it has few drivers for its devices, else from each
// device's link: the same either way. A device that two driver folders hold
// (it moved while they were listed), or named as the link to a driver's
// module, has its own link read.
TEST(Sysfs, DriversFromTheBusDriverFolders) {
  for (int extra_drivers : {0, 20}) {
    sysfs_tree t;
    t.device("devices/platform");
    const char* const devs[] = {"serial8250", "i8042", "pcspkr",     "module",
                                "moved",      "alone", "moved-back", "rtc"};
    for (const char* d : devs) t.bus_device(std::string("devices/platform/") + d, "platform");
    t.bind("devices/platform/serial8250", "platform", "serial8250");
    t.bind("devices/platform/i8042", "platform", "i8042");
    t.bind("devices/platform/rtc", "platform", "i8042");
    t.bind("devices/platform/module", "platform", "pcspkr");
    t.link("bus/platform/drivers/i8042/module", "../../../../module/i8042");
    t.bind("devices/platform/moved", "platform", "serial8250");
    t.link("bus/platform/drivers/i8042/moved", "../../../../devices/platform/moved");
    t.bind("devices/platform/moved-back", "platform", "i8042");
    t.link("bus/platform/drivers/serial8250/moved-back", "../../../../devices/platform/moved-back");
    t.link("bus/platform/drivers/pcspkr/alone", "../../../../devices/platform/alone");
    for (int i = 0; i < extra_drivers; ++i)
      t.dir("bus/platform/drivers/unused" + std::to_string(i));
    std::string got = dump(t);
    auto driver_of = [&got](const char* dev) {
      std::string line = "/devices/platform/" + std::string(dev) + " " + dev + " ";
      size_t at = got.find(line);
      if (at == std::string::npos) return std::string("(not there)");
      at += line.size();
      return got.substr(at, got.find(' ', at) - at);
    };
    SCOPED_TRACE(extra_drivers ? "from the links" : "from the driver folders");
    EXPECT_EQ(driver_of("serial8250"), "serial8250");
    EXPECT_EQ(driver_of("i8042"), "i8042");
    EXPECT_EQ(driver_of("rtc"), "i8042");
    EXPECT_EQ(driver_of("module"), "pcspkr");
    EXPECT_EQ(driver_of("pcspkr"), "-");
    // Held by two driver folders, whichever is listed first: its link tells.
    EXPECT_EQ(driver_of("moved"), "serial8250");
    EXPECT_EQ(driver_of("moved-back"), "i8042");
    // Unbound between the listing of its driver's folder and the look at
    // its link: under its driver or none, by which was read.
    EXPECT_EQ(driver_of("alone"), extra_drivers ? "-" : "pcspkr");
  }
}

// A value that cannot be read or is no number is read once all the same,
// however often it is fetched.
TEST(Sysfs, AFailedValueIsReadOnce) {
  sysfs_tree t;
  std::string fn = std::string(bus) + "/0000:00:04.0";
  std::string fw = "firmware/devicetree/base/gpu";
  t.device(bus);
  t.pci(fn, 0x030000, 0x1234, 0x1111);
  t.file(fn + "/revision", "junk\n");
  t.of_node(fn, fw);
  t.file(fw + "/too-big", std::string(size_t{64} * 1024 + 1, 'x'));
  OpenCounter fn_opens(t.root() + "/" + fn);
  OpenCounter fw_opens(t.root() + "/" + fw);
  Snapshot s(t);
  tarnel_node_t n = s["/devices/pci0000:00/0000:00:04.0"];
  ASSERT_NE(n, nullptr);
  int* v;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(tarnel_prop_lookup_ints(TARNEL_ANY_DEVICE, n, "revision-id", &v), -1);
    EXPECT_EQ(tarnel_prom_prop_lookup_ints(s.prom, n, "too-big", &v), -1);
  }
  EXPECT_EQ(fn_opens.opened()["revision"], 1);
  EXPECT_EQ(fw_opens.opened()["too-big"], 1);
}

}  // namespace
