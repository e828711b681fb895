// Which devices the sysfs source finds: those the kernel's bus indexes list
// and the devices on the way down to them, or, where the indexes cannot be
// had, every folder with a uevent file; class devices neither way.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/sysfs/index_read.h"
#include "tests/sysfs/sysfs_tree.h"
#include "tests/sysfs/sysfs_view.h"

namespace {

namespace fs = std::filesystem;

// A small machine: what each device is reached by is in its name's comment.
void machine(sysfs_tree& t) {
  t.device("devices/pci0000:00");  // a root bus: listed nowhere, above listed ones
  t.pci("devices/pci0000:00/0000:00:02.0", 0x030000, 0x1234, 0x1111);  // bus pci
  t.bind("devices/pci0000:00/0000:00:02.0", "pci", "bochs-drm");
  t.class_device("devices/pci0000:00/0000:00:02.0/drm/card0", "drm");  // a class: no node
  t.device("devices/platform");                                        // listed nowhere
  t.bus_device("devices/platform/serial8250", "platform");             // a bus
  t.bind("devices/platform/serial8250", "platform", "serial8250");
  t.device("devices/system/cpu");
  t.bus_device("devices/system/cpu/cpu0", "cpu");
  t.dir("bus/cpu/drivers");  // a bus without drivers
  // Holds a uevent file, but no index lists it or anything below it.
  t.device("devices/system/cpu/cpu0/cache/index0");
  t.class_device("devices/virtual/net/lo", "net");
  // The block index alone lists it, and its subsystem link is to it, as on
  // kernels before the block class.
  t.link("block/vda", "../devices/virtual/block/vda");
  t.device("devices/virtual/block/vda");
  t.link("devices/virtual/block/vda/subsystem", "../../../../block");
  // Listed by a class too: as ever.
  t.link("class/misc/0000:00:02.0", "../../devices/pci0000:00/0000:00:02.0");
  t.file("class/gpio/export", "");  // a file among the links: not a device
  t.dir("bus/empty/drivers");       // a bus without a devices folder
}

const std::vector<std::string> machine_nodes = {
    "/devices",
    "/devices/pci0000:00",
    "/devices/pci0000:00/0000:00:02.0",
    "/devices/platform",
    "/devices/platform/serial8250",
    "/devices/system/cpu",
    "/devices/system/cpu/cpu0",
};

TEST(SysfsIndexes, TheDevicesTheyListAndThoseOnTheWay) {
  sysfs_tree t;
  machine(t);
  // Links that lead nowhere, or out of devices/: passed over.
  t.link("bus/cpu/devices/gone", "../../../devices/system/cpu/gone");
  t.link("bus/platform/devices/gone", "../../../devices/platform/gone");
  t.device("firmware/acpi/tables");
  t.link("bus/platform/devices/out", "../../../firmware/acpi/tables");
  t.link("bus/platform/devices/above", "../../../../../../../devices/platform/serial8250");
  t.link("bus/platform/devices/absolute", "/sys/devices/platform/serial8250");
  t.link("bus/platform/devices/root", "../../../devices");
  // A link on the way, where a folder should be: not gone through.
  t.dir("devices/elsewhere/tty/ttyS9");
  t.link("devices/platform/serial8250/tty", t.root() + "/devices/elsewhere/tty");
  t.link("bus/platform/devices/ttyS9", "../../../devices/platform/serial8250/tty/ttyS9");
  Snapshot s(t);
  ASSERT_NE(s.root, nullptr);
  EXPECT_EQ(s.order, machine_nodes);

  tarnel_node_t fn = s["/devices/pci0000:00/0000:00:02.0"];
  EXPECT_STREQ(tarnel_node_name(fn), "display");
  EXPECT_EQ(tarnel_nodeid(fn), TARNEL_NODE_SELF_ID);
  EXPECT_STREQ(tarnel_driver_name(fn), "bochs-drm");
  EXPECT_EQ(tarnel_parent_node(fn), s["/devices/pci0000:00"]);
  EXPECT_STREQ(tarnel_node_name(tarnel_parent_node(fn)), "pci");
  EXPECT_STREQ(tarnel_driver_name(s["/devices/platform/serial8250"]), "serial8250");
  EXPECT_EQ(tarnel_driver_name(s["/devices/system/cpu/cpu0"]), nullptr);
}

// Each bus's index counts on its own: one that cannot be read, or that holds
// folders where its links should be (as an old kernel had them), is set
// aside, and what the others list is taken; class/ and block/ are not read.
// Only where none can be used, or bus pci's cannot, is every folder below
// devices/ looked at instead: the device that no index lists is found then
// too, and the class devices are no nodes either.
TEST(SysfsIndexes, EachIndexOnItsOwnAndTheFullWalkWhereNoneServes) {
  auto without = [](std::vector<std::string> nodes, const std::vector<std::string>& gone) {
    for (auto& g : gone) nodes.erase(std::find(nodes.begin(), nodes.end(), g));
    return nodes;
  };
  std::vector<std::string> walked = machine_nodes;
  walked.insert(walked.end(), "/devices/system/cpu/cpu0/cache/index0");
  auto no = [](const char* what) {
    return [what](sysfs_tree& t) { fs::remove_all(t.root() + "/" + what); };
  };
  struct {
    const char* why;
    std::function<void(sysfs_tree&)> change;
    std::vector<std::string> nodes;
  } cases[] = {
      {"no class folder", no("class"), machine_nodes},
      {"unreadable class folder", [](sysfs_tree& t) { chmod((t.root() + "/class").c_str(), 0); },
       machine_nodes},
      {"no bus folder", no("bus"), walked},
      // What is not ours to read may be there: no snapshot.
      {"unreadable bus folder", [](sysfs_tree& t) { chmod((t.root() + "/bus").c_str(), 0); }, {}},
      {"no bus pci", no("bus/pci"), walked},
      {"bus pci's index unreadable",
       [](sysfs_tree& t) { chmod((t.root() + "/bus/pci/devices").c_str(), 0); },
       {}},
      {"bus pci's index of folders", [](sysfs_tree& t) { t.dir("bus/pci/devices/0000:00:09.0"); },
       walked},
      {"a class of folders", [](sysfs_tree& t) { t.dir("class/dmi/id"); }, machine_nodes},
      {"a class of folders among its links", [](sysfs_tree& t) { t.dir("class/net/eth0"); },
       machine_nodes},
      {"an unreadable class", [](sysfs_tree& t) { chmod((t.root() + "/class/net").c_str(), 0); },
       machine_nodes},
      {"a bus of folders", [](sysfs_tree& t) { t.dir("bus/old/devices/dev0"); }, machine_nodes},
      {"the platform bus of folders", [](sysfs_tree& t) { t.dir("bus/platform/devices/x"); },
       without(machine_nodes, {"/devices/platform", "/devices/platform/serial8250"})},
      {"a block index of folders", [](sysfs_tree& t) { t.dir("block/sda"); }, machine_nodes},
      {"no index at all",
       [](sysfs_tree& t) {
         for (const char* d : {"bus", "class", "block"}) fs::remove_all(t.root() + "/" + d);
       },
       walked},
      {"every index of folders",
       [](sysfs_tree& t) {
         for (const char* d : {"bus", "class", "block"}) fs::remove_all(t.root() + "/" + d);
         t.dir("bus/pci/devices/0000:00:02.0");
         t.dir("class/net/lo");
         t.dir("block/vda");
       },
       walked},
  };
  for (auto& c : cases) {
    sysfs_tree t;
    machine(t);
    c.change(t);
    PermissionsBite bite;
    Snapshot s(t);
    if (c.nodes.empty()) {
      EXPECT_EQ(s.root, nullptr) << c.why;
      continue;
    }
    ASSERT_NE(s.root, nullptr) << c.why;
    EXPECT_EQ(s.order, c.nodes) << c.why;
    tarnel_node_t fn = s["/devices/pci0000:00/0000:00:02.0"];
    EXPECT_STREQ(tarnel_node_name(fn), "display") << c.why;
    EXPECT_EQ(tarnel_parent_node(fn), s["/devices/pci0000:00"]) << c.why;
  }
}

// Siblings come in byte order of their names, a folder's devices right
// after it: efi-framebuffer before efi-framebuffer.0, whose name sorts
// between efi-framebuffer and what is below it as a whole path would.
TEST(SysfsIndexes, AFolderBeforeASiblingThatLongerNames) {
  sysfs_tree t;
  t.device("devices/platform");
  t.bus_device("devices/platform/efi-framebuffer", "platform");
  t.bus_device("devices/platform/efi-framebuffer/serio/serio0", "serio");
  t.bus_device("devices/platform/efi-framebuffer.0", "platform");
  t.bus_device("devices/platform/efi-framebuffer-1", "platform");
  // Listed and gone: its sibling that longer names it is not below it.
  t.link("bus/platform/devices/vanished", "../../../devices/platform/vanished");
  t.bus_device("devices/platform/vanished.0", "platform");
  Snapshot s(t);
  EXPECT_EQ(s.order, (std::vector<std::string>{
                         "/devices",
                         "/devices/platform",
                         "/devices/platform/efi-framebuffer",
                         "/devices/platform/efi-framebuffer/serio/serio0",
                         "/devices/platform/efi-framebuffer-1",
                         "/devices/platform/efi-framebuffer.0",
                         "/devices/platform/vanished.0",
                     }));
}

// A bus with about as many drivers as devices has its devices' driver links
// read, each through the device's name from the folder above: a device
// whose folder is a link, or is gone, is no node, and no link is followed
// to a driver.
TEST(SysfsIndexes, DriverLinksReadThroughTheirDevicesNames) {
  sysfs_tree t;
  t.device("devices/platform");
  const std::string net = "devices/platform/virtio-mmio.0/virtio0";
  t.device("devices/platform/virtio-mmio.0");
  t.bus_device(net, "virtio");
  t.bind(net, "virtio", "virtio_net");
  t.bus_device("devices/platform/virtio1", "virtio");  // bound to none
  t.dir("bus/virtio/drivers/virtio_console");
  // Its folder a link to one that is bound.
  t.dir("devices/elsewhere/virtio2");
  t.link("devices/elsewhere/virtio2/driver", "../../../bus/virtio/drivers/virtio_blk");
  t.dir("bus/virtio/drivers/virtio_blk");
  t.link("devices/platform/virtio2", t.root() + "/devices/elsewhere/virtio2");
  t.link("bus/virtio/devices/virtio2", "../../../devices/platform/virtio2");
  t.link("bus/virtio/devices/virtio3", "../../../devices/platform/virtio3");  // gone
  Snapshot s(t);
  EXPECT_EQ(s.order, (std::vector<std::string>{
                         "/devices",
                         "/devices/platform",
                         "/devices/platform/virtio-mmio.0",
                         "/devices/platform/virtio-mmio.0/virtio0",
                         "/devices/platform/virtio1",
                     }));
  EXPECT_STREQ(tarnel_driver_name(s["/" + net]), "virtio_net");
  EXPECT_EQ(tarnel_driver_name(s["/devices/platform/virtio1"]), nullptr);
}

// Class devices are the devices that userland opens, no nodes, by either
// way of finding the devices: not a connector of a DRM card, not an MMC
// host, not one named as a PCI function (with a display's class file), nor
// what is below one but a bus device. A bus device below one is the child of
// the nearest node above it, its path its own.
TEST(SysfsIndexes, ClassDevicesNoNodesABusDeviceBelowOneTheNodeAbove) {
  const std::string fn = "devices/pci0000:00/0000:00:02.0";
  const std::string i2c = fn + "/drm/card0/card0-DP-1/i2c-5";
  // A bus device that no index lists, on the way to one that is listed.
  const std::string aux = fn + "/drm/card0/card0-DP-2/aux-bus";
  const std::string panel = aux + "/panel";
  const std::string named_as_fn = "devices/pci0000:00/0000:00:03.0";
  const std::string below_it = named_as_fn + "/0000:01:00.0";
  const std::string mmc = "devices/platform/sdhci.0/mmc_host/mmc0/mmc0:0001";
  auto make = [&](sysfs_tree& t) {
    t.device("devices/pci0000:00");
    t.pci(fn, 0x030000, 0x1234, 0x1111);
    t.class_device(fn + "/drm/card0", "drm");
    t.class_device(fn + "/drm/card0/card0-DP-1", "drm");
    t.bus_device(i2c, "i2c");
    t.class_device(fn + "/drm/card0/card0-DP-2", "drm");
    t.device(aux);
    t.link(aux + "/subsystem", sysfs_tree::up(aux) + "bus/dp_aux");
    t.bus_device(panel, "dp_aux");
    t.class_device(named_as_fn, "misc");
    t.file(named_as_fn + "/class", "0x030000\n");
    t.file(named_as_fn + "/vendor", "0x1234\n");
    t.file(named_as_fn + "/device", "0x1111\n");
    t.device(named_as_fn + "/plain");  // a uevent file, no subsystem link
    t.pci(below_it, 0x020000, 0x8086, 0x10d3);
    t.device("devices/platform");
    t.bus_device("devices/platform/sdhci.0", "platform");
    t.class_device("devices/platform/sdhci.0/mmc_host/mmc0", "mmc_host");
    t.device("devices/platform/sdhci.0/mmc_host/mmc0/plain");
    t.bus_device(mmc, "mmc");
    t.class_device(mmc + "/block/mmcblk0", "block");
    t.bus_device("devices/platform/sdhci.0/mmc_host/mmc0/plain/deeper", "mmc");
  };
  const std::vector<std::string> nodes = {
      "/devices",
      "/devices/pci0000:00",
      "/" + fn,
      "/" + i2c,
      "/" + aux,
      "/" + panel,
      "/" + below_it,
      "/devices/platform",
      "/devices/platform/sdhci.0",
      "/" + mmc,
      "/devices/platform/sdhci.0/mmc_host/mmc0/plain/deeper",
  };
  for (bool indexes : {true, false}) {
    SCOPED_TRACE(indexes ? "from the indexes" : "by the full walk");
    sysfs_tree t;
    make(t);
    if (!indexes)
      for (const char* d : {"bus", "class"}) fs::remove_all(t.root() + "/" + d);
    Snapshot s(t);
    ASSERT_NE(s.root, nullptr);
    EXPECT_EQ(s.order, nodes);
    EXPECT_EQ(tarnel_parent_node(s["/" + i2c]), s["/" + fn]);
    EXPECT_STREQ(tarnel_node_name(s["/" + i2c]), "i2c-5");
    EXPECT_EQ(tarnel_parent_node(s["/" + aux]), s["/" + fn]);
    EXPECT_EQ(tarnel_parent_node(s["/" + panel]), s["/" + aux]);
    EXPECT_EQ(tarnel_parent_node(s["/" + below_it]), s["/devices/pci0000:00"]);
    EXPECT_STREQ(tarnel_node_name(s["/" + below_it]), "pci8086,10d3");
    EXPECT_EQ(tarnel_parent_node(s["/" + mmc]), s["/devices/platform/sdhci.0"]);
    EXPECT_EQ(tarnel_parent_node(s["/devices/platform/sdhci.0/mmc_host/mmc0/plain/deeper"]),
              s["/devices/platform/sdhci.0"]);
  }
  sysfs_tree a, b;
  make(a);
  make(b);
  for (const char* d : {"bus", "class"}) fs::remove_all(b.root() + "/" + d);
  EXPECT_EQ(dump(a), dump(b));
}

// A chain of device folders "d", depth deep, below the folder path.
std::string chain(sysfs_tree& t, std::string path, int depth) {
  for (int i = 0; i < depth; ++i) t.device(path += "/d");
  return path;
}

// Deep down, where folders are opened from an open one some levels up, a
// link planted in the middle of the way is not followed either.
TEST(SysfsIndexes, DeepDownNoLinkIsFollowed) {
  sysfs_tree t;
  std::string deep = chain(t, "devices/x", 100);
  t.pci(deep + "/0000:00:02.0", 0x030000, 0x1234, 0x1111);
  std::string half = chain(t, "devices/x", 60);
  t.device("devices/y");
  std::string rest = chain(t, "devices/y", 20);
  t.pci(rest + "/0000:00:03.0", 0x030000, 0x1234, 0x1111);
  fs::remove(t.root() + "/bus/pci/devices/0000:00:03.0");
  t.link(half + "/l", t.root() + "/devices/y");
  // Its index link leads through l, lexically below devices/.
  std::string through = half + "/l" + rest.substr(strlen("devices/y")) + "/0000:00:03.0";
  t.link("bus/pci/devices/0000:00:03.0", "../../../" + through);
  Snapshot s(t);
  EXPECT_NE(s["/" + deep + "/0000:00:02.0"], nullptr);
  EXPECT_EQ(s["/" + through], nullptr);
  EXPECT_EQ(s.order.size(), 1 + 100 + 1u);  // the root, the chain, the function
}

// Many PCI functions, as a large machine has: the indexes (with their
// functions read ahead on a second thread, and the other indexes' links
// read by both threads, a part at a time) and the full walk give the same
// snapshot, but for the function whose folder went away after the bus
// listed it.
TEST(SysfsIndexes, ManyPciFunctionsAsTheFullWalkHasThem) {
  sysfs_tree t;
  t.device("devices/pci0000:00");
  for (int b = 1; b <= 4; ++b) {
    char bridge[64];
    snprintf(bridge, sizeof bridge, "devices/pci0000:00/0000:00:%02x.0", b);
    t.pci(bridge, 0x060400, 0x8086, 0x7110);
    t.bind(bridge, "pci", "pcieport");
    for (int f = 0; f < 60; ++f) {
      char fn[128];
      snprintf(fn, sizeof fn, "%s/0000:%02x:%02x.%d", bridge, b, f / 2, f % 2);
      unsigned cls = f % 10 == 0 ? 0x030000 : 0x020000;
      t.pci(fn, cls, 0x1af4, 0x1000 + static_cast<unsigned>(f));
      t.file(std::string(fn) + "/revision", "0x01\n");
      if (f % 3 == 0) t.bind(fn, "pci", f % 10 == 0 ? "bochs-drm" : "e1000e");
      if (f % 10 == 0)
        t.class_device(std::string(fn) + "/drm/card" + std::to_string(b * 100 + f), "drm");
      if (f % 20 == 0) {  // described by the firmware too
        std::string node = "firmware/devicetree/base/pcie/display@" + std::to_string(b * 100 + f);
        t.of_node(fn, node);
        t.file(node + "/vendor-id", std::string("\0\0\x12\x34", 4));
        t.file(node + "/device-id", std::string("\0\0\x11", 3) + char(f));
        t.file(node + "/video-adapter-type", std::string("svga\0", 5));
      }
    }
  }
  // Enough devices on other buses for many parts.
  for (const char* on : {"tty", "mem", "misc"})
    for (int k = 0; k < 700; ++k)
      t.bus_device(std::string("devices/virtual/") + on + "/" + on + std::to_string(k), on);
  // Listed by the bus, and gone since.
  t.link("bus/pci/devices/0000:02:1e.0", "../../../devices/pci0000:00/0000:00:02.0/0000:02:1e.0");
  std::string from_indexes = dump(t);
  fs::remove_all(t.root() + "/class");
  fs::remove_all(t.root() + "/bus");
  std::string walked = dump(t);
  EXPECT_EQ(from_indexes, walked);
  // Not the 24 cards of class drm.
  EXPECT_EQ(std::count(walked.begin(), walked.end(), '\n') -
                std::count(walked.begin(), walked.end(), '\t'),
            1 + 1 + 4 + 240 + 3 * 700);
  EXPECT_NE(walked.find("/devices/pci0000:00/0000:00:03.0/0000:03:0f.0 display bochs-drm -2"
                        " below /devices/pci0000:00/0000:00:03.0\n"),
            std::string::npos);
  EXPECT_NE(walked.find("/devices/pci0000:00/0000:00:03.0/0000:03:00.0 display bochs-drm -3"
                        " below /devices/pci0000:00/0000:00:03.0\n"),
            std::string::npos);
  // Every firmware node's ids, through the second thread's reads as
  // through the walk's.
  size_t prom_ids = 0;
  for (size_t at = 0; (at = from_indexes.find("\t(prom) device-id = ", at)) != std::string::npos;
       ++at)
    ++prom_ids;
  EXPECT_EQ(prom_ids, 4u * 3);
}

// More drivers than the second thread keeps the names of, on a machine too
// large for it to read the functions of all: whoever reads a function, it
// keeps its own driver.
TEST(SysfsIndexes, MoreDriversThanTheSecondThreadNames) {
  sysfs_tree t;
  constexpr int functions = 1200;
  for (int f = 0; f < functions; ++f) {
    char root[64], fn[128];
    snprintf(root, sizeof root, "devices/pci0000:%02x", f / 256);
    snprintf(fn, sizeof fn, "%s/0000:%02x:%02x.%d", root, f / 256, f / 8 % 32, f % 8);
    if (f % 256 == 0) t.device(root);
    t.pci(fn, 0x020000, 0x1af4, 0x1000);
    t.bind(fn, "pci", "net" + std::to_string(f));
  }
  std::string from_indexes = dump(t);
  fs::remove_all(t.root() + "/bus");
  std::string walked = dump(t);
  EXPECT_EQ(from_indexes, walked);
  for (int f = 0; f < functions; ++f)
    EXPECT_NE(from_indexes.find(" net" + std::to_string(f) + " "), std::string::npos) << f;
}

}  // namespace

// Paths are compared within their lengths: the entries' paths need no
// terminator, and a comparison of eight bytes at a time reads none past
// either (each path here in a heap block of its own length, which the
// sanitizer build watches), at every length around a multiple of eight.
TEST(PathOrder, NoByteBeyondEitherPath) {
  for (size_t len = 1; len <= 40; ++len) {
    std::string text(len, 'a');
    for (size_t i = 0; i < len; i += 3) text[i] = '/';
    auto copy = [&](const std::string& s) {
      auto p = std::make_unique<char[]>(s.size());
      memcpy(p.get(), s.data(), s.size());
      return p;
    };
    auto a = copy(text), b = copy(text);
    auto shorter = copy(text.substr(0, len - 1));
    entry ea{a.get(), static_cast<uint32_t>(len), false, false};
    entry eb{b.get(), static_cast<uint32_t>(len), false, false};
    entry es{shorter.get(), static_cast<uint32_t>(len - 1), false, false};
    EXPECT_FALSE(path_less(ea, eb)) << len;
    EXPECT_FALSE(path_less(eb, ea)) << len;
    EXPECT_TRUE(path_less(es, ea)) << len;
    EXPECT_FALSE(path_less(ea, es)) << len;
  }
}
