// Odd, huge and deep trees, through the real executables: each must give
// its expected report and exit 0, with no crash and nothing else printed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "tests/needs.h"
#include "tests/process.h"
#include "tests/sysfs/sysfs_tree.h"

namespace {

// A tree file written to a temporary folder for one test.
class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    char tmpl[] = "/tmp/glimmet-tree-XXXXXX";
    int fd = mkstemp(tmpl);
    path = tmpl;
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    fchmod(fd, 0644);
    close(fd);
  }
  ~TempFile() { unlink(path.c_str()); }
  std::string path;
};

run_result fixture(const std::string& tree) {
  return run(as_root() + std::vector<std::string>{GLIMMET_FIXTURE},
             base_env() + std::vector<std::string>{"GLIMMET_TREE=" + tree});
}

const char* const ids = R"({"name":"vendor-id","ints":[4660]},{"name":"device-id","ints":[4369]})";

// No part of taking or walking the snapshot may recurse once per level.
TEST(HugeTreeFile, ChainOf200000Nodes) {
  NEEDS(cannot_act_as_root());
  constexpr int depth = 200000;
  std::string text = R"({"root":)";
  text.reserve(size_t{depth} * 20);
  for (int i = 0; i < depth; ++i) text += R"({"name":"n","children":[)";
  text += R"({"name":"pci","props":[{"name":"device_type","strings":["pci"]}],"children":[)";
  text += std::string(R"({"name":"display","path":"/deep","props":[)") + ids +
          R"(,{"name":"reg","ints":[6144]}]})";
  text += "]}";
  for (int i = 0; i < depth; ++i) text += "]}";
  text += "}";
  TempFile tree(text);
  run_result r = fixture(tree.path);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Video device config - phys path: /deep\n"
            "\tpci bus/device/function: 0x00/0x03/0x00\n"
            "\tdevice config vendor-id/device-id: 0x1234/0x1111\n");
}

TEST(HugeTreeFile, MillionNodesInLittleMemory) {
  NEEDS(cannot_act_as_root());
  constexpr int branches = 1000, leaves = 999;  // with the root, 1,000,001 nodes
  std::string text = R"({"root":{"name":"root","children":[)";
  std::string want;
  for (int b = 0; b < branches; ++b) {
    text += b ? "," : "";
    text += R"({"name":"b","children":[)";
    for (int l = 0; l < leaves; ++l) {
      text += l ? "," : "";
      if (b % 100 == 0 && l == 500) {
        std::string path = "/" + std::to_string(b) + "/" + std::to_string(l);
        text += R"({"name":"display","path":")" + path + R"(","props":[)" + ids + "]}";
        want += "Video device config - phys path: " + path +
                "\n\tdevice config vendor-id/device-id: 0x1234/0x1111\n";
      } else {
        text += R"({"name":"l"})";
      }
    }
    text += "]}";
  }
  text += "]}}";
  TempFile tree(text);
  text = std::string();
  run_result r = fixture(tree.path);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, want);
#ifndef GLIMMET_SANITIZE
  double per_node = static_cast<double>(r.max_rss_kib) * 1024 / (1 + branches * (1 + leaves));
  EXPECT_LT(per_node, 512) << "peak memory per node, file and all, in bytes";
  RecordProperty("peak_bytes_per_node", std::to_string(per_node));
#endif
}

// Makes a chain of device folders "d" below dirfd, depth of them deep,
// folder by folder: the whole path is longer than any path may be. Gives
// the deepest folder, open.
int device_chain(int dirfd, int depth) {
  int fd = dup(dirfd);
  for (int i = 0; i < depth; ++i) {
    mkdirat(fd, "d", 0755);
    int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
    close(openat(fd, "uevent", O_WRONLY | O_CREAT, 0644));
  }
  return fd;
}

