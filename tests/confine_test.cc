// The confinement, over the real code: each case runs what it tries in a
// child process, once as it is (it must work there, or the case would prove
// nothing) and once in a child that confined itself first, since
// confinement cannot be undone; and again in a child where Landlock is
// made unavailable first, as on kernels that lack it. Each says which
// Landlock ABI covers it (none for what the system-call filter refuses),
// and is skipped where Landlock does not.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "platform/confine.h"
#include "platform/syscall_filter.h"
#include "tests/raw_calls.h"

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
  std::string spare;     // base/spare, made again before each child
  std::string sys_file;  // a file beneath the real /sys, or empty
  int tcp_port = 0;
  std::string abstract;  // the abstract socket's name, without its leading NUL
  pid_t parent = 0;
  int status_fd = -1;  // the child's /proc/self/status, opened before confining
  int pipe_read = -1;  // the read end of a pipe the child holds, whose write end it closed
  int source_fd = -1;  // outside, opened to read before confining
};

// Descriptor 3 of a child: spare, open for writing before confining.
constexpr int writable_fd = 3;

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

// 0 when the capability sets a process holds (all but the bounding set,
// which bounds only what a program run gains) are empty and no_new_privs is
// set, as the kernel shows them in the status file of fd (opened before
// confining, and made when first read).
int status_errno(int fd) {
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  if (n <= 0) return EIO;
  buf[n] = '\0';
  for (const char* line :
       {"\nCapInh:\t0000000000000000\n", "\nCapPrm:\t0000000000000000\n",
        "\nCapEff:\t0000000000000000\n", "\nCapAmb:\t0000000000000000\n", "\nNoNewPrivs:\t1\n"})
    if (!strstr(buf, line)) return EPERM;  // that set is not empty
  return 0;
}

// Under the sanitizers the filter lets through what their runtimes do:
// writing to any descriptor, new processes, tracing, signals, executable
// memory.
#if defined(GLIMMET_SANITIZE) || defined(GLIMMET_TSAN)
constexpr bool widened = true;
#else
constexpr bool widened = false;
#endif

struct confine_case {
  const char* name;
  int abi;                   // the Landlock ABI that covers it; 0: none needed
  std::string (*root)();     // what the child is confined to; empty: nothing
  std::function<int()> act;  // errno, or 0 when it worked
  int unconfined;            // what act gives in a child as it is (any: whatever the kernel has)
  int confined;              // and in one confined first
};

constexpr int any = -1000;

void PrintTo(const confine_case& k, std::ostream* os) { *os << k.name; }

struct outcome {
  int result;
  confinement c;
};

// Makes Landlock's calls fail as on a kernel without it: a filter of the
// test's own, below the one confine_to adds.
bool without_landlock() {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, SYS_landlock_create_ruleset, 0, 2),
      BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, SYS_landlock_restrict_self, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{sizeof code / sizeof code[0], code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) == 0;
}

enum class mode { as_it_is, confined, confined_without_landlock };

// act in a child, confined to root first when asked.
outcome in_child(const confine_case& k, mode m) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {errno, {}};
  std::string root = k.root();
  int spare = open(at->spare.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (spare < 0) return {errno, {}};
  close(spare);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The answer goes out on standard error, where a confined process may
    // write and which no case closes.
    dup2(fds[1], STDERR_FILENO);
    int w = open(at->spare.c_str(), O_WRONLY | O_CLOEXEC);
    if (w != writable_fd && (dup2(w, writable_fd) != writable_fd || close(w) != 0)) _exit(1);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) _exit(1);
    close(p[1]);
    at->pipe_read = p[0];
    at->source_fd = open(at->outside.c_str(), O_RDONLY | O_CLOEXEC);
    // Not root: root of a user namespace of its own, so that there are
    // capabilities to drop.
    if (geteuid() != 0) unshare(CLONE_NEWUSER);
    at->status_fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    outcome o{};
    if (m == mode::confined_without_landlock && !without_landlock()) _exit(1);
    if (m != mode::as_it_is) o.c = confine_to(root.empty() ? nullptr : root.c_str());
    o.result = k.act();
    ssize_t n = write(STDERR_FILENO, &o, sizeof o);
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
  if (e == any) return "any answer";
  return e == 0 ? "success" : e < 0 ? "no answer from the child" : strerrorname_np(e);
}

