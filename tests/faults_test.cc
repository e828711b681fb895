// Trees on which a careless reading would print part of the machine and
// exit 0, through the real executable: each gives its whole report, or
// fails loudly with nothing on standard output.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/needs.h"
#include "tests/process.h"
#include "tests/sysfs/sysfs_tree.h"

namespace {

const std::string capture = std::string(GLIMMET_DATA) + "/sysfs/basic/sys";
const std::string fn = "devices/pci0000:00/0000:00:02.0";

// The bundled capture's two blocks.
const std::string both = read_file(std::string(GLIMMET_DATA) + "/sysfs/basic/expected-display.txt");
const char* const display =
    "Video device config - phys path: /devices/pci0000:00/0000:00:02.0\n"
    "\tpci bus/device/function: 0x00/0x02/0x00\n"
    "\tdevice config vendor-id/device-id: 0x1234/0x1111\n";
const char* const failed = "tarnel_init() failed\n";
const char* const prom_failed = "tarnel_prom_init failed\n";
const std::string bridge = "devices/pci0000:00/0000:00:03.0";

// Not ours to read once the capabilities are gone: another user's folder
// at 0700 where the suite runs as root, else one at 0.
void not_ours(const std::string& path) {
  if (geteuid() == 0) {
    ASSERT_EQ(chown(path.c_str(), 1000, 1000), 0);
    ASSERT_EQ(chmod(path.c_str(), 0700), 0);
  } else {
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
  }
}

// A display function on root bus 0 and the folders above it, whose uevent
// is given.
void function_with_uevent(sysfs_tree& t, const std::string& uevent) {
  t.device("devices/pci0000:00");
  t.pci(fn, 0x030000, 0x1234, 0x1111);
  t.file(fn + "/uevent", uevent);
}

struct fault_case {
  const char* name;
  bool from_capture;  // a copy of the bundled capture, else an empty tree
  std::function<void(sysfs_tree&)> make;
  std::string out;  // the whole report
  std::string err;  // empty, or the one line of a failure (status 255)
  // A folder below /sys that an empty tmpfs is mounted over, as a container
  // masks one, where not empty.
  std::string masked{};
};

void PrintTo(const fault_case& c, std::ostream* os) { *os << c.name; }

class Faults : public testing::TestWithParam<fault_case> {};

// With openat2, and on a kernel without it, where folders are opened a part
// at a time.
TEST_P(Faults, WholeReportOrLoudFailure) {
  NEEDS(cannot_mount_over_sysfs());
  const fault_case& c = GetParam();
  sysfs_tree t;
  if (c.from_capture) {
    ASSERT_EQ(run({"cp", "-a", capture + "/.", t.root()}, base_env()).status, 0);
  }
  c.make(t);
  for (bool openat2 : {true, false}) {
    std::vector<std::string> command{GLIMMET};
    if (!openat2) command.insert(command.begin(), WITHOUT_OPENAT2);
    if (!c.masked.empty())
      command =
          std::vector<std::string>{
              "sh", "-c", "mount -t tmpfs -o mode=0755 none \"/sys/$0\" && exec \"$@\"", c.masked} +
          command;
    run_result r = run_over_sysfs(command, t.root(), base_env());
    const char* how = openat2 ? "with openat2" : "without openat2";
    EXPECT_EQ(r.out, c.out) << how;
    EXPECT_EQ(r.err, c.err) << how;
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 255) << how;
  }
}

