// without_openat2 [--eperm] PROGRAM [ARG...]: runs PROGRAM as on a kernel
// that has no openat2 (older than 5.6): the call fails with ENOSYS; with
// --eperm, as in a sandbox that refuses the calls it does not know, with
// EPERM.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  bool eperm = argc > 1 && strcmp(argv[1], "--eperm") == 0;
  if (eperm) ++argv, --argc;
  if (argc < 2) {
    fprintf(stderr, "usage: without_openat2 [--eperm] PROGRAM [ARG...]\n");
    return 2;
  }
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (eperm ? EPERM : ENOSYS)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{sizeof filter / sizeof filter[0], filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    perror("without_openat2: seccomp");
    return 2;
  }
  execv(argv[1], argv + 1);
  perror("without_openat2: exec");
  return 2;
}