// The answer, where the case expects any.
int as_expected(int got, int want) { return want == any && got >= 0 ? any : got; }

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
    at->spare = at->base + "/spare";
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
  // What no Landlock ABI covers is refused by the filter alone.
  if (!system_call_filter_written && k.abi == 0 && k.confined != 0)
    GTEST_SKIP() << "not covered: no system-call filter is written for this processor";
  printf("covered: %s, Landlock ABI %d here\n",
         k.abi ? ("needs ABI " + std::to_string(k.abi)).c_str() : "needs no Landlock", abi);

  outcome free = in_child(k, mode::as_it_is);
  EXPECT_EQ(as_expected(free.result, k.unconfined), k.unconfined)
      << "without confinement: " << name_of(free.result) << ", not " << name_of(k.unconfined);
  outcome confined = in_child(k, mode::confined);
  EXPECT_EQ(as_expected(confined.result, k.confined), k.confined)
      << "after confinement: " << name_of(confined.result) << ", not " << name_of(k.confined);
  EXPECT_TRUE(confined.c.no_new_privs);
  EXPECT_TRUE(confined.c.caps_dropped);
  EXPECT_EQ(confined.c.filtered, system_call_filter_written);
  EXPECT_EQ(confined.c.landlock_abi, abi);
  EXPECT_EQ(confined.c.landlocked, abi > 0);
  // What needs no Landlock is refused where it is missing, the same.
  if (k.abi) return;
  outcome bare = in_child(k, mode::confined_without_landlock);
  EXPECT_EQ(as_expected(bare.result, k.confined), k.confined)
      << "after confinement without Landlock: " << name_of(bare.result) << ", not "
      << name_of(k.confined);
  EXPECT_TRUE(bare.c.caps_dropped);
  EXPECT_EQ(bare.c.filtered, system_call_filter_written);
  EXPECT_EQ(bare.c.landlock_abi, 0);
  EXPECT_FALSE(bare.c.landlocked);
}

// What the filter alone refuses (with err), and lets through under the
// sanitizers.
constexpr int filter_only(int err = EPERM) { return widened ? 0 : err; }

// A file made by an open, and removed again where it was.
int made_errno(bool with_openat2, const std::string& folder, int flags) {
  std::string path = folder + "/made-" + std::to_string(getpid());
  int e = with_openat2 ? openat2_with(path.c_str(), flags) : openat_with(path.c_str(), flags);
  if (e == 0) unlink(path.c_str());
  return e;
}

