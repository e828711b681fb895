#include "platform/syscall_filter.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

// A plain BPF program rather than libseccomp: Debian 12 has no libseccomp
// for riscv64, and for arm64 and ppc64el only as foreign packages that pull
// the build machine's C library along; the numbers come from the target's
// own headers, so one program serves every processor (syscall_filter.h
// names them).
#if defined(GLIMMET_AUDIT_ARCH)

namespace {

// Where the low 32 bits of argument i are in seccomp_data.
constexpr uint32_t arg(int i) {
  return static_cast<uint32_t>(offsetof(seccomp_data, args) +
                               sizeof(uint64_t) * static_cast<size_t>(i) +
                               (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0));
}

// A filter: a few steps first, then a search over the call numbers that
// leads each to its answer. The kernel's work to take it in grows with its
// length and, most, with the steps each number takes through it: it runs
// the filter for every number of the processor's table, to learn which
// calls it may let through unasked. So the search splits the numbers into
// runs that have one answer (the numbers between those listed are one run
// with the listed ones beside them that get the same answer), and splits
// the runs where they hold about as many numbers on each side: the long
// runs of numbers that no call listed has are found in a few steps, and a
// number that is listed needs no step to check it is the one.
class program {
 public:
  void op(uint16_t code, uint32_t k, uint8_t jt = 0, uint8_t jf = 0) {
    put(sock_filter{code, jt, jf, k});
  }
  void ret(uint32_t action) { op(BPF_RET | BPF_K, action); }
  void load(uint32_t offset) { op(BPF_LD | BPF_W | BPF_ABS, offset); }
  // The call nr is allowed outright.
  void allow(long nr) { keep({static_cast<uint32_t>(nr), call::outright, 0, 0, 0, -1, 0}); }
  // The call nr fails with err.
  void fail(long nr, int err) {
    keep({static_cast<uint32_t>(nr), call::with_errno, 0, 0, 0, -1, static_cast<uint32_t>(err)});
  }
  // The call nr is allowed where its argument i, masked, is value (or, with
  // a second value, either); else it fails with EPERM.
  void allow_if(long nr, int i, uint32_t mask, uint32_t value, int64_t other = -1) {
    keep({static_cast<uint32_t>(nr), call::on_argument, i, mask, value, other, 0});
  }
  // Every number from nr on fails with EPERM, whatever is listed.
  void refuse_from(uint32_t nr) { refused_from_ = nr; }
  // With the call's number loaded: each call added, and otherwise action
  // (SECCOMP_RET_ALLOW, or SECCOMP_RET_ERRNO with EPERM).
  bool load_into_kernel(uint32_t action) {
    if (ncalls_ > max_calls) return false;
    std::sort(calls_, calls_ + ncalls_, [](const call& a, const call& b) { return a.nr < b.nr; });
    if (!into_runs(action == SECCOMP_RET_ALLOW ? run::allowed : run::refused) || nruns_ < 2)
      return false;
    search(0, nruns_);
    size_t allowed = n_;
    ret(SECCOMP_RET_ALLOW);
    size_t refused = n_;
    ret(SECCOMP_RET_ERRNO | EPERM);
    if (n_ > max || nfixes_ > max_fixes) return false;
    // Every jump goes forward, and reaches within the 255 steps a jump can.
    for (size_t i = 0; i < nfixes_; ++i) {
      const fix& f = fixes_[i];
      size_t to = f.to == target::allowed ? allowed : f.to == target::refused ? refused : f.step;
      if (to <= f.at || to - f.at - 1 > 255) return false;
      auto offset = static_cast<uint8_t>(to - f.at - 1);
      (f.if_true ? at_[f.at].jt : at_[f.at].jf) = offset;
    }
    sock_fprog prog{static_cast<unsigned short>(n_), at_};
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) == 0;
  }

