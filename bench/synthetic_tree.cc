/*
 * Fills a sysfs_tree with a made-up machine and counts in one tree_counts what it makes. make_tree
 * lays down the root buses, the bridges with their functions, then the platform, system and
 * virtual devices, and hands the same tree and counters to each helper. Each device passes through
 * powered, the one place where devices goes up. The counters displays, disks and nets also number
 * the names, so that names stay apart across bridges. The wakeup sources must come last, since
 * their number depends on what is counted by then.
 */
#include "bench/synthetic_tree.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int functions_per_bridge = 39;  // 40 PCI functions a bridge, itself with them

// Pads with zeros to at least the given number of digits, in lower case: hex(26, 2) is "1a" and
// hex(1, 4) is "0001". A wider value is not cut.
std::string hex(unsigned v, int digits) {
  char buf[16];
  snprintf(buf, sizeof buf, "%0*x", digits, v);
  return buf;
}

// For a path without a slash, rfind gives npos, which wraps to 0 with the 1 added, so the whole
// path comes back.
std::string last_part(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The power folder that every device has, and the device counted.
void powered(sysfs_tree& t, tree_counts& c, const std::string& path) {
  t.dir(path + "/power");
  ++c.devices;
}

// For a device on no bus and in no class: it raises devices alone.
void add_device(sysfs_tree& t, tree_counts& c, const std::string& path) {
  t.device(path);
  powered(t, c, path);
}

// Also raises bus, which check_synthetic compares with the number of bus index links that the
// floor reads.
void add_bus_device(sysfs_tree& t, tree_counts& c, const std::string& path,
                    const std::string& bus) {
  t.bus_device(path, bus);
  powered(t, c, path);
  ++c.bus;
}

// Leaves bus alone, since class devices are not listed in a bus index.
void add_class_device(sysfs_tree& t, tree_counts& c, const std::string& path,
                      const std::string& cls) {
  t.class_device(path, cls);
  powered(t, c, path);
}

// cls is the 24-bit class code: base class, subclass and programming interface, a byte each. The
// function counts in devices, bus and pci at once, so a caller must not count it again.
void pci_function(sysfs_tree& t, tree_counts& c, const std::string& path, unsigned cls,
                  unsigned vendor, unsigned device, const char* driver) {
  t.pci(path, cls, vendor, device);
  t.bind(path, "pci", driver);
  t.pci_uevent(path, cls, vendor, device, driver);
  powered(t, c, path);
  ++c.bus;
  ++c.pci;
  t.file(path + "/revision", "0x01\n");
  t.file(path + "/subsystem_vendor", "0x1af4\n");
  t.file(path + "/subsystem_device", "0x1100\n");
  t.file(path + "/irq", "11\n");
  t.file(path + "/enable", "1\n");
  t.file(path + "/numa_node", "-1\n");
  t.file(path + "/resource", "0x0000000000000000 0x0000000000000000 0x0000000000000000\n");
  // The 64 bytes are the standard header of PCI configuration space, whose numbers are
  // little-endian: vendor 0x1af4 is stored as f4 1a.
  std::string config(64, '\0');
  config[0] = static_cast<char>(vendor), config[1] = static_cast<char>(vendor >> 8);
  config[2] = static_cast<char>(device), config[3] = static_cast<char>(device >> 8);
  // The class code starts at offset 9, lowest byte first: 0x010802 becomes 02 08 01.
  config[9] = static_cast<char>(cls), config[10] = static_cast<char>(cls >> 8),
  config[11] = static_cast<char>(cls >> 16);
  t.file(path + "/config", config);
}

// A disk is listed in block/ as well as in class/block; a partition only
// in class/block.
void block_device(sysfs_tree& t, tree_counts& c, const std::string& path, bool disk) {
  add_class_device(t, c, path, "block");
  // add_class_device has just counted this device, so c.devices differs at each call and no two
  // block devices share a number.
  t.file(path + "/dev", "259:" + std::to_string(c.devices) + "\n");
  t.dir(path + "/holders");
  if (!disk) return;
  t.dir(path + "/slaves");
  t.dir(path + "/queue");
  t.dir(path + "/mq/0");
  // The target is relative to block/, one level below the root of the tree, hence the single
  // "../".
  t.link("block/" + last_part(path), "../" + path);
}

// A class device with the number, major:minor, of the node that userland opens.
void node_device(sysfs_tree& t, tree_counts& c, const std::string& path, const char* cls,
                 const std::string& number) {
  add_class_device(t, c, path, cls);
  t.file(path + "/dev", number + "\n");
}

// A network interface has no node in /dev, so no dev file is written here, unlike in node_device.
void net_device(sysfs_tree& t, tree_counts& c, const std::string& path) {
  add_class_device(t, c, path, "net");
  t.dir(path + "/queues/rx-0");
  t.dir(path + "/queues/tx-0");
  t.dir(path + "/statistics");
}

void display(sysfs_tree& t, tree_counts& c, const std::string& path, unsigned id) {
  pci_function(t, c, path, 0x030000, 0x1af4, id, "bochs-drm");
  // The number is taken before the counter goes up: the first display gets card0 and fb0, and
  // displays ends as their count.
  std::string n = std::to_string(c.displays++);
  std::string card = path + "/drm/card" + n;
  node_device(t, c, card, "drm", "226:" + n);
  // The connector sits below its card, as in card0/card0-Virtual-1, and has no dev file.
  add_class_device(t, c, card + "/card" + n + "-Virtual-1", "drm");
  node_device(t, c, path + "/graphics/fb" + n, "graphics", "29:" + n);
}

// An NVMe controller, its namespace and a partition on it.
void storage(sysfs_tree& t, tree_counts& c, const std::string& path, unsigned id) {
  pci_function(t, c, path, 0x010802, 0x1af4, id, "nvme");
  std::string n = std::to_string(c.disks++);
  std::string ctrl = path + "/nvme/nvme" + n;
  node_device(t, c, ctrl, "nvme", "240:" + n);
  // For the first controller the disk is nvme0n1 and its partition nvme0n1p1, nested in that order
  // below nvme0.
  std::string disk = ctrl + "/nvme" + n + "n1";
  block_device(t, c, disk, true);
  block_device(t, c, disk + "/nvme" + n + "n1p1", false);
}

void nic(sysfs_tree& t, tree_counts& c, const std::string& path, unsigned id) {
  pci_function(t, c, path, 0x020000, 0x1af4, id, "virtio-pci");
  net_device(t, c, path + "/net/eth" + std::to_string(c.nets++));
}

// A PCIe root port below the root bus of its domain, its port service, its
// secondary bus, and the functions on that bus.
void pci_bridge(sysfs_tree& t, tree_counts& c, unsigned domain, unsigned slot) {
  // The secondary bus takes the number of the bridge's slot: domain 2, slot 25 gives the bridge
  // 0002:00:19.0 and the bus 0002:19. Slots must therefore start at 1, because bus 00 is the root
  // bus.
  std::string bus = hex(domain, 4) + ":" + hex(slot, 2);
  std::string addr = hex(domain, 4) + ":00:" + hex(slot, 2) + ".0";
  std::string bridge = "devices/pci" + hex(domain, 4) + ":00/" + addr;
  pci_function(t, c, bridge, 0x060400, 0x8086, 0x7110, "pcieport");
  t.file(bridge + "/max_link_speed", "8.0 GT/s PCIe\n");
  add_class_device(t, c, bridge + "/pci_bus/" + bus, "pci_bus");
  std::string port = bridge + "/" + addr + ":pcie001";
  add_bus_device(t, c, port, "pci_express");
  t.bind(port, "pci_express", "pcie_pme");
  std::string below = bridge + "/" + bus + ":";
  for (int f = 0; f < functions_per_bridge; ++f) {
    char slot_func[16];
    // Two functions share a slot: f = 5 gives "02.1", and the last, f = 38, gives "13.0".
    snprintf(slot_func, sizeof slot_func, "%02x.%d", static_cast<unsigned>(f / 2), f % 2);
    std::string path = below + slot_func;
    unsigned id = 0x1000 + static_cast<unsigned>(f);
    // The test for 10 comes first, so 0 and 30, which 3 divides too, become displays. A bridge
    // gets 4 displays, 11 storage controllers and 24 network cards.
    if (f % 10 == 0)
      display(t, c, path, id);
    else if (f % 3 == 0)
      storage(t, c, path, id);
    else
      nic(t, c, path, id);
  }
}

}  // namespace