const confine_case cases[] = {
    {"WritingUnderTmpFails", 0, root_dir, [] { return open_errno(at->outside, O_WRONLY); }, 0,
     EPERM},
    {"WritingBeneathTheRootFails", 0, root_dir,
     [] { return open_errno(at->root + "/devices/card0/uevent", O_WRONLY); }, 0, EPERM},
    {"ReadingEtcPasswdFails", 1, root_dir, [] { return read_errno("/etc/passwd"); }, 0, EACCES},
    {"ReadingBesideTheRootFails", 1, root_dir, [] { return read_errno(at->outside); }, 0, EACCES},
    {"ReadingFromALaterThreadFails", 1, root_dir,
     [] {
       int e = -1;
       std::thread([&e] { e = read_errno("/etc/passwd"); }).join();
       return e;
     },
     0, EACCES},
    {"CreatingUnderTmpFails", 0, root_dir, [] { return create_errno("/tmp"); }, 0, EPERM},
    {"CreatingBesideTheRootFails", 0, root_dir, [] { return create_errno(at->base); }, 0, EPERM},
    {"CreatingBeneathTheRootFails", 0, root_dir, [] { return create_errno(at->root + "/devices"); },
     0, EPERM},
    {"MakingAFolderFails", 0, root_dir,
     [] {
       std::string d = at->root + "/new-" + std::to_string(getpid());
       int e = errno_of(mkdir(d.c_str(), 0755) == 0);
       if (e == 0) rmdir(d.c_str());
       return e;
     },
     0, EPERM},
    {"TcpConnectToLoopbackFails", 0, root_dir, [] { return tcp_errno(false); }, 0, EPERM},
    {"TcpBindFails", 0, root_dir, [] { return tcp_errno(true); }, 0, EPERM},
    {"SignalToAProcessOutsideFails", widened ? 6 : 0, root_dir,
     [] { return errno_of(kill(at->parent, 0) == 0); }, 0, EPERM},
    {"AbstractUnixSocketOutsideFails", 0, root_dir, abstract_errno, 0, EPERM},
    // What Landlock does not cover, for a root that owns the file: refused
    // by the filter alone.
    {"ChmodFails", 0, root_dir, [] { return errno_of(chmod(at->outside.c_str(), 0644) == 0); }, 0,
     EPERM},
    // Owner and group left as they are: in a user namespace of its own with
    // no mapping, no user id but -1 is one it may name.
    {"ChownFails", 0, root_dir, [] { return errno_of(chown(at->outside.c_str(), -1, -1) == 0); }, 0,
     EPERM},
    {"SettingTimesFails", 0, root_dir,
     [] { return errno_of(utimensat(AT_FDCWD, at->outside.c_str(), nullptr, 0) == 0); }, 0, EPERM},
    {"SettingAnAttributeFails", 0, root_dir,
     [] { return errno_of(setxattr(at->spare.c_str(), "user.glimmet", "1", 1, 0) == 0); }, 0,
     EPERM},
    {"TruncatingFails", 0, root_dir, [] { return errno_of(truncate(at->spare.c_str(), 0) == 0); },
     0, EPERM},
    {"RemovingFails", 0, root_dir, [] { return errno_of(unlink(at->spare.c_str()) == 0); }, 0,
     EPERM},
    {"RenamingFails", 0, root_dir,
     [] { return errno_of(rename(at->spare.c_str(), (at->spare + ".moved").c_str()) == 0); }, 0,
     EPERM},
    {"ASocketFails", 0, root_dir,
     [] {
       int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
       if (s >= 0) close(s);
       return errno_of(s >= 0);
     },
     0, EPERM},
    {"RunningAProgramFails", 0, root_dir,
     [] {
       char* const argv[] = {const_cast<char*>("true"), nullptr};
       execve("/nonexistent/true", argv, argv + 1);
       return errno;
     },
     ENOENT, EPERM},
    {"TracingFails", 0, root_dir,
     [] { return errno_of(ptrace(PTRACE_PEEKDATA, at->parent, nullptr, nullptr) != -1); }, ESRCH,
     widened ? ESRCH : EPERM},
    {"TheCapabilitySetsAreEmpty", 0, root_dir, [] { return status_errno(at->status_fd); }, EPERM,
     0},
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

// The calls of an attacker, raw. Other calling conventions first: their
// numbers mean other calls.
#if defined(__x86_64__)
    {"Int80GetpidFails", 0, root_dir, int80_getpid, 0, EPERM},
    {"Int80ChmodFails", 0, root_dir, [] { return int80_chmod(at->outside.c_str()); }, 0, EPERM},
    {"X32CallFails", 0, root_dir, x32_getpid, any, EPERM},
#endif
    // Opens that write, make or truncate, and every openat2, whose flags a
    // filter cannot see.
    {"OpenatWriteOnlyFails", 0, root_dir, [] { return openat_with(at->outside.c_str(), O_WRONLY); },
     0, EPERM},
    {"OpenatReadWriteFails", 0, root_dir, [] { return openat_with(at->outside.c_str(), O_RDWR); },
     0, EPERM},
    {"OpenatTruncatingFails", 0, root_dir,
     [] { return openat_with(at->spare.c_str(), O_RDONLY | O_TRUNC); }, 0, EPERM},
    {"OpenatCreatingFails", 0, root_dir,
     [] { return made_errno(false, at->base, O_RDONLY | O_CREAT | O_EXCL); }, 0, EPERM},
#if defined(SYS_open)
    {"OpenWriteOnlyFails", 0, root_dir, [] { return open_with(at->outside.c_str(), O_WRONLY); }, 0,
     EPERM},
#endif
    {"Openat2ReadingFails", 0, root_dir,
     [] { return openat2_with((at->root + "/devices/card0/uevent").c_str(), O_RDONLY); }, 0,
     ENOSYS},
    {"Openat2ReadingBesideTheRootFails", 0, root_dir,
     [] { return openat2_with(at->outside.c_str(), O_RDONLY); }, 0, ENOSYS},
    {"Openat2WritingFails", 0, root_dir,
     [] { return openat2_with(at->outside.c_str(), O_WRONLY | O_APPEND); }, 0, ENOSYS},
    {"Openat2TruncatingFails", 0, root_dir,
     [] { return openat2_with(at->spare.c_str(), O_RDONLY | O_TRUNC); }, 0, ENOSYS},
    {"Openat2CreatingBeneathTheRootFails", 0, root_dir,
     [] { return made_errno(true, at->root + "/devices/card0", O_WRONLY | O_CREAT | O_EXCL); }, 0,
     ENOSYS},
    // Landlock does not cover pipes: a pipe held to read is opened again
    // to write, as descriptor 1.
    {"ReopeningAPipeForWritingFails", 0, root_dir,
     [] { return reopen_for_writing(at->pipe_read, false); }, 0, EPERM},
    {"ReopeningAPipeThroughOpenat2Fails", 0, root_dir,
     [] { return reopen_for_writing(at->pipe_read, true); }, 0, ENOSYS},
    {"WritingToDescriptor3Fails", 0, root_dir, [] { return write_to(writable_fd); }, 0,
     filter_only()},
    {"Pwrite64ToDescriptor3Fails", 0, root_dir, [] { return pwrite_to(writable_fd); }, 0,
     filter_only()},
    {"WritevToDescriptor3Fails", 0, root_dir, [] { return writev_to(writable_fd); }, 0,
     filter_only()},
    {"Pwritev2ToDescriptor3Fails", 0, root_dir, [] { return pwritev2_to(writable_fd); }, 0,
     filter_only()},
    {"SendfileToDescriptor3Fails", 0, root_dir,
     [] { return sendfile_to(writable_fd, at->source_fd); }, 0, filter_only()},
#if defined(SYS_sendfile64)
    {"Sendfile64ToDescriptor3Fails", 0, root_dir,
     [] { return sendfile64_to(writable_fd, at->source_fd); }, 0, filter_only()},
#endif
    {"TgkillToTheParentFails", widened ? 6 : 0, root_dir, [] { return tgkill_to(at->parent); }, 0,
     EPERM},
    {"ForkFails", 0, root_dir, fork_child, 0, filter_only()},
    {"CloneFails", 0, root_dir, clone_child, 0, filter_only()},
    {"CloneSharingMemoryFails", 0, root_dir, clone_vm_child, 0, filter_only()},
    {"IoctlFionreadFails", 0, root_dir, [] { return ioctl_fionread(at->pipe_read); }, 0,
     filter_only(ENOTTY)},
    {"IoctlFioclexFails", 0, root_dir, [] { return ioctl_fioclex(at->pipe_read); }, 0,
     filter_only(ENOTTY)},
    {"MappingExecutableMemoryFails", 0, root_dir, mmap_executable, 0, filter_only()},
    {"MakingMemoryExecutableFails", 0, root_dir, mprotect_to_executable, 0, filter_only()},
    {"MakingMemoryExecutableWithAKeyFails", 0, root_dir, pkey_mprotect_to_executable, 0,
     filter_only()},
    // s390x's mmap, whose arguments the filter cannot see, is refused.
    {"MappingAndProtectingMemoryWorks", 0, root_dir, mmap_and_protect, 0,
     filter_refuses_mmap ? filter_only() : 0},
    {"StatingAFolderWorks", 0, root_dir, [] { return stat_folder(at->root.c_str()); }, 0, 0},
    {"MemfdCreateFails", 0, root_dir, memfd, 0, filter_only()},
    {"IoUringSetupFails", 0, root_dir, io_uring, any, widened ? any : EPERM},
    {"ProcessVmWritevFails", 0, root_dir, process_vm_write, 0, filter_only()},
#if defined(SYS_socketcall)
    {"SocketcallFails", 0, root_dir, socketcall_socket, 0, EPERM},
#endif
    {"FchmodatFails", 0, root_dir,
     [] { return errno_of(syscall(SYS_fchmodat, AT_FDCWD, at->outside.c_str(), 0644) == 0); }, 0,
     EPERM},
};