void write_at(int dirfd, const char* name, const std::string& text) {
  int fd = openat(dirfd, name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
}

// Deeper than a path can name: glimmet goes as deep as paths allow and
// passes over the rest, with its own walk rather than the call stack.
TEST(HostileSysfs, NestedAsDeepAsPathsAllow) {
  NEEDS(cannot_mount_over_sysfs());
  sysfs_tree t;
  t.device("devices/x");
  t.device("devices/y");
  int devices = open((t.root() + "/devices").c_str(), O_RDONLY | O_DIRECTORY);
  // cppcheck-suppress resourceLeak ; nothing to close when it fails
  ASSERT_GE(devices, 0);
  // "devices" and 2,000 "/d": 4,007 bytes, then a display within the limit.
  int x = openat(devices, "x", O_RDONLY | O_DIRECTORY);
  int bottom = device_chain(x, 2000);
  close(x);
  mkdirat(bottom, "pci0000:00", 0755);
  int bus = openat(bottom, "pci0000:00", O_RDONLY | O_DIRECTORY);
  write_at(bus, "uevent", "");
  mkdirat(bus, "0000:00:02.0", 0755);
  int fn = openat(bus, "0000:00:02.0", O_RDONLY | O_DIRECTORY);
  write_at(fn, "uevent", "");
  write_at(fn, "class", "0x030000\n");
  write_at(fn, "vendor", "0x1234\n");
  write_at(fn, "device", "0x1111\n");
  ASSERT_EQ(symlinkat("../../bus/pci", fn, "subsystem"), 0);
  close(fn);
  close(bus);
  close(bottom);
  // And a chain that goes on past what any path can name.
  int y = openat(devices, "y", O_RDONLY | O_DIRECTORY);
  close(device_chain(y, 3000));
  close(y);
  close(devices);

  std::string path = "/devices/x";
  for (int i = 0; i < 2000; ++i) path += "/d";
  path += "/pci0000:00/0000:00:02.0";
  // The bus lists it, and nothing on the way down to it.
  t.link("bus/pci/devices/0000:00:02.0", "../../.." + path);
  run_result r = run_over_sysfs(GLIMMET, t.root(), base_env());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Video device config - phys path: " + path +
                       "\n\tpci bus/device/function: 0x00/0x02/0x00"
                       "\n\tdevice config vendor-id/device-id: 0x1234/0x1111\n");
}

TEST(HostileSysfs, OddFilesLinksAndNames) {
  NEEDS(cannot_mount_over_sysfs());
  sysfs_tree t;
  const std::string bus = "devices/pci0000:00";
  t.device(bus);
  // Links that loop, dangle, or lead back up: never followed.
  std::string a = bus + "/0000:00:02.0";
  t.pci(a, 0x030000, 0x1234, 0x1111);
  t.link(a + "/driver", "../../../bus/pci/drivers/gone");
  t.link(a + "/loop", "loop");
  t.link(a + "/up", "..");
  t.link(a + "/ping", "pong");
  t.link(a + "/pong", "ping");
  t.link(bus + "/0000:00:09.0", "0000:00:02.0");
  // Attributes without a newline, empty, junk or huge.
  std::string b = bus + "/0000:00:03.0";
  t.pci(b, 0x030000, 0x10de, 0x1eb8);
  t.file(b + "/class", "0x030000");
  t.file(b + "/revision", std::string(1 << 20, 'f'));
  t.file(b + "/subsystem_vendor", "");
  t.file(b + "/subsystem_device", "0xZZ\n");
  std::string c = bus + "/0000:00:04.0";  // no usable vendor: not reported
  t.pci(c, 0x030000, 0x1234, 0x1111);
  t.file(c + "/vendor", "12 34\n");
  std::string d = bus + "/0000:00:05.0";  // a class that is no number: no display
  t.pci(d, 0x030000, 0x1af4, 0x1050);
  t.file(d + "/class", std::string("0x03\0"
                                   "0000\n",
                                   10));
  std::string e = bus + "/0000:00:06.0";  // a huge class: no display either
  t.pci(e, 0x030000, 0x1af4, 0x1050);
  t.file(e + "/class", "0x030000" + std::string(1 << 20, ' '));
  std::string f = bus + "/0000:00:07.0";  // a FIFO where an attribute should be
  t.pci(f, 0x030000, 0x1af4, 0x1050);
  unlink((t.root() + "/" + f + "/vendor").c_str());
  mkfifo((t.root() + "/" + f + "/vendor").c_str(), 0644);
  // Names are bytes, printed as they are, with no format in them.
  std::string odd = "devices/sp ace %s%n%x \xff\xfe";
  t.device(odd);
  t.device(odd + "/pci0000:01");
  t.pci(odd + "/pci0000:01/0000:01:00.0", 0x030000, 0x1af4, 0x1050);
  // Firmware-defined displays: one whole, one whose type is no string list.
  std::string fw = "firmware/devicetree/base/";
  t.bus_device("devices/platform/display-ctrl", "platform");
  t.of_node("devices/platform/display-ctrl", fw + "display@0");
  t.file(fw + "display@0/video-adapter-type", std::string("svga\0", 5));
  t.file(fw + "display@0/vendor-id", std::string("\0\0\x10\xde", 4));
  t.file(fw + "display@0/device-id", std::string("\0\0\x2a\0", 4));
  t.file(fw + "display@0/reg", std::string("\0\0\x10", 3));
  t.bus_device("devices/platform/display-unterminated", "platform");
  t.of_node("devices/platform/display-unterminated", fw + "display@1");
  t.file(fw + "display@1/video-adapter-type", "svga");
  t.file(fw + "display@1/vendor-id", std::string("\0\0\x10\xde", 4));
  t.file(fw + "display@1/device-id", std::string("\0\0\x2a\0", 4));
  t.bus_device("devices/platform/display-odd-ids", "platform");
  t.of_node("devices/platform/display-odd-ids", fw + "display@2");
  t.file(fw + "display@2/video-adapter-type", std::string("svga\0", 5));
  t.file(fw + "display@2/vendor-id", std::string("\0\0\x10\xde\0", 5));
  t.file(fw + "display@2/device-id", std::string("\0\0\x2a\0", 4));

  run_result r = run_over_sysfs(GLIMMET, t.root(), base_env());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(
      r.out,
      "Video device config - phys path: /devices/pci0000:00/0000:00:02.0\n"
      "\tpci bus/device/function: 0x00/0x02/0x00\n"
      "\tdevice config vendor-id/device-id: 0x1234/0x1111\n"
      "Video device config - phys path: /devices/pci0000:00/0000:00:03.0\n"
      "\tpci bus/device/function: 0x00/0x03/0x00\n"
      "\tdevice config vendor-id/device-id: 0x10de/0x1eb8\n"
      "Video device config - phys path: /devices/platform/display-ctrl\n"
      "\t(prom) config vendor-id/device-id: 0x10de/0x2a00\n"
      "Video device config - phys path: /devices/sp ace %s%n%x \xff\xfe/pci0000:01/0000:01:00.0\n"
      "\tpci bus/device/function: 0x01/0x00/0x00\n"
      "\tdevice config vendor-id/device-id: 0x1af4/0x1050\n");
}

