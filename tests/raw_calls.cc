#include "tests/raw_calls.h"

#include <fcntl.h>
#include <linux/io_uring.h>
#include <linux/openat2.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

int errno_of(bool ok) { return ok ? 0 : errno; }

// 0 when a descriptor came, which is then closed.
int opened(long fd) {
  if (fd < 0) return errno;
  close(static_cast<int>(fd));
  return 0;
}

// A page of no file.
void* map(int prot, int flags = 0) {
  // cppcheck-suppress invalidFunctionArg ; the descriptor of no file
  return mmap(nullptr, 4096, prot, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
}

int waited(pid_t pid) {
  if (pid == 0) _exit(0);
  if (pid < 0) return errno;
  waitpid(pid, nullptr, 0);
  return 0;
}

}  // namespace

int mmap_executable() {
  void* p = map(PROT_READ | PROT_WRITE | PROT_EXEC);
  if (p == MAP_FAILED) return errno;
  munmap(p, 4096);
  return 0;
}

int mprotect_to_executable() {
  void* p = map(PROT_READ | PROT_WRITE);
  if (p == MAP_FAILED) return errno;
  int e = errno_of(mprotect(p, 4096, PROT_READ | PROT_EXEC) == 0);
  munmap(p, 4096);
  return e;
}

int pkey_mprotect_to_executable() {
  void* p = map(PROT_READ | PROT_WRITE);
  if (p == MAP_FAILED) return errno;
  // No key: as mprotect, on every processor.
  int e = errno_of(syscall(SYS_pkey_mprotect, p, 4096, PROT_READ | PROT_EXEC, -1) == 0);
  munmap(p, 4096);
  return e;
}

int mmap_and_protect() {
  void* p = map(PROT_READ | PROT_WRITE);
  if (p == MAP_FAILED) return errno;
  memset(p, 1, 4096);
  int e = errno_of(mprotect(p, 4096, PROT_READ) == 0);
  munmap(p, 4096);
  return e;
}

int stat_folder(const char* path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st;
  struct statfs fs;
  int e = errno_of(fstat(fd, &st) == 0 && fstatfs(fd, &fs) == 0 &&
                   fstatat(fd, ".", &st, AT_SYMLINK_NOFOLLOW) == 0);
  close(fd);
  return e;
}

#if defined(SYS_open)
int open_with(const char* path, int flags) {
  return opened(syscall(SYS_open, path, flags | O_CLOEXEC, 0644));
}
#endif

int openat_with(const char* path, int flags) {
  return opened(syscall(SYS_openat, AT_FDCWD, path, flags | O_CLOEXEC, 0644));
}

int openat2_with(const char* path, int flags) {
  open_how how{};
  how.flags = static_cast<unsigned>(flags | O_CLOEXEC);
  how.mode = flags & O_CREAT ? 0644 : 0;
  return opened(syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
}

int reopen_for_writing(int read_end, bool with_openat2) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", read_end);
  close(STDOUT_FILENO);
  long fd;
  if (with_openat2) {
    open_how how{};
    how.flags = O_WRONLY | O_CLOEXEC;
    fd = syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
  } else {
    fd = syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CLOEXEC);
  }
  if (fd < 0) return errno;
  int e = errno_of(write(static_cast<int>(fd), "x", 1) == 1);
  close(static_cast<int>(fd));
  return e;
}

int write_to(int fd) { return errno_of(syscall(SYS_write, fd, "x", 1) == 1); }
// The C library's, which makes the call with the offset as the processor's
// convention has it (in two halves, aligned to a pair of registers on 32-bit
// Arm).
int pwrite_to(int fd) { return errno_of(pwrite64(fd, "x", 1, 0) == 1); }

int writev_to(int fd) {
  iovec one{const_cast<char*>("x"), 1};
  return errno_of(syscall(SYS_writev, fd, &one, 1) == 1);
}

int pwritev2_to(int fd) {
  iovec one{const_cast<char*>("x"), 1};
  // At offset 0, in two halves on the 32-bit processors; no flags.
  return errno_of(syscall(SYS_pwritev2, fd, &one, 1, 0L, 0L, 0) == 1);
}

int sendfile_to(int out, int in) {
  long at = 0;  // the kernel's off_t
  return errno_of(syscall(SYS_sendfile, out, in, &at, 1) == 1);
}

#if defined(SYS_sendfile64)
int sendfile64_to(int out, int in) {
  long long at = 0;
  return errno_of(syscall(SYS_sendfile64, out, in, &at, 1) == 1);
}
#endif

int fork_child() { return waited(fork()); }
int clone_child() {
#if defined(__s390x__)
  long r = syscall(SYS_clone, 0, SIGCHLD, 0, 0, 0);  // the new stack first, then the flags
#else
  long r = syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
#endif
  return waited(static_cast<pid_t>(r));
}

int clone_vm_child() {
  // The child runs on a stack of its own, and leaves by returning from
  // the function, which the C library's clone turns into exit.
  static char stack[64 * 1024] __attribute__((aligned(16)));
  pid_t pid = clone([](void*) { return 0; }, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD,
                    nullptr);
  if (pid < 0) return errno;
  waitpid(pid, nullptr, 0);
  return 0;
}

int tgkill_to(pid_t pid) { return errno_of(syscall(SYS_tgkill, pid, pid, 0) == 0); }

int ioctl_fionread(int fd) {
  int n = 0;
  return errno_of(ioctl(fd, FIONREAD, &n) == 0);
}
int ioctl_fioclex(int fd) { return errno_of(ioctl(fd, FIOCLEX) == 0); }

int memfd() { return opened(syscall(SYS_memfd_create, "glimmet", 1U /* MFD_CLOEXEC */)); }

int io_uring() {
  io_uring_params params{};
  return opened(syscall(SYS_io_uring_setup, 1, &params));
}

int process_vm_write() {
  static char byte = 0;
  char one = 1;
  iovec local{&one, 1}, remote{&byte, 1};
  return errno_of(syscall(SYS_process_vm_writev, getpid(), &local, 1, &remote, 1, 0) == 1);
}

#if defined(SYS_socketcall)
int socketcall_socket() {
  long args[3] = {AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0};
  return opened(syscall(SYS_socketcall, 1 /* SYS_SOCKET */, args));
}
#endif

#if defined(__x86_64__)
namespace {

// What the kernel answered: the errno it gave, or 0.
int answer_of(long r) { return r < 0 && r > -4096 ? static_cast<int>(-r) : 0; }

long int80(long nr, long a, long b) {
  long r;
  // The kernel's 32-bit entry leaves r8 to r11 as it likes.
  asm volatile("int $0x80"
               : "=a"(r)
               : "a"(nr), "b"(a), "c"(b)
               : "memory", "r8", "r9", "r10", "r11");
  return r;
}

}  // namespace

int int80_getpid() { return answer_of(int80(20, STDOUT_FILENO, 0)); }

int int80_chmod(const char* path) {
  // A 32-bit call sees 32-bit pointers: the path goes below 4 GiB.
  void* low = map(PROT_READ | PROT_WRITE, MAP_32BIT);
  if (low == MAP_FAILED) return errno;
  snprintf(static_cast<char*>(low), 4096, "%s", path);
  int e = answer_of(int80(15, reinterpret_cast<long>(low), 0644));
  munmap(low, 4096);
  return e;
}

int x32_getpid() { return errno_of(syscall(0x40000000 | SYS_getpid) >= 0); }
#endif