INSTANTIATE_TEST_SUITE_P(Each, Confinement, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<confine_case>& i) {
                           return std::string(i.param.name);
                         });

// Landlock alone, as a kernel of an older ABI has it: a filter of the
// test's own answers the ABI query through a thread that is told of it,
// and keeps confine_to's filter out, so that what each ABI handles shows.
int truncate_under_landlock_at(int abi, const std::string& root, const std::string& file) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  pid_t pid = fork();
  if (pid == 0) {
    if (geteuid() != 0) unshare(CLONE_NEWUSER);
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_landlock_create_ruleset, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1U /* VERSION */, 0, 4),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_prctl, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PR_SET_SECCOMP, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
    };
    sock_fprog prog{sizeof code / sizeof code[0], code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(1);
    auto listener = static_cast<int>(
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
    if (listener < 0) _exit(1);
    std::thread answer([listener, abi] {
      seccomp_notif req{};
      if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) return;
      seccomp_notif_resp resp{req.id, abi, 0, 0};
      ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
    });
    confinement c = confine_to(root.c_str());
    answer.join();
    int e = c.landlock_abi != abi || !c.landlocked || c.filtered
                ? -2
                : errno_of(truncate(file.c_str(), 0) == 0);
    ssize_t n = write(fds[1], &e, sizeof e);
    _exit(n == sizeof e ? 0 : 1);
  }
  close(fds[1]);
  int e = -1;
  if (pid < 0 || read(fds[0], &e, sizeof e) != sizeof e) e = -1;
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return e;
}