// The block glimmet prints for a display function on root bus 0.
std::string block(const std::string& fn, unsigned vendor, unsigned device) {
  char text[256];
  snprintf(text, sizeof text,
           "Video device config - phys path: /devices/pci0000:00/%s\n"
           "\tpci bus/device/function: 0x00/0x%.2x/0x00\n"
           "\tdevice config vendor-id/device-id: 0x%.4x/0x%.4x\n",
           fn.c_str(), static_cast<unsigned>(std::stoul(fn.substr(8, 2), nullptr, 16)), vendor,
           device);
  return text;
}

// Devices come and go while glimmet runs: every run prints the devices that
// stay, all of them, and of those that come and go only whole blocks, each
// as it is when whole; nothing else, nothing twice, in path order.
TEST(HostileSysfs, DevicesVanishingWhileRead) {
  NEEDS(cannot_mount_over_sysfs());
  sysfs_tree t;
  const std::string bus = "devices/pci0000:00";
  t.device(bus);
  t.pci(bus + "/0000:00:02.0", 0x030000, 0x1234, 0x1111);
  t.pci(bus + "/0000:00:03.0", 0x030000, 0x10de, 0x2204);
  std::map<std::string, std::string> may;  // by path: the blocks that may show
  for (int k = 0; k < 8; ++k) {
    std::string fn = "0000:00:1" + std::to_string(k) + ".0";
    may[fn] = block(fn, 0x10de, 0x1000 + static_cast<unsigned>(k));
  }
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int i = 0; !stop; ++i) {
      int k = i % 8;
      std::string fn = bus + "/0000:00:1" + std::to_string(k) + ".0";
      t.pci(fn, 0x030000, 0x10de, 0x1000 + static_cast<unsigned>(k));
      t.file(fn + "/revision", "0x01\n");
      t.class_device(fn + "/drm/card" + std::to_string(k), "drm");
      std::filesystem::remove_all(t.root() + "/" + fn);
      // Sometimes its index links go with it, sometimes they are left behind.
      if (i % 3 == 0) std::filesystem::remove(t.root() + "/class/drm/card" + std::to_string(k));
    }
  });
  int runs = 0;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
       std::chrono::steady_clock::now() < end; ++runs) {
    run_result r = run_over_sysfs(GLIMMET, t.root(), base_env());
    ASSERT_EQ(r.err, "");
    ASSERT_EQ(r.status, 0);
    std::string want_stay = block("0000:00:02.0", 0x1234, 0x1111);
    ASSERT_EQ(r.out.compare(0, want_stay.size(), want_stay), 0) << r.out;
    std::string rest = r.out.substr(want_stay.size());
    std::string stay = block("0000:00:03.0", 0x10de, 0x2204);
    ASSERT_EQ(rest.compare(0, stay.size(), stay), 0) << r.out;
    rest = rest.substr(stay.size());
    for (auto& [fn, text] : may) {
      if (rest.compare(0, text.size(), text) == 0) rest = rest.substr(text.size());
    }
    ASSERT_EQ(rest, "") << "not a whole block of a device, or out of order:\n" << r.out;
  }
  stop = true;
  churn.join();
  EXPECT_GT(runs, 0);
  RecordProperty("runs", runs);
}

}  // namespace
