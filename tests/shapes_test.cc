// The real glimmet over trees shaped as users' copies of sysfs are, and as
// real cards are, each against what lspci finds in the same tree; and under
// too few file descriptors, where a report is whole or there is none.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tests/lspci.h"
#include "tests/needs.h"
#include "tests/process.h"
#include "tests/sysfs/sysfs_tree.h"

namespace fs = std::filesystem;

namespace {

const std::string rc = "devices/pci0000:00";
const std::string vga = rc + "/0000:00:02.0";
const std::string nic = rc + "/0000:00:03.0";
const std::string port = rc + "/0000:00:1c.0";
const std::string card = port + "/0000:01:00.0";

// A small machine as the kernel shows it: a VGA on the root bus, a NIC, and
// a card behind a PCIe root port, with the classes their drivers make.
void machine(sysfs_tree& t) {
  t.device(rc);
  t.pci(vga, 0x030000, 0x1234, 0x1111);
  t.bind(vga, "pci", "bochs-drm");
  t.class_device(vga + "/drm/card0", "drm");
  t.pci(nic, 0x020000, 0x8086, 0x10d3);
  t.bind(nic, "pci", "e1000e");
  t.class_device(nic + "/net/eth0", "net");
  t.pci(port, 0x060400, 0x8086, 0xa110);
  t.file(port + "/max_link_speed", "8.0 GT/s PCIe\n");
  t.bind(port, "pci", "pcieport");
  t.pci(card, 0x030200, 0x10de, 0x1eb8);
  t.class_device(card + "/drm/card1", "drm");
  t.device("devices/platform");
  t.bus_device("devices/platform/serial8250", "platform");
  t.class_device("devices/virtual/net/lo", "net");
  t.link("class/dmi/id", "../../devices/virtual/dmi/id");
  t.device("devices/virtual/dmi/id");
}

// The functions of the tree, by bus pci's index.
std::vector<std::string> functions(const sysfs_tree& t) {
  std::vector<std::string> fns;
  for (auto& e : fs::directory_iterator(t.root() + "/bus/pci/devices"))
    fns.push_back(fs::relative(fs::canonical(e.path()), t.root()).string());
  return fns;
}

// What glimmet does over the tree: its whole output, status and errors.
std::string glimmet_over(const sysfs_tree& t) {
  run_result r = run_over_sysfs(GLIMMET, t.root(), base_env());
  return "status " + std::to_string(r.status) + "\n" + r.err + r.out;
}

TEST(TreeShapes, AsLspciFindsThem) {
  NEEDS(cannot_mount_over_sysfs());
  struct shape {
    const char* what;
    std::function<void(sysfs_tree&)> change;
  } shapes[] = {
      {"as the kernel has it", [](sysfs_tree&) {}},
      {"bus/ there, class/ not", [](sysfs_tree& t) { fs::remove_all(t.root() + "/class"); }},
      {"functions without uevent or subsystem",
       [](sysfs_tree& t) {
         for (auto& fn : functions(t)) {
           fs::remove(t.root() + "/" + fn + "/uevent");
           fs::remove(t.root() + "/" + fn + "/subsystem");
         }
       }},
      {"those, and no class/ either",
       [](sysfs_tree& t) {
         for (auto& fn : functions(t)) {
           fs::remove(t.root() + "/" + fn + "/uevent");
           fs::remove(t.root() + "/" + fn + "/subsystem");
         }
         fs::remove_all(t.root() + "/class");
       }},
      {"a root bus without uevent",
       [](sysfs_tree& t) { fs::remove(t.root() + "/" + rc + "/uevent"); }},
      {"a class of a folder",
       [](sysfs_tree& t) {
         fs::remove(t.root() + "/class/dmi/id");
         t.dir("class/dmi/id");
       }},
      {"a Turing-like card: display, audio, xHCI and UCSI functions",
       [](sysfs_tree& t) {
         std::string f = port + "/0000:01:00.";
         t.bind(f + "0", "pci", "nvidia");
         t.pci(f + "1", 0x040300, 0x10de, 0x10f8);
         t.bind(f + "1", "pci", "snd_hda_intel");
         t.pci(f + "2", 0x0c0330, 0x10de, 0x1ad8);
         t.bind(f + "2", "pci", "xhci_hcd");
         t.pci(f + "3", 0x0c8000, 0x10de, 0x1ad9);
         t.bind(f + "3", "pci", "nvidia-gpu");
       }},
      {"an NVSwitch",
       [](sysfs_tree& t) {
         t.pci(rc + "/0000:00:05.0", 0x068000, 0x10de, 0x1af1);
         t.bind(rc + "/0000:00:05.0", "pci", "nvidia-nvswitch");
       }},
      {"a class device named as a display function, a function below it",
       [](sysfs_tree& t) {
         std::string named = rc + "/0000:00:07.0";
         t.class_device(named, "misc");
         t.file(named + "/class", "0x030000\n");
         t.file(named + "/vendor", "0x1234\n");
         t.file(named + "/device", "0x1111\n");
         t.pci(named + "/0000:02:00.0", 0x030000, 0x10de, 0x1eb8);
       }},
      {"another class on nvidia",
       [](sysfs_tree& t) {
         t.pci(rc + "/0000:00:06.0", 0x0b4000, 0x10de, 0x2330);
         t.bind(rc + "/0000:00:06.0", "pci", "nvidia");
       }},
  };
  for (auto& s : shapes) {
    sysfs_tree t;
    machine(t);
    s.change(t);
    std::string want = lspci_blocks(t.root());
    EXPECT_NE(want, "") << s.what;
    EXPECT_EQ(glimmet_over(t), "status 0\n" + want) << s.what;
  }
}

// Which functions are display devices, one table for glimmet and for the
// rule of the tests that compare it with lspci (tests/display.awk, over
// lspci -n and -nn): base class 03, whatever the subclass, interface or
// driver, or bound to the driver nvidia, by its whole name.
TEST(TreeShapes, DisplayRule) {
  NEEDS(cannot_mount_over_sysfs());
  struct function {
    const char* driver;
    unsigned cls;
    bool shown;
  } table[] = {
      {"", 0x030000, true},         // VGA, no driver
      {"i915", 0x030001, true},     // 8514-compatible
      {"", 0x030100, true},         // XGA
      {"nouveau", 0x030200, true},  // 3D controller
      {"simple-framebuffer", 0x038000, true},
      {"nvidia", 0x030200, true},
      {"nvidia", 0x0b4000, true},  // a co-processor on NVIDIA's display driver
      {"nvidia-nvswitch", 0x068000, false},
      {"nvidia-gpu", 0x0c8000, false},  // a card's USB-C controller
      {"nvidiafb", 0x020000, false},
      {"NVIDIA", 0x040300, false},
      {"snd_hda_intel", 0x040300, false},  // a card's audio
      {"", 0x000300, false},               // subclass 03 of base class 00
      {"", 0x300000, false},
      {"xhci_hcd", 0x0c0330, false},
  };
  sysfs_tree t;
  t.device(rc);
  std::string blocks, listed;
  for (unsigned i = 0; i < std::size(table); ++i) {
    const function& f = table[i];
    char addr[32];
    snprintf(addr, sizeof addr, "0000:00:%02x.0", i + 1);
    t.pci(rc + "/" + addr, f.cls, 0x10de, 0x1000 + i);
    if (*f.driver) t.bind(rc + "/" + addr, "pci", f.driver);
    if (!f.shown) continue;
    char text[256];
    snprintf(
        text, sizeof text,
        "Video device config - phys path: /%s/%s\n\tpci bus/device/function: 0x00/0x%.2x/0x00\n"
        "\tdevice config vendor-id/device-id: 0x10de/0x%.4x\n",
        rc.c_str(), addr, i + 1, 0x1000 + i);
    blocks += text;
    snprintf(text, sizeof text, "%s 10de:%.4x\n", addr, 0x1000 + i);
    listed += text;
  }
  EXPECT_EQ(glimmet_over(t), "status 0\n" + blocks);
  for (const char* numbers : {"-n", "-nn"}) {
    run_result l = run({"lspci", "-D", numbers, "-k", "-A", "linux-sysfs", "-O",
                        "sysfs.path=" + t.root() + "/bus/pci"},
                       base_env());
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(display_functions(l.out), listed) << "lspci " << numbers << ":\n" << l.out;
  }
}

// Where no device folder is there at all, whatever bus pci's index holds,
// there is nothing to report from: a failure, not an empty report.
TEST(TreeShapes, NoDevicesFolderFails) {
  NEEDS(cannot_mount_over_sysfs());
  sysfs_tree t;
  machine(t);
  for (auto& fn : functions(t)) {
    std::string name = fs::path(fn).filename().string();
    fs::remove(t.root() + "/bus/pci/devices/" + name);
    fs::copy(t.root() + "/" + fn, t.root() + "/bus/pci/devices/" + name,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  fs::remove_all(t.root() + "/devices");
  EXPECT_NE(lspci_blocks(t.root()), "");
  EXPECT_EQ(glimmet_over(t), "status 255\ntarnel_init() failed\n");
}

// Where bus pci lists functions and none of them is there (a copy of its
// index without the devices), the run fails rather than report a machine
// without them.
TEST(TreeShapes, ListedFunctionsNoneThereFails) {
  NEEDS(cannot_mount_over_sysfs());
  sysfs_tree t;
  t.link("bus/pci/devices/0000:00:02.0", "../../../devices/pci0000:00/0000:00:02.0");
  t.device("devices/platform");
  t.bus_device("devices/platform/serial8250", "platform");
  EXPECT_EQ(glimmet_over(t), "status 255\ntarnel_init() failed\n");
}

// Too few file descriptors, over the bundled capture of a kernel's sysfs
// and over trees small and large: every run gives the whole report, or
// fails with its message and nothing on standard output.
TEST(TreeShapes, FewFileDescriptorsWholeOrNothing) {
#ifdef GLIMMET_SANITIZE
  GTEST_SKIP() << "UBSan checks virtual calls through a pipe of its own, which these limits "
                  "leave it no descriptor for";
#endif
  NEEDS(cannot_mount_over_sysfs());
  sysfs_tree small;
  machine(small);
  // Enough PCI functions for the second thread.
  sysfs_tree large;
  large.device(rc);
  for (int b = 1; b <= 4; ++b) {
    std::string bridge = rc + "/0000:00:0" + std::to_string(b) + ".0";
    large.pci(bridge, 0x060400, 0x8086, 0xa110);
    for (int d = 0; d < 32; ++d) {
      char fn[64];
      snprintf(fn, sizeof fn, "/0000:%02x:%02x.0", b, d);
      large.pci(bridge + fn, d % 8 ? 0x020000 : 0x030000, 0x1af4, 0x1000 + d);
      large.bind(bridge + fn, "pci", d % 8 ? "e1000e" : "bochs-drm");
    }
  }
  for (const std::string& root :
       {std::string(GLIMMET_DATA) + "/sysfs/basic/sys", small.root(), large.root()}) {
    run_result all = run_over_sysfs(GLIMMET, root, base_env());
    std::string whole = "status " + std::to_string(all.status) + "\n" + all.err + all.out;
    ASSERT_EQ(whole, "status 0\n" + lspci_blocks(root));
    for (int n = 4; n <= 16; ++n) {
      run_result r = run_over_sysfs(
          std::vector<std::string>{"sh", "-c", "ulimit -n " + std::to_string(n) + " && exec \"$0\"",
                                   GLIMMET},
          root, base_env());
      std::string got = "status " + std::to_string(r.status) + "\n" + r.err + r.out;
      if (got == whole) continue;
      EXPECT_EQ(got, "status 255\ntarnel_init() failed\n") << "ulimit -n " << n;
    }
  }
}

}  // namespace
