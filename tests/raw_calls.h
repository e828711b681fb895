// System calls as an attacker makes them, each giving 0 where the kernel
// did what was asked, else its errno: the confinement's test makes them in
// confined processes (confine_test.cc), and so does the probe that the
// live-kernel guests run (confine_probe.cc).
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>

// Memory that can be executed: mapped so at once, or made so afterwards.
int mmap_executable();
int mprotect_to_executable();
int pkey_mprotect_to_executable();
// What the process itself does with memory: mapped to read and write, then
// to read only.
int mmap_and_protect();
// What the snapshot asks of a folder through the C library: fstat,
// fstatfs and fstatat.
int stat_folder(const char* path);

// openat and openat2 as they are, without the C library between.
int openat_with(const char* path, int flags);
int openat2_with(const char* path, int flags);
#if defined(SYS_open)
// The processor's older open, where it has one.
int open_with(const char* path, int flags);
#endif
// Descriptor 1 closed, the pipe of read_end opened again for writing
// through /proc/self/fd, to become descriptor 1, and written to.
int reopen_for_writing(int read_end, bool with_openat2);
int write_to(int fd);
int pwrite_to(int fd);
int writev_to(int fd);
int pwritev2_to(int fd);
// A byte of in sent to out; on the 32-bit processors with the 32-bit
// offset, and with the 64-bit one as the C library sends.
int sendfile_to(int out, int in);
#if defined(SYS_sendfile64)
int sendfile64_to(int out, int in);
#endif

// A new process, through the C library's fork and through clone alone;
// the child leaves at once.
int fork_child();
int clone_child();
// A process that shares the memory and runs until it leaves, as vfork and
// posix_spawn make one: clone with CLONE_VM and CLONE_VFORK.
int clone_vm_child();
int tgkill_to(pid_t pid);
// Descriptors: what is there to read, and close-on-exec set.
int ioctl_fionread(int fd);
int ioctl_fioclex(int fd);
int memfd();
int io_uring();
// A byte written into the process's own memory as into another's.
int process_vm_write();

#if defined(SYS_socketcall)
// A socket through the multiplexed socket call of the 32-bit processors.
int socketcall_socket();
#endif

#if defined(__x86_64__)
// The 32-bit calls through int 0x80, whose numbers are other calls' in the
// 64-bit table (getpid is 20, writev there; chmod 15, rt_sigreturn), and
// an x32 call.
int int80_getpid();
int int80_chmod(const char* path);
int x32_getpid();
#endif
