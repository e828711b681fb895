// What a mount hides or moves in /sys, through the real executable, each
// layout made in a mount namespace of its own over the bound tree: the whole
// report or a loud failure (nothing on standard output, the fixed message,
// status 255), with the mount table, and without /proc, where there is
// none.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/process.h"
#include "tests/sysfs/sysfs_tree.h"

namespace {

const std::string capture_dir = std::string(GLIMMET_DATA) + "/sysfs/basic/sys";
const char* const init_failed = "tarnel_init() failed\n";
const char* const prom_init_failed = "tarnel_prom_init failed\n";

enum class tree { capture, nvidia, device_tree, this_machine };
// whole: the report over the tree as it is; missed: status 0 and less
// than that, what only the mount table tells (docs/linux.md lists it).
enum class outcome { whole, failed, prom_failed, missed };

struct layout {
  const char* name;
  tree base;
  // Run in the namespace once the tree is on /sys: {fn} is the path of a
  // display function (on this machine, of any PCI function), {other} that
  // of another function, both below /sys; {noproc} where /proc is hidden,
  // else before it all.
  const char* script;
  outcome with_table;
  outcome without_proc;
};

void PrintTo(const layout& l, std::ostream* os) { *os << l.name; }

const std::string fn = "devices/pci0000:00/0000:00:02.0";

// A machine whose firmware describes its display: the (prom) line comes
// from the firmware node its of_node link leads to.
void device_tree(sysfs_tree& t) {
  t.device("devices/pci0000:00");
  t.pci(fn, 0x030000, 0x1234, 0x1111);
  t.pci_uevent(fn, 0x030000, 0x1234, 0x1111);
  t.pci("devices/pci0000:00/0000:00:04.0", 0x020000, 0x8086, 0x10d3);
  const std::string node = "firmware/devicetree/base/pci@0/display@2";
  t.of_node(fn, node);
  t.file(node + "/name", std::string("display\0", 8));
  t.file(node + "/video-adapter-type", std::string("svga\0", 5));
  t.file(node + "/vendor-id", std::string("\0\0\x12\x34", 4));
  t.file(node + "/device-id", std::string("\0\0\x11\x11", 4));
}

// A function of class 0200 bound to nvidia, a display by its driver.
void nvidia(sysfs_tree& t) {
  t.device("devices/pci0000:00");
  t.pci(fn, 0x020000, 0x10de, 0x1eb8);
  t.pci_uevent(fn, 0x020000, 0x10de, 0x1eb8, "nvidia");
  t.bind(fn, "pci", "nvidia");
  t.pci("devices/pci0000:00/0000:00:04.0", 0x020000, 0x8086, 0x10d3);
  t.pci_uevent("devices/pci0000:00/0000:00:04.0", 0x020000, 0x8086, 0x10d3);
}

// systemd-nspawn with a network of its own: a tmpfs on /sys with sysfs's
// folders bound in it, staged in $1 so that nothing the test runs from is
// hidden.
const char* const nspawn_private_network =
    "mount -t tmpfs tmpfs \"$1\" && mkdir \"$1/sys\" && "
    "for x in block bus class dev devices kernel; do [ ! -d /sys/$x ] || "
    "{ mkdir \"$1/sys/$x\" && mount --rbind /sys/$x \"$1/sys/$x\"; } || exit 1; done && "
    "mount --rbind \"$1/sys\" /sys";

const layout layouts[] = {
    // Stock settings.
    {"AsItIs", tree::capture, "true", outcome::whole, outcome::whole},
    {"PowercapMasked", tree::capture, "mount -t tmpfs -o ro tmpfs /sys/devices/virtual/powercap",
     outcome::whole, outcome::whole},
    {"CgroupMounted", tree::capture, "mount -t tmpfs tmpfs /sys/fs/cgroup", outcome::whole,
     outcome::whole},
    {"FirmwareMaskedOnAPc", tree::capture, "mount -t tmpfs -o ro tmpfs /sys/firmware",
     outcome::whole, outcome::whole},
    {"BusPciDevicesMasked", tree::capture, "mount -t tmpfs -o ro tmpfs /sys/bus/pci/devices",
     outcome::whole, outcome::whole},
    {"NspawnPrivateNetwork", tree::capture, nspawn_private_network, outcome::whole, outcome::whole},
    {"UnshareR", tree::capture, "exec unshare -rm sh -c '{noproc} exec \"$0\"' \"$0\"",
     outcome::whole, outcome::whole},
    {"AFolderBoundOverItself", tree::capture, "mount --bind /sys/{fn} /sys/{fn}", outcome::whole,
     outcome::whole},
    // Files masked, or another's bound over them.
    {"NullOverUevent", tree::capture, "mount --bind /dev/null /sys/{fn}/uevent", outcome::failed,
     outcome::failed},
    {"NullOverVendor", tree::device_tree, "mount --bind /dev/null /sys/{fn}/vendor",
     outcome::failed, outcome::whole},
    {"NullOverBridgeUevent", tree::capture,
     "mount --bind /dev/null /sys/devices/pci0000:00/0000:00:03.0/uevent", outcome::failed,
     outcome::failed},
    {"AnotherUeventOverUevent", tree::capture, "mount --bind /sys/{other}/uevent /sys/{fn}/uevent",
     outcome::failed, outcome::failed},
    // The uevent tells the class: the file is not read.
    {"AnotherClassOverClass", tree::capture, "mount --bind /sys/{other}/class /sys/{fn}/class",
     outcome::failed, outcome::whole},
    // Folders of the tree bound over others.
    {"FunctionOverFunction", tree::capture, "mount --bind /sys/{other} /sys/{fn}", outcome::failed,
     outcome::failed},
    {"DisplayOverAnotherFunction", tree::capture, "mount --bind /sys/{fn} /sys/{other}",
     outcome::failed, outcome::failed},
    // On a copy, whose uevent files need not name the function, a folder
    // of the copy with an empty uevent over a function is told only by
    // the mount table.
    {"PlatformOverDisplay", tree::capture, "mount --bind /sys/devices/platform /sys/{fn}",
     outcome::failed, outcome::missed},
    {"TmpfsOverDisplay", tree::capture, "mount -t tmpfs tmpfs /sys/{fn}", outcome::failed,
     outcome::failed},
    // A foreign index in bus pci's place.
    {"VirtioIndexOverPci", tree::capture,
     "mount --bind /sys/bus/virtio/devices /sys/bus/pci/devices", outcome::whole, outcome::whole},
    {"PlatformIndexOverPci", tree::capture,
     "mount --bind /sys/bus/platform/devices /sys/bus/pci/devices", outcome::whole, outcome::whole},
    // Driver folders. Bus pci's are not read: a function's driver is its
    // uevent's DRIVER= line, its own driver link where that does not tell.
    {"TmpfsOverPciDrivers", tree::nvidia, "mount -t tmpfs -o ro tmpfs /sys/bus/pci/drivers",
     outcome::whole, outcome::whole},
    // The full walk, with no index to read.
    {"FullWalkRootBusMasked", tree::capture,
     "mount -t tmpfs tmpfs /sys/bus && mount -t tmpfs tmpfs /sys/devices/pci0000:00",
     outcome::failed, outcome::failed},
    // The firmware's description of a display.
    {"DeviceTreeAsItIs", tree::device_tree, "true", outcome::whole, outcome::whole},
    {"DeviceTreeFirmwareMasked", tree::device_tree, "mount -t tmpfs -o ro tmpfs /sys/firmware",
     outcome::prom_failed, outcome::prom_failed},
    {"DeviceTreeNodeMasked", tree::device_tree,
     "mount -t tmpfs tmpfs /sys/firmware/devicetree/base/pci@0/display@2", outcome::prom_failed,
     outcome::prom_failed},
    {"DeviceTreeNullOverVendorId", tree::device_tree,
     "mount --bind /dev/null /sys/firmware/devicetree/base/pci@0/display@2/vendor-id",
     outcome::prom_failed, outcome::prom_failed},
    {"DeviceTreeNspawnPrivateNetwork", tree::device_tree, nspawn_private_network,
     outcome::prom_failed, outcome::prom_failed},
    // This machine's own sysfs.
    {"ThisMachinePowercapMasked", tree::this_machine,
     "[ ! -d /sys/devices/virtual/powercap ] || mount -t tmpfs -o ro tmpfs "
     "/sys/devices/virtual/powercap",
     outcome::whole, outcome::whole},
    {"ThisMachineFirmwareMasked", tree::this_machine,
     "[ ! -d /sys/firmware ] || mount -t tmpfs -o ro tmpfs /sys/firmware", outcome::whole,
     outcome::whole},
    {"ThisMachineBusPciDevicesMasked", tree::this_machine,
     "mount -t tmpfs -o ro tmpfs /sys/bus/pci/devices", outcome::whole, outcome::whole},
    // systemd-nspawn without a network of its own: a sysfs of its own on
    // /sys (here of a network namespace of its own, which a user namespace
    // needs to mount one).
    {"ThisMachineNspawn", tree::this_machine,
     "exec unshare -n sh -c 'mount -t sysfs -o ro sysfs /sys && {noproc} exec \"$0\"' \"$0\"",
     outcome::whole, outcome::whole},
    {"ThisMachineNspawnPrivateNetwork", tree::this_machine, nspawn_private_network, outcome::whole,
     outcome::whole},
    {"ThisMachineFunctionMasked", tree::this_machine, "mount -t tmpfs tmpfs /sys/{fn}",
     outcome::failed, outcome::failed},
    {"ThisMachineFunctionOverFunction", tree::this_machine, "mount --bind /sys/{other} /sys/{fn}",
     outcome::failed, outcome::failed},
    {"ThisMachineNullOverUevent", tree::this_machine, "mount --bind /dev/null /sys/{fn}/uevent",
     outcome::failed, outcome::failed},
    {"ThisMachinePlatformOverFunction", tree::this_machine,
     "mount --bind /sys/devices/platform /sys/{fn}", outcome::failed, outcome::failed},
};

std::string replaced(std::string s, const std::string& key, const std::string& value) {
  for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
  return s;
}

// The devices/ path of the PCI function a link of bus/pci/devices names.
std::string function_at(const std::string& sys, const std::string& name) {
  std::error_code ec;
  auto p = std::filesystem::canonical(sys + "/bus/pci/devices/" + name, ec);
  if (ec) return "";
  return std::filesystem::relative(p, std::filesystem::canonical(sys)).string();
}

// What hides the mount table: a tmpfs over /proc; under the sanitizers,
// whose runtimes read /proc, /dev/null over the shell's mountinfo alone (the
// shell becomes glimmet).
#if defined(GLIMMET_SANITIZE)
const char* const no_proc = "mount --bind /dev/null /proc/$$/mountinfo && ";
#else
const char* const no_proc = "mount -t tmpfs -o ro tmpfs /proc && ";
#endif

class Masks : public testing::TestWithParam<layout> {};

TEST_P(Masks, WholeReportOrLoudFailure) {
  const layout& l = GetParam();
  sysfs_tree t;
  std::string root = t.root(), a = fn, b = "devices/pci0000:00/0000:00:04.0";
  switch (l.base) {
    case tree::capture:
      ASSERT_EQ(run({"cp", "-a", capture_dir + "/.", t.root()}, base_env()).status, 0);
      t.dir("devices/virtual/powercap/intel-rapl");
      t.dir("fs/cgroup");
      t.dir("firmware");
      break;
    case tree::nvidia:
      nvidia(t);
      break;
    case tree::device_tree:
      device_tree(t);
      break;
    case tree::this_machine: {
      std::vector<std::string> names;
      for (const auto& e : std::filesystem::directory_iterator("/sys/bus/pci/devices"))
        names.push_back(e.path().filename());
      std::sort(names.begin(), names.end());
      if (names.size() < 2) GTEST_SKIP() << "fewer than two PCI functions here";
      root = "/sys";
      a = function_at(root, names[0]);
      b = function_at(root, names[1]);
      break;
    }
  }
  std::string stage = (std::filesystem::temp_directory_path() / "glimmet-masks-XXXXXX").string();
  ASSERT_NE(mkdtemp(stage.data()), nullptr);
  std::string script = replaced(replaced(l.script, "{fn}", a), "{other}", b);
  run_result plain = run_over_sysfs(GLIMMET, root, base_env());
  ASSERT_EQ(plain.status, 0) << plain.err;
  for (bool table : {true, false}) {
    SCOPED_TRACE(table ? "with the mount table" : "without /proc");
    std::string noproc = table ? "" : no_proc;
    std::string s = script.find("{noproc}") == std::string::npos
                        ? noproc + script
                        : replaced(script, "{noproc}", noproc);
    run_result r =
        run_over_sysfs({"sh", "-c", s + " && exec \"$0\"", GLIMMET, stage}, root, base_env());
    outcome want = table ? l.with_table : l.without_proc;
    switch (want) {
      case outcome::whole:
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, plain.out);
        break;
      case outcome::failed:
      case outcome::prom_failed:
        EXPECT_EQ(r.err, want == outcome::failed ? init_failed : prom_init_failed);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        break;
      case outcome::missed:
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out, plain.out);
        break;
    }
  }
  rmdir(stage.c_str());
}

INSTANTIATE_TEST_SUITE_P(Each, Masks, testing::ValuesIn(layouts),
                         [](const testing::TestParamInfo<layout>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