 private:
  struct call {
    uint32_t nr;
    enum { outright, with_errno, on_argument } kind;
    int arg;
    uint32_t mask, value;
    int64_t other;
    uint32_t err;
  };
  // Numbers from lo up to the next run's lo, with one answer: the allowing
  // or refusing step at the end, or a call's own steps.
  struct run {
    uint32_t lo;
    uint32_t numbers;  // how many the kernel runs the filter for
    enum { allowed, refused, own } kind;
    size_t call;
  };
  // A jump whose length is known once every step is put.
  enum class target { allowed, refused, step };
  struct fix {
    size_t at;  // the jump
    bool if_true;
    target to;
    size_t step;
  };
  void keep(const call& c) {
    if (ncalls_ < max_calls) calls_[ncalls_] = c;
    ++ncalls_;
  }
  void put(sock_filter f) {
    if (n_ < max) at_[n_] = f;
    ++n_;
  }
  void jump(size_t at, bool if_true, target to, size_t step = 0) {
    if (nfixes_ < max_fixes) fixes_[nfixes_] = {at, if_true, to, step};
    ++nfixes_;
  }
  // Past the last number listed, the kernel's table goes on for a few
  // dozen calls that no processor's headers here know yet.
  static constexpr uint32_t beyond = 32;
  void add(uint32_t lo, uint32_t numbers, decltype(run::kind) kind, size_t c = 0) {
    if (nruns_ > 0 && kind != run::own && runs_[nruns_ - 1].kind == kind) {
      runs_[nruns_ - 1].numbers += numbers;
      return;
    }
    runs_[nruns_++] = {lo, numbers, kind, c};
  }
  bool into_runs(decltype(run::kind) unlisted) {
    uint32_t next = 0;
    for (size_t i = 0; i < ncalls_; ++i) {
      const call& c = calls_[i];
      // Each number once, and none where all are refused.
      if ((i > 0 && c.nr == calls_[i - 1].nr) || c.nr >= refused_from_) return false;
      if (c.nr > next) add(next, c.nr - next, unlisted);
      if (c.kind == call::outright)
        add(c.nr, 1, run::allowed);
      else if (c.kind == call::with_errno && c.err == EPERM)
        add(c.nr, 1, run::refused);
      else
        add(c.nr, 1, run::own, i);
      next = c.nr + 1;
    }
    if (next < refused_from_) add(next, std::min(refused_from_ - next, beyond), unlisted);
    if (refused_from_ != ~0u) add(refused_from_, 0, run::refused);
    return true;
  }
  // The runs lo to hi, from the step about to be put.
  void search(size_t lo, size_t hi) {
    if (hi - lo == 1) {
      own(calls_[runs_[lo].call]);
      return;
    }
    uint64_t all = 0;
    for (size_t i = lo; i < hi; ++i) all += runs_[i].numbers;
    size_t mid = lo + 1;
    uint64_t below = runs_[lo].numbers;
    // The split where the numbers below come nearest to half of them.
    while (mid + 1 < hi && 2 * below + runs_[mid].numbers < all) below += runs_[mid++].numbers;
    size_t at = n_;
    op(BPF_JMP | BPF_JGE | BPF_K, runs_[mid].lo);
    side(at, false, lo, mid);
    side(at, true, mid, hi);
  }
  void side(size_t at, bool if_true, size_t lo, size_t hi) {
    if (hi - lo == 1 && runs_[lo].kind != run::own) {
      jump(at, if_true, runs_[lo].kind == run::allowed ? target::allowed : target::refused);
      return;
    }
    jump(at, if_true, target::step, n_);
    search(lo, hi);
  }
  // A call's own steps: its errno, or a look at its argument.
  void own(const call& c) {
    if (c.kind == call::with_errno) {
      ret(SECCOMP_RET_ERRNO | c.err);
      return;
    }
    load(arg(c.arg));
    if (c.mask != ~0u) op(BPF_ALU | BPF_AND | BPF_K, c.mask);
    if (c.other >= 0) {
      jump(n_, true, target::allowed);
      op(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(c.other));
    }
    jump(n_, true, target::allowed);
    jump(n_, false, target::refused);
    op(BPF_JMP | BPF_JEQ | BPF_K, c.value);
  }

