#include "platform/confine.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/syscall_filter.h"

#if defined(GLIMMET_SANITIZE)
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#endif

// Debian 12's headers know Landlock up to ABI 2; the rest as the kernel
// defines it.
#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444  // one number on every architecture
#define SYS_landlock_add_rule 445
#define SYS_landlock_restrict_self 446
#endif
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)  // ABI 2, Linux 5.19
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)  // ABI 3, Linux 6.2
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)  // ABI 5, Linux 6.10
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)  // ABI 4, Linux 6.7
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)  // ABI 6, Linux 6.12
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif

namespace {

// struct landlock_ruleset_attr as ABI 6 has it; a kernel is handed only the
// part its ABI knows.
struct ruleset_attr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};

int landlock_abi() {
  long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? static_cast<int>(abi) : 0;  // ENOSYS: not built; EOPNOTSUPP: disabled
}

class fd_guard {
 public:
  explicit fd_guard(int fd) : fd_(fd) {}
  ~fd_guard() {
    if (fd_ >= 0) close(fd_);
  }
  fd_guard(const fd_guard&) = delete;
  fd_guard& operator=(const fd_guard&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Allows reading beneath path, or the file alone. False when path cannot
// be opened or the kernel refuses the rule.
bool allow_reading(int ruleset, const char* path) {
  fd_guard at(open(path, O_PATH | O_CLOEXEC));
  if (at.get() < 0) return false;
  struct stat st;
  if (fstat(at.get(), &st) != 0) return false;
  landlock_path_beneath_attr rule{};
  rule.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE;
  // A rule on a file may carry only the rights a file has.
  if (S_ISDIR(st.st_mode)) rule.allowed_access |= LANDLOCK_ACCESS_FS_READ_DIR;
  rule.parent_fd = at.get();
  return syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
}

#if defined(GLIMMET_SANITIZE)
// What the sanitizers read after start-up: LeakSanitizer lists the threads
// in /proc/PID/task and reads /proc/PID/maps at exit, and a report is
// symbolised from the executable and libraries mapped in (which the process
// holds in memory already) and their separate debug information.
void allow_sanitizers(int ruleset) {
  char self[32];
  snprintf(self, sizeof self, "/proc/%d", static_cast<int>(getpid()));
  allow_reading(ruleset, self);
  allow_reading(ruleset, "/usr/lib/debug");
  FILE* maps = fopen("/proc/self/maps", "re");
  if (!maps) return;
  std::set<std::string> files;
  char line[4096 + 128];
  while (fgets(line, sizeof line, maps)) {
    const char* path = strchr(line, '/');
    if (!path) continue;
    std::string p(path);
    if (!p.empty() && p.back() == '\n') p.pop_back();
    files.insert(std::move(p));
  }
  fclose(maps);
  for (const std::string& f : files) allow_reading(ruleset, f.c_str());
}
#endif

bool landlock(int abi, const char* readable_path) {
  ruleset_attr attr{};
  size_t size = sizeof attr.handled_access_fs;
  attr.handled_access_fs = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // ABI 1
  if (abi >= 2) attr.handled_access_fs |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) attr.handled_access_fs |= LANDLOCK_ACCESS_FS_TRUNCATE;
  if (abi >= 4) {
    attr.handled_access_net = LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;
    size += sizeof attr.handled_access_net;
  }
  if (abi >= 5) attr.handled_access_fs |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
  if (abi >= 6) {
    attr.scoped = LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL;
    size += sizeof attr.scoped;
  }
  fd_guard ruleset(static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, size, 0)));
  if (ruleset.get() < 0) return false;
  if (readable_path && !allow_reading(ruleset.get(), readable_path)) return false;
#if defined(GLIMMET_SANITIZE)
  allow_sanitizers(ruleset.get());
#endif
  return syscall(SYS_landlock_restrict_self, ruleset.get(), 0) == 0;
}

// Empties the effective, permitted, inheritable and ambient sets. The
// bounding set matters only to a program run: it bounds what that program
// is given as root or by its file's capabilities. With no_new_privs set, the
// kernel gives a program run nothing beyond what the process holds, which
// is then nothing, so the bounding set is emptied only where no_new_privs
// could not be set: a drop per capability, each a new set of credentials,
// was most of the confinement's time. Nothing is asked beforehand or checked
// afterwards that the return values tell.
bool drop_capabilities(bool no_new_privs) {
  bool dropped = true;
  // The bounding set first: emptying it needs CAP_SETPCAP, which goes next.
  for (int cap = 0; !no_new_privs; ++cap) {
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) == 0) continue;
    dropped = errno == EINVAL;  // past the last one the kernel knows; else EPERM
    break;
  }
  // The ambient set goes with the permitted one: it is kept within it.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  return syscall(SYS_capset, &header, data) == 0 && dropped;
}

}  // namespace

confinement confine_to(const char* readable_path) {
  confinement c;
  c.no_new_privs = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
  c.caps_dropped = drop_capabilities(c.no_new_privs);
  c.landlock_abi = landlock_abi();
  // Without no_new_privs only CAP_SYS_ADMIN, now gone, would let it restrict.
  if (c.landlock_abi > 0 && c.no_new_privs) c.landlocked = landlock(c.landlock_abi, readable_path);
  // Last: the calls above are none of the snapshot's.
  if (c.no_new_privs) c.filtered = filter_system_calls();
  return c;
}
