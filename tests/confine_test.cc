// The confinement, over the real code: each case runs what it tries in a
// child process, once as it is (it must work there, or the case would prove
// nothing) and once in a child that confined itself first, since
// confinement cannot be undone. Each says whether this kernel's Landlock ABI
// covers it, and is skipped where it does not.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/confine.h"

namespace {

int kernel_abi() {
  long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U /* VERSION */);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

const char* linux_of(int abi) {
  static const char* const first[] = {"", "5.13", "5.19", "6.2", "6.7", "6.10", "6.12"};
  return abi >= 1 && abi <= 6 ? first[abi] : "?";
}

// What the cases work on, made before any child starts: a temporary folder
// as the sysfs root, a file beside it, a tree file, and a TCP and an
// abstract Unix socket listening in this process, outside any child's
// confinement.
struct places {
  std::string base;      // /tmp/glimmet-confine-XXXXXX
  std::string root;      // base/sys, the readable root
  std::string tree;      // base/tree.json
  std::string outside;   // base/outside, beside the root
  std::string sys_file;  // a file beneath the real /sys, or empty
  int tcp_port = 0;
  std::string abstract;  // the abstract socket's name, without its leading NUL
  pid_t parent = 0;
  int status_fd = -1;  // the child's /proc/self/status, opened before confining
};

places* at;

int errno_of(bool ok) { return ok ? 0 : errno; }

int open_errno(const std::string& path, int flags) {
  int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

int read_errno(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[64];
  ssize_t n = read(fd, buf, sizeof buf);
  int e = n > 0 ? 0 : n == 0 ? ENODATA : errno;
  close(fd);
  return e;
}

int list_errno(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

// Made and removed again, so that the run as it is leaves nothing behind.
int create_errno(const std::string& folder) {
  std::string path = folder + "/new-" + std::to_string(getpid());
  int e = open_errno(path, O_WRONLY | O_CREAT | O_EXCL);
  if (e == 0) unlink(path.c_str());
  return e;
}

int tcp_errno(bool bind_only) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = bind_only ? 0 : htons(static_cast<uint16_t>(at->tcp_port));
  const auto* sa = reinterpret_cast<const sockaddr*>(&a);
  int e = errno_of(bind_only ? bind(s, sa, sizeof a) == 0 : connect(s, sa, sizeof a) == 0);
  close(s);
  return e;
}

int abstract_errno() {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  memcpy(a.sun_path + 1, at->abstract.data(), at->abstract.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + at->abstract.size());
  int e = errno_of(connect(s, reinterpret_cast<const sockaddr*>(&a), len) == 0);
  close(s);
  return e;
}

// 0 when every capability set is empty and no_new_privs is set, as the
// kernel shows them: the status file was opened before confining, and is
// made when first read.
int status_errno() {
  char buf[4096];
  ssize_t n = pread(at->status_fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return EIO;
  buf[n] = '\0';
  for (const char* line : {"\nCapInh:\t0000000000000000\n", "\nCapPrm:\t0000000000000000\n",
                           "\nCapEff:\t0000000000000000\n", "\nCapBnd:\t0000000000000000\n",
                           "\nCapAmb:\t0000000000000000\n", "\nNoNewPrivs:\t1\n"})
    if (!strstr(buf, line)) return EPERM;  // that set is not empty
  return 0;
}

struct confine_case {
  const char* name;
  int abi;                   // the Landlock ABI that covers it; 0: none needed
  std::string (*root)();     // what the child is confined to; empty: nothing
  std::function<int()> act;  // errno, or 0 when it worked
  int unconfined;            // what act gives in a child as it is
  int confined;              // and in one confined first
};

void PrintTo(const confine_case& k, std::ostream* os) { *os << k.name; }

struct outcome {
  int result;
  confinement c;
};

// act in a child, confined to root first when asked.
outcome in_child(const confine_case& k, bool confine) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {errno, {}};
  std::string root = k.root();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Not root: root of a user namespace of its own, so that there are
    // capabilities to drop.
    if (geteuid() != 0) unshare(CLONE_NEWUSER);
    at->status_fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    outcome o{};
    if (confine) o.c = confine_to(root.empty() ? nullptr : root.c_str());
    o.result = k.act();
    ssize_t n = write(fds[1], &o, sizeof o);
    _exit(n == sizeof o ? 0 : 1);
  }
  close(fds[1]);
  outcome o{-1, {}};
  ssize_t n = pid > 0 ? read(fds[0], &o, sizeof o) : -1;
  close(fds[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  if (n != sizeof o) o.result = -1;
  return o;
}

std::string root_dir() { return at->root; }
std::string tree_file() { return at->tree; }
std::string real_sys() { return "/sys"; }
std::string nothing() { return {}; }

std::string name_of(int e) {
  return e == 0 ? "success" : e < 0 ? "no answer from the child" : strerrorname_np(e);
}

class Confinement : public testing::TestWithParam<confine_case> {
 public:
  static void SetUpTestSuite() {
    at = new places;
    char tmpl[] = "/tmp/glimmet-confine-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    at->base = tmpl;
    chmod(tmpl, 0755);
    at->root = at->base + "/sys";
    std::filesystem::create_directories(at->root + "/devices/card0");
    at->tree = at->base + "/tree.json";
    at->outside = at->base + "/outside";
    for (const std::string& f : {at->root + "/devices/card0/uevent", at->tree, at->outside}) {
      FILE* out = fopen(f.c_str(), "w");
      ASSERT_TRUE(out);
      fputs("DRIVER=bochs-drm\n", out);
      fclose(out);
    }
    for (const char* f : {"/sys/kernel/uevent_seqnum", "/sys/devices/system/cpu/online"})
      if (read_errno(f) == 0) {
        at->sys_file = f;
        break;
      }
    at->parent = getpid();

    tcp_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(tcp_, 64), 0);
    ASSERT_EQ(getsockname(tcp_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    at->tcp_port = ntohs(a.sin_port);

    unix_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    at->abstract = "glimmet-confine-" + std::to_string(getpid());
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    memcpy(u.sun_path + 1, at->abstract.data(), at->abstract.size());
    auto ulen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + at->abstract.size());
    ASSERT_EQ(bind(unix_, reinterpret_cast<sockaddr*>(&u), ulen), 0);
    ASSERT_EQ(listen(unix_, 64), 0);
  }
  static void TearDownTestSuite() {
    close(tcp_);
    close(unix_);
    std::filesystem::remove_all(at->base);
    delete at;
    at = nullptr;
  }

 private:
  static int tcp_, unix_;
};
int Confinement::tcp_ = -1;
int Confinement::unix_ = -1;

TEST_P(Confinement, Case) {
  const confine_case& k = GetParam();
  int abi = kernel_abi();
  if (k.abi > abi) {
    GTEST_SKIP() << "not covered: needs Landlock ABI " << k.abi << " (Linux " << linux_of(k.abi)
                 << "), and this kernel's is " << (abi ? std::to_string(abi) : "missing or off");
  }
  if (k.root == real_sys && at->sys_file.empty()) GTEST_SKIP() << "no readable /sys here";
  printf("covered: %s, Landlock ABI %d here\n",
         k.abi ? ("needs ABI " + std::to_string(k.abi)).c_str() : "needs no Landlock", abi);

  outcome free = in_child(k, false);
  EXPECT_EQ(name_of(free.result), name_of(k.unconfined)) << "without confinement";
  outcome confined = in_child(k, true);
  EXPECT_EQ(name_of(confined.result), name_of(k.confined)) << "after confinement";
  EXPECT_TRUE(confined.c.no_new_privs);
  EXPECT_TRUE(confined.c.caps_dropped);
  EXPECT_EQ(confined.c.landlock_abi, abi);
  EXPECT_EQ(confined.c.landlocked, abi > 0);
}

const confine_case cases[] = {
    {"WritingUnderTmpFails", 1, root_dir, [] { return open_errno(at->outside, O_WRONLY); }, 0,
     EACCES},
    {"WritingBeneathTheRootFails", 1, root_dir,
     [] { return open_errno(at->root + "/devices/card0/uevent", O_WRONLY); }, 0, EACCES},
    {"ReadingEtcPasswdFails", 1, root_dir, [] { return read_errno("/etc/passwd"); }, 0, EACCES},
    {"ReadingBesideTheRootFails", 1, root_dir, [] { return read_errno(at->outside); }, 0, EACCES},
    {"ReadingFromALaterThreadFails", 1, root_dir,
     [] {
       int e = -1;
       std::thread([&e] { e = read_errno("/etc/passwd"); }).join();
       return e;
     },
     0, EACCES},
    {"CreatingUnderTmpFails", 1, root_dir, [] { return create_errno("/tmp"); }, 0, EACCES},
    {"CreatingBesideTheRootFails", 1, root_dir, [] { return create_errno(at->base); }, 0, EACCES},
    {"CreatingBeneathTheRootFails", 1, root_dir, [] { return create_errno(at->root + "/devices"); },
     0, EACCES},
    {"MakingAFolderFails", 1, root_dir,
     [] {
       std::string d = at->root + "/new-" + std::to_string(getpid());
       int e = errno_of(mkdir(d.c_str(), 0755) == 0);
       if (e == 0) rmdir(d.c_str());
       return e;
     },
     0, EACCES},
    {"TcpConnectToLoopbackFails", 4, root_dir, [] { return tcp_errno(false); }, 0, EACCES},
    {"TcpBindFails", 4, root_dir, [] { return tcp_errno(true); }, 0, EACCES},
    {"SignalToAProcessOutsideFails", 6, root_dir, [] { return errno_of(kill(at->parent, 0) == 0); },
     0, EPERM},
    {"AbstractUnixSocketOutsideFails", 6, root_dir, abstract_errno, 0, EPERM},
    {"EveryCapabilitySetIsEmpty", 0, root_dir, status_errno, EPERM, 0},
    {"ReadingBeneathTheRootWorks", 0, root_dir,
     [] {
       int e = list_errno(at->root + "/devices");
       return e ? e : read_errno(at->root + "/devices/card0/uevent");
     },
     0, 0},
    {"ReadingBeneathRealSysWorks", 0, real_sys,
     [] {
       int e = list_errno("/sys/devices");
       return e ? e : read_errno(at->sys_file);
     },
     0, 0},
    {"ReadingTheTreeFileWorks", 0, tree_file, [] { return read_errno(at->tree); }, 0, 0},
    {"ReadingBesideTheTreeFileFails", 1, tree_file, [] { return read_errno(at->outside); }, 0,
     EACCES},
    {"NothingReadableReadsNothing", 1, nothing, [] { return read_errno(at->outside); }, 0, EACCES},
};

INSTANTIATE_TEST_SUITE_P(Each, Confinement, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<confine_case>& i) {
                           return std::string(i.param.name);
                         });

#if defined(GLIMMET_SANITIZE)
void* volatile leaked;
constexpr int leak_line = __LINE__ + 2;  // the line of the malloc below
[[gnu::noinline]] void leak() {
  leaked = malloc(77);
  leaked = nullptr;
}

// LeakSanitizer stops the threads and scans at exit, after confinement, and
// its report names the line where the leak was made.
TEST(ConfinedSanitizers, LeakIsReportedWithItsLine) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 2);
    confine_to("/sys");
    leak();
    exit(0);
  }
  close(fds[1]);
  std::string err;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_NE(err.find("ERROR: LeakSanitizer: detected memory leaks"), std::string::npos) << err;
  EXPECT_NE(err.find("77 byte(s)"), std::string::npos) << err;
  EXPECT_NE(err.find("confine_test.cc:" + std::to_string(leak_line)), std::string::npos) << err;
  EXPECT_EQ(err.find("fatal error"), std::string::npos) << err;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
}
#endif

}  // namespace