  static constexpr size_t max = 255;
  static constexpr size_t max_calls = 64;
  static constexpr size_t max_fixes = 8 * max_calls + 8;  // two a split, three a call
  sock_filter at_[max];
  size_t n_ = 0;
  call calls_[max_calls];
  size_t ncalls_ = 0;
  run runs_[2 * max_calls + 2];
  size_t nruns_ = 0;
  fix fixes_[max_fixes];
  size_t nfixes_ = 0;
  uint32_t refused_from_ = ~0u;
};

// The first steps: a call of another processor's calling convention (on
// amd64 the 32-bit int 0x80, whose numbers mean other calls) is refused
// before its number is read; amd64's x32 calls, numbered from 0x40000000,
// by their number.
void only_this_processor(program& p) {
  p.load(offsetof(seccomp_data, arch));
  p.op(BPF_JMP | BPF_JEQ | BPF_K, GLIMMET_AUDIT_ARCH, 1, 0);
  p.ret(SECCOMP_RET_ERRNO | EPERM);
  p.load(offsetof(seccomp_data, nr));
#if defined(__x86_64__)
  p.refuse_from(0x40000000);
#endif
}

// Opening to read alone: no write access, nothing made or emptied. openat2's
// flags are out of the filter's sight, and Landlock's too where what is
// opened is a pipe or a socket (through /proc/self/fd): the callers fall
// back to openat.
void only_reading_opens(program& p) {
  constexpr uint32_t writes = O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND | (O_TMPFILE & ~O_DIRECTORY);
  p.allow_if(SYS_openat, 2, writes, 0);
#if defined(SYS_open)
  p.allow_if(SYS_open, 1, writes, 0);
#endif
  p.fail(SYS_openat2, ENOSYS);
}

}  // namespace

#if defined(GLIMMET_SANITIZE) || defined(GLIMMET_TSAN)

// The sanitizers' runtimes stop the threads with ptrace from a task of their
// own, and write their reports to descriptors open already: under them only
// the calls of another calling convention, opens but to read, what makes,
// changes or removes a file or its mode, owner, times or attributes, and
// sockets and running a program are refused.
bool filter_system_calls() {
  program p;
  only_this_processor(p);
  only_reading_opens(p);
  for (long nr : {
         long{SYS_fchmod}, long{SYS_fchmodat}, long{SYS_fchown}, long{SYS_fchownat},
             long{SYS_utimensat}, long{SYS_setxattr}, long{SYS_lsetxattr}, long{SYS_fsetxattr},
             long{SYS_removexattr}, long{SYS_lremovexattr}, long{SYS_fremovexattr},
             long{SYS_truncate}, long{SYS_ftruncate}, long{SYS_unlinkat}, long{SYS_renameat2},
             long{SYS_mkdirat}, long{SYS_mknodat}, long{SYS_linkat}, long{SYS_symlinkat},
             long{SYS_socket}, long{SYS_socketpair}, long{SYS_execve}, long{SYS_execveat},
#if defined(SYS_chmod)
             long{SYS_chmod},
#endif
#if defined(SYS_fchmodat2)
             long{SYS_fchmodat2},
#endif
#if defined(SYS_chown)
             long{SYS_chown},
#endif
#if defined(SYS_lchown)
             long{SYS_lchown},
#endif
#if defined(SYS_utime)
             long{SYS_utime},
#endif
#if defined(SYS_utimes)
             long{SYS_utimes},
#endif
#if defined(SYS_futimesat)
             long{SYS_futimesat},
#endif
#if defined(SYS_unlink)
             long{SYS_unlink},
#endif
#if defined(SYS_rename)
             long{SYS_rename},
#endif
#if defined(SYS_mkdir)
             long{SYS_mkdir}, long{SYS_rmdir}, long{SYS_mknod}, long{SYS_link}, long{SYS_symlink},
             long{SYS_creat},
#endif
#if defined(SYS_renameat)
             long{SYS_renameat},
#endif
#if defined(SYS_socketcall)
             long{SYS_socketcall},
#endif
#if defined(SYS_truncate64)
             long{SYS_truncate64}, long{SYS_ftruncate64},
#endif
#if defined(SYS_chown32)
             long{SYS_chown32}, long{SYS_fchown32}, long{SYS_lchown32},
#endif
#if defined(SYS_utimensat_time64)
             long{SYS_utimensat_time64},
#endif
       })
    p.fail(nr, EPERM);
  return p.load_into_kernel(SECCOMP_RET_ALLOW);
}