const fault_case cases[] = {
    {"Capture", true, [](sysfs_tree&) {}, both, ""},
    {"FunctionFolderNotOurs", true, [](sysfs_tree& t) { not_ours(t.root() + "/" + fn); }, "",
     failed},
    {"BusPciIndexNotOurs", true,
     [](sysfs_tree& t) { ASSERT_EQ(chmod((t.root() + "/bus/pci/devices").c_str(), 0), 0); }, "",
     failed},
    {"UeventNotOurs", true,
     [](sysfs_tree& t) { ASSERT_EQ(chmod((t.root() + "/" + fn + "/uevent").c_str(), 0), 0); }, "",
     failed},
    // No kernel has no devices.
    {"EmptyDevicesAndNoIndexes", false,
     [](sysfs_tree& t) {
       t.dir("devices");
       rmdir((t.root() + "/bus").c_str());
       rmdir((t.root() + "/class").c_str());
     },
     "", failed},
    {"EmptyDevicesAndEmptyIndexes", false,
     [](sysfs_tree& t) {
       t.dir("devices");
       t.dir("bus/pci/devices");
     },
     "", failed},
    // An index with nothing in it tells nothing of the layout: the walk
    // of every folder finds the function.
    {"EmptyBusIndexLeavesTheFullWalk", false,
     [](sysfs_tree& t) {
       t.device("devices/pci0000:00");
       t.pci(fn, 0x030000, 0x1234, 0x1111);
       t.dir("bus/pci/devices");
       ASSERT_EQ(unlink((t.root() + "/bus/pci/devices/0000:00:02.0").c_str()), 0);
     },
     display, ""},
    // A key with no value is no value: the attribute file tells the class.
    {"EmptyPciClassIsNoClass", false,
     [](sysfs_tree& t) { function_with_uevent(t, "PCI_CLASS=\nPCI_ID=1234:1111\n"); }, display, ""},
    // An empty DRIVER= is no driver: the link tells, and NVIDIA's display
    // driver makes a function of any class a display.
    {"EmptyDriverIsNoDriver", false,
     [](sysfs_tree& t) {
       function_with_uevent(t, "DRIVER=\nPCI_CLASS=20000\nPCI_ID=1234:1111\n");
       t.file(fn + "/class", "0x020000\n");
       t.bind(fn, "pci", "nvidia");
     },
     display, ""},
    // Longer than a page, PCI_CLASS across the 4,096th byte: read whole.
    {"LongUeventReadWhole", false,
     [](sysfs_tree& t) {
       std::string head = "PCI_ID=1234:1111\nX=";
       std::string text = head + std::string(4083 - head.size(), 'x') + "\nPCI_CLASS=30000\n";
       function_with_uevent(t, text);
       t.file(fn + "/class", "0x020000\n");
     },
     display, ""},
    // Enough functions for a second thread to read them, which the
    // confinement lets start (where the test may run on two CPUs).
    {"ManyFunctionsReadOnTwoThreads", false,
     [](sysfs_tree& t) {
       t.device("devices/pci0000:00");
       t.pci(fn, 0x030000, 0x1234, 0x1111);
       for (int i = 0; i < 150; ++i) {
         char name[64];
         snprintf(name, sizeof name, "devices/pci0000:00/0000:00:1d.0/0000:02:%02x.%d", i / 8,
                  i % 8);
         t.pci(name, 0x020000, 0x8086, 0x10d3);
       }
     },
     display, ""},
    // A bridge is the bridge its devices are behind, listed or not: the
    // display behind it keeps its pci line. Its port services' links gone
    // too, so few devices are below it that it is opened for being a
    // bridge alone.
    {"BridgeWithoutItsIndexLink", true,
     [](sysfs_tree& t) {
       ASSERT_EQ(unlink((t.root() + "/bus/pci/devices/0000:00:03.0").c_str()), 0);
       for (const char* s : {"001", "002", "010"})
         ASSERT_EQ(unlink((t.root() + "/bus/pci_express/devices/0000:00:03.0:pcie" + s).c_str()),
                   0);
     },
     both, ""},
    {"BridgeWithoutItsIndexLinkOrUevent", true,
     [](sysfs_tree& t) {
       ASSERT_EQ(unlink((t.root() + "/bus/pci/devices/0000:00:03.0").c_str()), 0);
       ASSERT_EQ(unlink((t.root() + "/" + bridge + "/uevent").c_str()), 0);
     },
     both, ""},
    // Not listed and not linked to its subsystem: a bridge being added or
    // removed, with what is behind it.
    {"BridgeWithoutItsIndexLinkOrSubsystem", true,
     [](sysfs_tree& t) {
       ASSERT_EQ(unlink((t.root() + "/bus/pci/devices/0000:00:03.0").c_str()), 0);
       ASSERT_EQ(unlink((t.root() + "/" + bridge + "/subsystem").c_str()), 0);
     },
     display, ""},
    {"NoIndexesBridgeWithoutSubsystem", true,
     [](sysfs_tree& t) {
       std::filesystem::remove_all(t.root() + "/bus");
       ASSERT_EQ(unlink((t.root() + "/" + bridge + "/subsystem").c_str()), 0);
     },
     display, ""},
    // Bus pci's index empty, or masked, beside the other indexes: the walk
    // of every folder, as with all of bus/ masked.
    {"EmptyBusPciIndexBesideOthers", true,
     [](sysfs_tree& t) {
       std::filesystem::remove_all(t.root() + "/bus/pci/devices");
       t.dir("bus/pci/devices");
     },
     both, ""},
    {"BusPciIndexMasked", true, [](sysfs_tree&) {}, both, "", "bus/pci/devices"},
    {"BusMasked", true, [](sysfs_tree&) {}, both, "", "bus"},
    // Another filesystem over part of the devices hides what is there.
    {"FunctionFolderMasked", true, [](sysfs_tree&) {}, "", failed, fn},
    {"BridgeFolderMasked", true, [](sysfs_tree&) {}, "", failed, bridge},
    {"FunctionFolderMaskedNoIndexes", true,
     [](sysfs_tree& t) { std::filesystem::remove_all(t.root() + "/bus"); }, "", failed, fn},
    {"PlatformDevicesMasked", true, [](sysfs_tree&) {}, "", failed, "devices/platform"},
    // A copy of sysfs with a file where a folder was: what is below it is
    // not there.
    {"AFileWhereAFolderWas", true,
     [](sysfs_tree& t) {
       std::filesystem::remove_all(t.root() + "/devices/platform/i8042");
       t.file("devices/platform/i8042", "");
     },
     both, ""},
    // A folder where the uevent file was: the attribute files tell.
    {"AFolderWhereTheUeventWas", false,
     [](sysfs_tree& t) {
       t.device("devices/pci0000:00");
       t.pci(fn, 0x030000, 0x1234, 0x1111);
       std::filesystem::remove(t.root() + "/" + fn + "/uevent");
       t.dir(fn + "/uevent");
     },
     display, ""},
    // Only the attribute files of a function below a root bus, no index, no
    // uevent, no subsystem link: nothing there is a device.
    {"OnlyAttributeFiles", false,
     [](sysfs_tree& t) {
       std::filesystem::remove_all(t.root() + "/bus");
       std::filesystem::remove_all(t.root() + "/class");
       t.file(fn + "/class", "0x030000\n");
       t.file(fn + "/vendor", "0x1234\n");
       t.file(fn + "/device", "0x1111\n");
     },
     "", failed},
    // A /sys/firmware that is not ours to read, where no device leads into
    // it (a PC), changes nothing; where one does, its properties fail.
    {"FirmwareNotOursNoDeviceLinked", true,
     [](sysfs_tree& t) {
       t.dir("firmware/devicetree/base");
       not_ours(t.root() + "/firmware");
     },
     both, ""},
    {"FirmwareNotOursADeviceLinked", false,
     [](sysfs_tree& t) {
       t.device("devices/pci0000:00");
       t.pci(fn, 0x030000, 0x1234, 0x1111);
       t.of_node(fn, "firmware/devicetree/base/pci/display@2");
       t.file("firmware/devicetree/base/pci/display@2/vendor-id", std::string("\0\0\x12\x34", 4));
       not_ours(t.root() + "/firmware");
     },
     "", prom_failed},
};

INSTANTIATE_TEST_SUITE_P(Each, Faults, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<fault_case>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