// With both scales at 1 this makes 250 bridges in 10 domains, so 10,000 PCI functions with the
// bridges counted. snapshot stays 0 here; the caller fills it in.
tree_counts make_tree(sysfs_tree& t, double pci_scale, double scale) {
  // However small the scale, at least one device of each kind is made.
  auto scaled = [scale](double n) { return std::max(1L, std::lround(n * scale)); };
  tree_counts c;
  // 25 bridges a domain, as bus numbers and slots allow.
  long bridges = std::max(1L, std::lround(250 * pci_scale));
  // Rounds up: 250 bridges need 10 domains, 251 need 11.
  long domains = (bridges + 24) / 25;
  for (long d = 0; d < domains; ++d) {
    std::string root = "devices/pci" + hex(static_cast<unsigned>(d), 4) + ":00";
    add_device(t, c, root);
    add_class_device(t, c, root + "/pci_bus/" + hex(static_cast<unsigned>(d), 4) + ":00",
                     "pci_bus");
  }
  // Deals the bridges out to the domains in turn. With 10 domains, k = 27 lands in domain 7 at
  // slot 3, and no slot goes above 25.
  for (long k = 0; k < bridges; ++k)
    pci_bridge(t, c, static_cast<unsigned>(k % domains), static_cast<unsigned>(k / domains + 1));

  const char* const platform_drivers[] = {"serial8250", "i8042", "rtc_cmos", "acpi-fan"};
  add_device(t, c, "devices/platform");
  for (long i = 0; i < scaled(2000); ++i) {
    std::string dev = "devices/platform/pdev." + std::to_string(i);
    add_bus_device(t, c, dev, "platform");
    if (i % 8 != 0) continue;
    // Every eighth device is bound, and the drivers take turns: i = 40 gives index 5 % 4 = 1, so
    // i8042.
    t.bind(dev, "platform", platform_drivers[i / 8 % 4]);
    add_class_device(t, c, dev + "/input/input" + std::to_string(i / 8), "input");
  }
  add_device(t, c, "devices/system/cpu");
  for (long i = 0; i < scaled(256); ++i) {
    std::string cpu = "devices/system/cpu/cpu" + std::to_string(i);
    add_bus_device(t, c, cpu, "cpu");
    t.bind(cpu, "cpu", "processor");
    for (int k = 0; k < 4; ++k) t.dir(cpu + "/cache/index" + std::to_string(k));
    t.dir(cpu + "/topology");
  }
  add_device(t, c, "devices/system/memory");
  for (long i = 0; i < scaled(2048); ++i)
    add_bus_device(t, c, "devices/system/memory/memory" + std::to_string(i), "memory");
  for (long i = 0; i < scaled(100); ++i)
    add_bus_device(t, c, "devices/virtual/workqueue/wq" + std::to_string(i), "workqueue");

  // One row for each kind of virtual device; count is the number at scale 1, before scaled is
  // applied.
  struct virtual_class {
    const char* cls;
    const char* name;
    double count;
    const char* major;  // of its dev file, if it has one
  };
  // The bdi name ends in a colon, so that the index completes a major:minor name such as 7:12.
  const virtual_class classes[] = {
      {"tty", "tty", 8000, "4"},      {"vc", "vcs", 2000, "7"},
      {"misc", "misc", 3000, "10"},   {"mem", "mem", 1000, "1"},
      {"block", "loop", 3000, "7"},   {"bdi", "7:", 3000, nullptr},
      {"net", "veth", 2000, nullptr}, {"thermal", "cooling_device", 2000, nullptr},
  };
  for (const virtual_class& k : classes) {
    for (long i = 0; i < scaled(k.count); ++i) {
      std::string dev = std::string("devices/virtual/") + k.cls + "/" + k.name + std::to_string(i);
      // The class decides first, since block and net devices need folders of their own; for the
      // others, major tells whether a dev file is written.
      if (strcmp(k.cls, "block") == 0) {
        block_device(t, c, dev, true);
      } else if (strcmp(k.cls, "net") == 0) {
        net_device(t, c, dev);
      } else if (k.major) {
        node_device(t, c, dev, k.cls, std::string(k.major) + ":" + std::to_string(i));
      } else {
        add_class_device(t, c, dev, k.cls);
      }
    }
  }
  // Wakeup sources make up the rest of the other devices.
  auto others = static_cast<size_t>(scaled(50000));
  // The class and port devices below PCI functions count as others; only the functions and the
  // root bus devices are taken off. With both scales at 1, 46,417 others exist by now, so 3,583
  // wakeup sources are added. If there are enough already, none is.
  for (long i = 0; c.devices - c.pci - static_cast<size_t>(domains) < others; ++i)
    add_class_device(t, c, "devices/virtual/wakeup/wakeup" + std::to_string(i), "wakeup");
  return c;
}