#else

bool filter_system_calls() {
  program p;
  only_this_processor(p);

  // Reading: listings, links, stat. The 32-bit processors stat through
  // statx (fstatat64 where the kernel lacks it) and take a filesystem's
  // statistics with fstatfs64, as do ppc64el and s390x.
  for (long nr : {long{SYS_readlinkat}, long{SYS_getdents64}, long{SYS_close}, long{SYS_read}})
    p.allow(nr);
#if defined(SYS_newfstatat)
  p.allow(SYS_newfstatat);
  p.allow(SYS_fstat);
  p.allow(SYS_fstatfs);
#else
  p.allow(SYS_fstatat64);
#endif
#if defined(SYS_fstatfs64)
  p.allow(SYS_fstatfs64);
#endif
#if defined(SYS_statx)
  p.allow(SYS_statx);
#endif
  only_reading_opens(p);
  // clone3's flags are out of the filter's sight: the C library falls back
  // to clone.
  p.fail(SYS_clone3, ENOSYS);
  p.allow_if(SYS_write, 0, ~0u, STDOUT_FILENO, STDERR_FILENO);
  p.allow_if(SYS_writev, 0, ~0u, STDOUT_FILENO, STDERR_FILENO);
  // No ioctl at all: every number differs between processors, and the
  // only one asked, the C library's test whether standard output is a
  // terminal, then answers no, as for a file (the report is written at
  // once when whole; a pseudo-terminal, known by its device number, still
  // gets it line by line).
  p.fail(SYS_ioctl, ENOTTY);
  // Memory, none of it executable: what the process runs was mapped before.
  // The 32-bit processors map with mmap2; their mmap, as s390x's only one,
  // takes its arguments in memory, and is refused (syscall_filter.h).
#if defined(SYS_mmap2)
  p.allow_if(SYS_mmap2, 2, PROT_EXEC, 0);
#elif !defined(__s390x__)
  p.allow_if(SYS_mmap, 2, PROT_EXEC, 0);
#endif
  p.allow_if(SYS_mprotect, 2, PROT_EXEC, 0);
  // Threads and their waits; the 32-bit processors wait and tell the time
  // with 64-bit times too.
  for (long nr :
       {long{SYS_brk}, long{SYS_munmap}, long{SYS_mremap}, long{SYS_madvise}, long{SYS_futex},
        long{SYS_sched_yield}, long{SYS_sched_getaffinity}, long{SYS_set_robust_list},
        long{SYS_gettid}, long{SYS_getpid}, long{SYS_clock_gettime}})
    p.allow(nr);
#if defined(SYS_futex_time64)
  p.allow(SYS_futex_time64);
  p.allow(SYS_clock_gettime64);
#endif
#if defined(SYS_rseq)
  p.allow(SYS_rseq);
#endif
  // s390x's clone takes the new stack first and the flags second.
#if defined(__s390x__)
  p.allow_if(SYS_clone, 1, CLONE_THREAD, CLONE_THREAD);
#else
  p.allow_if(SYS_clone, 0, CLONE_THREAD, CLONE_THREAD);
#endif
  // Signals: the process's own, as abort() raises them.
  for (long nr : {long{SYS_rt_sigprocmask}, long{SYS_rt_sigaction}, long{SYS_rt_sigreturn},
                  long{SYS_restart_syscall}, long{SYS_exit}, long{SYS_exit_group}})
    p.allow(nr);
  p.allow_if(SYS_tgkill, 0, ~0u, static_cast<uint32_t>(getpid()));
  return p.load_into_kernel(SECCOMP_RET_ERRNO | EPERM);
}

#endif

#else

bool filter_system_calls() { return false; }

#endif
