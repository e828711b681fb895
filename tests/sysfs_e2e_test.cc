// The real glimmet over real sysfs: the bundled copy of a kernel's sysfs,
// mounted on /sys in a private mount namespace, and this machine's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "tests/lspci.h"
#include "tests/process.h"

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

// On a kernel older than openat2, and in a sandbox that refuses it with
// EPERM, folders are opened a part at a time.
TEST(RealSysfs, BundledCaptureWithoutOpenat2) {
  for (bool eperm : {false, true}) {
    std::vector<std::string> command{WITHOUT_OPENAT2, GLIMMET};
    if (eperm) command.insert(command.begin() + 1, "--eperm");
    run_result r = run_over_sysfs(command, capture + "/sys", base_env());
    EXPECT_EQ(r.err, "") << (eperm ? "EPERM" : "ENOSYS");
    EXPECT_EQ(r.status, 0) << (eperm ? "EPERM" : "ENOSYS");
    EXPECT_EQ(r.out, read_file(capture + "/expected-display.txt")) << (eperm ? "EPERM" : "ENOSYS");
  }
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