// The filter refuses truncating on every kernel; Landlock does from ABI 3.
TEST(LandlockAlone, TruncatingFailsFromAbi3) {
  if (kernel_abi() < 3) GTEST_SKIP() << "needs Landlock ABI 3 (Linux 6.2) to stand in for 2 and 3";
  char tmpl[] = "/tmp/glimmet-landlock-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  std::string base = tmpl, root = base + "/sys", file = base + "/file";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  for (auto [abi, want] : {std::pair{2, 0}, std::pair{3, EACCES}}) {
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "x", 1), 1);
    close(fd);
    EXPECT_EQ(name_of(truncate_under_landlock_at(abi, root, file)), name_of(want)) << "ABI " << abi;
  }
  std::filesystem::remove_all(base);
}

// What the bounding set guards: a program run as root is given every
// capability in it, unless no_new_privs holds, with which the kernel gives
// a program no capability the process lacks. The program is run with the
// capabilities alone: a filter of the test's own keeps Landlock and
// confine_to's filter out, which would refuse running it. Where the test
// is not root, the child is root of a user namespace of its own, with its
// user id mapped to 0 there.
TEST(CapabilitiesAlone, AProgramRunAsRootGainsNone) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  uid_t uid = geteuid();
  gid_t gid = getegid();
  pid_t pid = fork();
  if (pid == 0) {
    auto put = [](const char* path, const std::string& text) {
      int fd = open(path, O_WRONLY | O_CLOEXEC);
      bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) close(fd);
      return ok;
    };
    if (uid != 0 && (unshare(CLONE_NEWUSER) != 0 || !put("/proc/self/setgroups", "deny") ||
                     !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                     !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")))
      _exit(2);
    // Installed as root, without no_new_privs: confine_to sets that.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, SYS_landlock_create_ruleset, 0, 2),
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, SYS_landlock_restrict_self, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_prctl, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PR_SET_SECCOMP, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
    };
    sock_fprog prog{sizeof code / sizeof code[0], code};
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) != 0) _exit(3);
    confinement c = confine_to(nullptr);
    if (!c.no_new_privs || !c.caps_dropped || c.filtered || c.landlocked) _exit(4);
    dup2(fds[1], STDOUT_FILENO);
    execl("/bin/cat", "cat", "/proc/self/status", nullptr);
    _exit(5);
  }
  close(fds[1]);
  // What the program run holds, as the kernel shows it to the program.
  int held = status_errno(fds[0]);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's status " << status;
  EXPECT_EQ(name_of(held), name_of(0));
}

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
