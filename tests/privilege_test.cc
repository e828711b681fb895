// The real user id check and the exit status, on the real test executable.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>

#include "tests/needs.h"
#include "tests/process.h"

namespace fs = std::filesystem;

namespace {

const std::string example = std::string(GLIMMET_CASES) + "/example.json";

// A set-user-id root copy runs with effective user id 0, and is refused all
// the same when the real user id is not 0.
TEST(Privilege, SetUserIdCopyIsRefused) {
  NEEDS(std::string(geteuid() != 0 ? "making a set-user-id root copy takes root" : ""));
  char dir[] = "/tmp/glimmet-suid-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  struct statvfs vfs;
  ASSERT_EQ(statvfs(dir, &vfs), 0);
  if (vfs.f_flag & ST_NOSUID) {
    fs::remove_all(dir);
    GTEST_SKIP() << dir << " is mounted nosuid";
  }
  std::string copy = std::string(dir) + "/glimmet-fixture";
  fs::copy_file(GLIMMET_FIXTURE, copy);
  ASSERT_EQ(chmod(dir, 0755), 0);
  ASSERT_EQ(chown(copy.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(copy.c_str(), 04755), 0);

  run_result r = run(as_user() + std::vector<std::string>{copy},
                     base_env() + std::vector<std::string>{"GLIMMET_TREE=" + example});
  fs::remove_all(dir);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Sorry, must be executed by super-user\n");
  EXPECT_EQ(r.status, 255);
}

// A report that cannot be written is a failure, not a complete walk.
TEST(Output, WriteFailureIsNotSuccess) {
  NEEDS(cannot_act_as_root());
  run_result r =
      run(as_root() + std::vector<std::string>{GLIMMET_FIXTURE},
          base_env() + std::vector<std::string>{"GLIMMET_TREE=" + example}, {.path = "/dev/full"});
  EXPECT_EQ(r.err, "Cannot write to standard output\n");
  EXPECT_EQ(r.status, 255);
}

}  // namespace
