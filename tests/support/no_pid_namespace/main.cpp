// Runs a program where no PID namespace can be made, as under a container's seccomp profile or a
// unit with RestrictNamespaces: clone and unshare with CLONE_NEWPID fail with EPERM, clone3 (whose
// flags a filter cannot read) with ENOSYS, so that callers fall back to clone. Everything else is
// allowed, for the program and whatever it starts.
//
//   edge-no-pid-namespace PROGRAM [ARGUMENT...]
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: edge-no-pid-namespace PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  constexpr unsigned kArchAt = offsetof(seccomp_data, arch);
  constexpr unsigned kNumberAt = offsetof(seccomp_data, nr);
  // The flags are the first argument of both calls; CLONE_NEWPID is in its low 32 bits.
  constexpr unsigned kFlagsAt = offsetof(seccomp_data, args);
  static_assert(CLONE_NEWPID <= 0xffffffffu);
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArchAt),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNumberAt),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unshare, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFlagsAt),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_NEWPID, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
    std::fprintf(stderr, "edge-no-pid-namespace: no filter: %s\n", std::strerror(errno));
    return 2;
  }
  ::execv(argv[1], argv + 1);
  std::fprintf(stderr, "edge-no-pid-namespace: %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
