// The system calls a confined process is left: what taking a snapshot and
// writing the report need, and no more.
#pragma once

#include <linux/audit.h>

// The processors the filter is written for, by the architecture the kernel
// tells it each call comes from: 64-bit x86, Arm, little-endian POWER and
// RISC-V, 32-bit x86, 32-bit Arm (EABI, little-endian: Debian's armhf and
// armel) and s390x. Elsewhere there is no filter, and confinement is the
// capabilities and Landlock alone.
#if defined(__x86_64__) && !defined(__ILP32__)
#define GLIMMET_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define GLIMMET_AUDIT_ARCH AUDIT_ARCH_AARCH64
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define GLIMMET_AUDIT_ARCH AUDIT_ARCH_PPC64LE
#elif defined(__riscv) && __riscv_xlen == 64
#define GLIMMET_AUDIT_ARCH AUDIT_ARCH_RISCV64
#elif defined(__i386__)
#define GLIMMET_AUDIT_ARCH AUDIT_ARCH_I386
#elif defined(__arm__) && defined(__ARM_EABI__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define GLIMMET_AUDIT_ARCH AUDIT_ARCH_ARM
#elif defined(__s390x__)
#define GLIMMET_AUDIT_ARCH AUDIT_ARCH_S390X
#endif

#if defined(GLIMMET_AUDIT_ARCH)
inline constexpr bool system_call_filter_written = true;
#else
inline constexpr bool system_call_filter_written = false;
#endif

// On s390x, mmap takes its arguments in memory, where a filter cannot see
// whether the mapping is to be executable, and the processor has no other
// mmap: a filtered process maps nothing, and the C library takes memory
// from brk instead (a thread, whose stack it maps, does not start).
#if defined(__s390x__)
inline constexpr bool filter_refuses_mmap = true;
#else
inline constexpr bool filter_refuses_mmap = false;
#endif

// From now on, for this thread and those it starts, every system call but
// those fails with an errno (EPERM; ENOSYS for openat2 and clone3, whose
// arguments a filter cannot see, so that the C library and the sysfs source
// fall back to the calls it can; ENOTTY for ioctl): reading, listing, stat
// and readlink; opening only to read; writing only to standard output and
// error; memory that cannot be executed; futexes and signals to the process
// itself; starting threads, no other process. Calls of another calling
// convention of the processor (amd64's int 0x80 and x32, a 64-bit call from
// a 32-bit process, s390x's 31-bit calls) are refused. Needs no_new_privs.
// False where the kernel refuses the filter, the processor is not one it is
// written for, or the program built does not check out: the process then
// goes on without it, as confine_to goes on without whatever the kernel
// lacks.
bool filter_system_calls();
