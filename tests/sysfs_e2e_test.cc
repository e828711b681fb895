// The real glimmet over real sysfs: the bundled copy of a kernel's sysfs,
// mounted on /sys in a private mount namespace, and this machine's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <regex>
#include <sstream>

#include "tests/lspci.h"
#include "tests/needs.h"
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
  NEEDS(cannot_mount_over_sysfs());
  run_result r = glimmet_over(capture + "/sys");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, read_file(capture + "/expected-display.txt"));
}

// On a kernel older than openat2, and in a sandbox that refuses it with
// EPERM, folders are opened a part at a time.
TEST(RealSysfs, BundledCaptureWithoutOpenat2) {
  NEEDS(cannot_mount_over_sysfs());
  for (bool eperm : {false, true}) {
    std::vector<std::string> command{WITHOUT_OPENAT2, GLIMMET};
    if (eperm) command.insert(command.begin() + 1, "--eperm");
    run_result r = run_over_sysfs(command, capture + "/sys", base_env());
    EXPECT_EQ(r.err, "") << (eperm ? "EPERM" : "ENOSYS");
    EXPECT_EQ(r.status, 0) << (eperm ? "EPERM" : "ENOSYS");
    EXPECT_EQ(r.out, read_file(capture + "/expected-display.txt")) << (eperm ? "EPERM" : "ENOSYS");
  }
}

// A report that does not reach its reader: a reader gone away kills glimmet
// by SIGPIPE without a word, as it does cat and lspci; where whoever started
// it left SIGPIPE ignored, and on any other failure to write, the message.
TEST(RealSysfs, BundledCaptureWhereTheReportCannotBeWritten) {
  NEEDS(cannot_mount_over_sysfs());
  const std::string message = "Cannot write to standard output\n";
  const std::vector<std::string> ignoring{"sh", "-c", "trap '' PIPE && exec \"$0\"", GLIMMET};
  struct {
    const char* name;
    std::vector<std::string> command;
    stdout_to out;
    int status;
    std::string err;
  } cases[] = {
      {"a closed pipe", {GLIMMET}, {.closed_pipe = true}, 128 + SIGPIPE, ""},
      {"a closed pipe, SIGPIPE ignored", ignoring, {.closed_pipe = true}, 255, message},
      {"a full disk", {GLIMMET}, {.path = "/dev/full"}, 255, message},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_result r = run_over_sysfs(c.command, capture + "/sys", base_env(), c.out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
}

// The /sys that containers give, made over sysroot in a mount namespace of
// its own before glimmet runs: Docker and Podman mask /sys/firmware with an
// empty read-only tmpfs; systemd-nspawn with a network of its own puts a
// tmpfs on /sys and mounts sysfs's folders in it (here each with what is
// mounted below it, as a user namespace asks), made in an empty folder of
// its own ($1) so that nothing the test runs from is hidden.
struct container {
  const char* name;
  const char* script;
} const containers[] = {
    {"Docker, Podman", "[ ! -d /sys/firmware ] || mount -t tmpfs -o ro tmpfs /sys/firmware"},
    {"systemd-nspawn --private-network",
     "mount -t tmpfs tmpfs \"$1\" && mkdir \"$1/sys\" && "
     "for x in block bus class dev devices kernel; do [ ! -d /sys/$x ] || "
     "{ mkdir \"$1/sys/$x\" && mount --rbind /sys/$x \"$1/sys/$x\"; } || exit 1; done && "
     "mount --rbind \"$1/sys\" /sys"},
};

run_result glimmet_in(const container& c, const std::string& sysroot) {
  std::string stage =
      (std::filesystem::temp_directory_path() / "glimmet-container-XXXXXX").string();
  if (!mkdtemp(stage.data())) ADD_FAILURE() << "mkdtemp: " << strerror(errno);
  run_result r = run_over_sysfs(
      {"sh", "-c", std::string(c.script) + " && exec \"$0\"", GLIMMET, stage}, sysroot, base_env());
  rmdir(stage.c_str());
  return r;
}

TEST(RealSysfs, BundledCaptureInContainers) {
  NEEDS(cannot_mount_over_sysfs());
  for (auto& c : containers) {
    SCOPED_TRACE(c.name);
    run_result r = glimmet_in(c, capture + "/sys");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, read_file(capture + "/expected-display.txt"));
  }
}

TEST(RealSysfs, BundledCaptureAgreesWithLspci) {
  NEEDS(cannot_mount_over_sysfs());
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
  NEEDS(cannot_act_as_root());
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

// The kernel's own sysfs as containers show it gives what it gives at /sys.
TEST(RealSysfs, ThisMachineInContainers) {
  NEEDS(cannot_act_as_root());
  NEEDS(cannot_mount_over_sysfs());
  run_result plain = run(as_root() + std::vector<std::string>{GLIMMET}, base_env());
  ASSERT_EQ(plain.status, 0) << plain.err;
  for (auto& c : containers) {
    SCOPED_TRACE(c.name);
    run_result r = glimmet_in(c, "/sys");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, plain.out);
  }
}

}  // namespace
