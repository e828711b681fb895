// The real glimmet over real sysfs: the bundled copy of a kernel's sysfs,
// mounted on /sys in a private mount namespace, and this machine's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "tests/process.h"

namespace fs = std::filesystem;

namespace {

const std::string capture = std::string(GLIMMET_DATA) + "/sysfs/basic";

// GLIMMET_TREE is set too: the product must not heed it.
run_result glimmet_over(const std::string& sysroot) {
  return run_over_sysfs(
      GLIMMET, sysroot,
      base_env() + std::vector<std::string>{"GLIMMET_TREE=" + std::string(GLIMMET_DATA) +
                                            "/../cases/example.json"});
}

bool have(const char* tool) {
  return run({"sh", "-c", std::string("command -v ") + tool}, base_env()).status == 0;
}

// What glimmet must print for the PCI functions that lspci lists under
// sysroot: a block for each display controller (class 03) and for each
// function bound to a driver whose name begins with nvidia, in path order.
std::string blocks_from_lspci(const std::string& lspci_out, const std::string& sysroot) {
  std::map<std::string, std::string> blocks;
  std::istringstream in(lspci_out);
  std::string line, addr;
  bool display = false;
  unsigned vendor = 0, device = 0;
  auto flush = [&]() {
    if (!display || addr.empty()) return;
    unsigned domain, bus, dev, func;
    // NOLINTNEXTLINE(cert-err34-c): lspci's own addresses, checked below
    if (sscanf(addr.c_str(), "%x:%x:%x.%x", &domain, &bus, &dev, &func) != 4) return;
    std::string path = fs::canonical(sysroot + "/bus/pci/devices/" + addr).string();
    path = path.substr(fs::canonical(sysroot).string().size());
    char text[512];
    snprintf(
        text, sizeof text,
        "Video device config - phys path: %s\n\tpci bus/device/function: 0x%.2x/0x%.2x/0x%.2x\n"
        "\tdevice config vendor-id/device-id: 0x%.4x/0x%.4x\n",
        path.c_str(), bus, dev, func, vendor, device);
    blocks[path] = text;
  };
  while (std::getline(in, line)) {
    char a[64];
    unsigned cls, v, d;
    // NOLINTNEXTLINE(cert-err34-c): a line of lspci's, taken only when it fits
    if (line[0] != '\t' && sscanf(line.c_str(), "%63s %x: %x:%x", a, &cls, &v, &d) == 4) {
      flush();
      addr = a;
      vendor = v;
      device = d;
      display = cls >> 8 == 0x03;
    } else if (line.rfind("\tKernel driver in use: nvidia", 0) == 0) {
      display = true;
    }
  }
  flush();
  std::string all;
  for (auto& [path, text] : blocks) all += text;
  return all;
}

// Every line one of the report's four, every block led by its path line,
// the others at most once each and in order.
void expect_well_formed(const std::string& out) {
  const std::regex lines[] = {
      std::regex("Video device config - phys path: .*"),
      std::regex("\tpci bus/device/function: 0x[0-9a-f]{2}/0x[0-9a-f]{2}/0x[0-9a-f]{2}"),
      std::regex("\tdevice config vendor-id/device-id: 0x[0-9a-f]{4,8}/0x[0-9a-f]{4,8}"),
      std::regex("\t\\(prom\\) config vendor-id/device-id: 0x[0-9a-f]{4,8}/0x[0-9a-f]{4,8}"),
  };
  EXPECT_TRUE(out.empty() || out.back() == '\n');
  std::istringstream in(out);
  std::string line;
  int last = -1;
  while (std::getline(in, line)) {
    int kind = -1;
    for (int k = 0; k < 4; ++k)
      if (std::regex_match(line, lines[k])) kind = k;
    ASSERT_NE(kind, -1) << "not a report line: " << line;
    EXPECT_TRUE(kind == 0 || kind > last) << "out of place: " << line;
    last = kind;
  }
}

TEST(RealSysfs, BundledCaptureGivesItsExpectedBlocks) {
  run_result r = glimmet_over(capture + "/sys");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, read_file(capture + "/expected-display.txt"));
}

// On a kernel older than openat2, folders are opened a part at a time.
TEST(RealSysfs, BundledCaptureWithoutOpenat2) {
  run_result r = run_over_sysfs(std::vector<std::string>{WITHOUT_OPENAT2, GLIMMET},
                                capture + "/sys", base_env());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, read_file(capture + "/expected-display.txt"));
}

TEST(RealSysfs, BundledCaptureAgreesWithLspci) {
  if (!have("lspci")) GTEST_SKIP() << "no lspci (pciutils) here";
  run_result l = run({"lspci", "-D", "-n", "-k", "-A", "linux-sysfs", "-O",
                      "sysfs.path=" + capture + "/sys/bus/pci"},
                     base_env());
  ASSERT_EQ(l.status, 0) << l.err;
  std::string want = blocks_from_lspci(l.out, capture + "/sys");
  EXPECT_NE(want, "");
  EXPECT_EQ(glimmet_over(capture + "/sys").out, want);
}

TEST(RealSysfs, ThisMachine) {
  run_result r = run(as_root() + std::vector<std::string>{GLIMMET}, base_env());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  expect_well_formed(r.out);
  if (have("lspci")) {
    run_result l = run({"lspci", "-D", "-n", "-k"}, base_env());
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(r.out, blocks_from_lspci(l.out, "/sys"));
  }
}

}  // namespace
