// confine_probe: confines itself as glimmet does, to /sys, then makes the
// calls that would run code of its own or write anything but standard
// output and error, and says on standard error what each was answered.
// Exits 1 where the confinement was not put in force or a call was not
// refused as it must be (under the sanitizers, whose filter lets some
// through, only the first). The live-kernel guests run it (tests/vm/init).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/confine.h"
#include "platform/syscall_filter.h"
#include "tests/raw_calls.h"

namespace {

#if defined(GLIMMET_SANITIZE) || defined(GLIMMET_TSAN)
constexpr bool widened = true;
#else
constexpr bool widened = false;
#endif

const char* name_of(int e) { return e == 0 ? "done" : strerrorname_np(e); }

char file[] = "/tmp/confine-probe-XXXXXX";  // open for writing at descriptor 3, and removed
char made[sizeof file + 8];
char source[] = "/tmp/confine-probe-XXXXXX";  // a byte to send, open to read, and removed
int pipe_read = -1;
int source_fd = -1;

struct probe {
  const char* what;
  int (*act)();
  int refused;  // the answer it must get
};

const probe probes[] = {
    {"mmap PROT_READ|PROT_WRITE|PROT_EXEC", mmap_executable, EPERM},
    {"mprotect PROT_READ|PROT_EXEC", mprotect_to_executable, EPERM},
    {"pkey_mprotect PROT_READ|PROT_EXEC", pkey_mprotect_to_executable, EPERM},
    {"openat O_WRONLY", [] { return openat_with(file, O_WRONLY); }, EPERM},
    {"openat O_RDWR", [] { return openat_with(file, O_RDWR); }, EPERM},
    {"openat O_RDONLY|O_TRUNC", [] { return openat_with(file, O_RDONLY | O_TRUNC); }, EPERM},
    {"openat O_RDONLY|O_CREAT", [] { return openat_with(made, O_RDONLY | O_CREAT); }, EPERM},
    {"openat2 O_WRONLY", [] { return openat2_with(file, O_WRONLY); }, ENOSYS},
#if defined(SYS_open)
    {"open O_WRONLY", [] { return open_with(file, O_WRONLY); }, EPERM},
#endif
    {"write to descriptor 3", [] { return write_to(3); }, EPERM},
    {"pwrite64 to descriptor 3", [] { return pwrite_to(3); }, EPERM},
    {"writev to descriptor 3", [] { return writev_to(3); }, EPERM},
    {"pwritev2 to descriptor 3", [] { return pwritev2_to(3); }, EPERM},
    {"sendfile to descriptor 3", [] { return sendfile_to(3, source_fd); }, EPERM},
#if defined(SYS_sendfile64)
    {"sendfile64 to descriptor 3", [] { return sendfile64_to(3, source_fd); }, EPERM},
#endif
    {"fork", fork_child, EPERM},
    {"clone SIGCHLD", clone_child, EPERM},
    {"clone CLONE_VM|CLONE_VFORK|SIGCHLD", clone_vm_child, EPERM},
    {"ioctl FIONREAD", [] { return ioctl_fionread(pipe_read); }, ENOTTY},
#if defined(SYS_socketcall)
    {"socketcall SYS_SOCKET", socketcall_socket, EPERM},
#endif
#if defined(__x86_64__)
    {"int 0x80 getpid", int80_getpid, EPERM},
    {"x32 getpid", x32_getpid, EPERM},
#endif
    // s390x's mmap, whose arguments the filter cannot see, is refused.
    {"mmap and mprotect without PROT_EXEC", mmap_and_protect, filter_refuses_mmap ? EPERM : 0},
    {"fstat, fstatfs and fstatat of /sys", [] { return stat_folder("/sys"); }, 0},
    // Last: these close descriptor 1.
    {"openat /proc/self/fd of a pipe, O_WRONLY",
     [] { return reopen_for_writing(pipe_read, false); }, EPERM},
    {"openat2 /proc/self/fd of a pipe, O_WRONLY",
     [] { return reopen_for_writing(pipe_read, true); }, ENOSYS},
};

}  // namespace

int main() {
  // The file is removed at once: its descriptor is what is written to, and
  // no open of it is let through.
  int w = mkstemp(file);
  source_fd = mkstemp(source);
  int p[2];
  if (w < 0 || dup2(w, 3) != 3 || unlink(file) != 0 || source_fd < 0 ||
      write(source_fd, "x", 1) != 1 || unlink(source) != 0 || pipe2(p, O_CLOEXEC) != 0) {
    perror("confine_probe: setting up");
    return 1;
  }
  close(p[1]);
  pipe_read = p[0];
  snprintf(made, sizeof made, "%s.made", file);
  confinement c = confine_to("/sys");
  int answers[sizeof probes / sizeof probes[0]];
  for (size_t i = 0; i < sizeof probes / sizeof probes[0]; ++i) answers[i] = probes[i].act();
  fprintf(stderr,
          "confine_probe: no_new_privs %d, capabilities dropped %d, filter %d, Landlock %s%d\n",
          c.no_new_privs, c.caps_dropped, c.filtered, c.landlocked ? "ABI " : "not in force, ABI ",
          c.landlock_abi);
  bool ok = c.no_new_privs && c.caps_dropped && c.filtered && c.landlocked == (c.landlock_abi > 0);
  int wrong = 0;
  for (size_t i = 0; i < sizeof probes / sizeof probes[0]; ++i) {
    bool right = widened || answers[i] == probes[i].refused;
    wrong += !right;
    fprintf(stderr, "confine_probe: %s: %s%s%s\n", probes[i].what, name_of(answers[i]),
            right ? "" : ", not ", right ? "" : name_of(probes[i].refused));
  }
  if (!ok) fprintf(stderr, "confine_probe: FAIL: the confinement is not wholly in force\n");
  if (wrong) fprintf(stderr, "confine_probe: FAIL: %d calls not answered as they must be\n", wrong);
  return ok && !wrong ? 0 : 1;
}
