#include "preview/sandbox.h"

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace imagepreview::sandbox {

namespace {

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kArch = 0;
#endif

constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr uint32_t kRefuse = SECCOMP_RET_ERRNO | EPERM;
constexpr uint32_t kKill = SECCOMP_RET_KILL_PROCESS;

class Program {
 public:
  void add(sock_filter f) { code_.push_back(f); }
  void load(uint32_t offset) { add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
  void ret(uint32_t action) { add(BPF_STMT(BPF_RET | BPF_K, action)); }

  // nr == `nr`: `action`.
  void rule(long nr, uint32_t action) {
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1));
    ret(action);
  }
  // nr == `nr`: allowed when the low word of argument `arg` equals `value`, else `otherwise`.
  void ruleArgIs(long nr, int arg, uint32_t value, uint32_t otherwise) {
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 4));
    load(argLow(arg));
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1));
    ret(kAllow);
    ret(otherwise);
  }
  // nr == `nr`: allowed when every bit of `mask` is set in argument `arg`, else `otherwise`.
  void ruleArgHas(long nr, int arg, uint32_t mask, uint32_t otherwise) {
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 5));
    load(argLow(arg));
    add(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, mask));
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, mask, 0, 1));
    ret(kAllow);
    ret(otherwise);
  }
  // nr == `nr`: allowed when no bit of `mask` is set in argument `arg`, else `otherwise`.
  void ruleArgLacks(long nr, int arg, uint32_t mask, uint32_t otherwise) {
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 4));
    load(argLow(arg));
    add(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, mask, 1, 0));
    ret(kAllow);
    ret(otherwise);
  }

  std::vector<sock_filter>& code() { return code_; }

 private:
  // Both supported architectures are little-endian: the low word comes first.
  static uint32_t argLow(int arg) {
    return static_cast<uint32_t>(offsetof(seccomp_data, args) + arg * sizeof(uint64_t));
  }
  std::vector<sock_filter> code_;
};

}  // namespace

bool filterAvailable() { return kArch != 0; }

bool lockDown(int socketFd) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  if (!filterAvailable()) return true;
  Program p;
  p.load(offsetof(seccomp_data, arch));
  p.add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0));
  p.ret(kKill);
  p.load(offsetof(seccomp_data, nr));
#if defined(__x86_64__)
  // The x32 numbers are another way into the same calls.
  p.add(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));
  p.ret(kKill);
#endif

  // What a compromised decoder would want first: the network, other programs, other
  // processes. These end the helper at once rather than fail.
  for (long nr : {
           SYS_socket,
           SYS_socketpair,
           SYS_connect,
           SYS_bind,
           SYS_listen,
           SYS_accept,
           SYS_accept4,
           SYS_execve,
           SYS_execveat,
           SYS_ptrace,
           SYS_kill,
           SYS_process_vm_readv,
           SYS_process_vm_writev,
#ifdef SYS_fork
           SYS_fork,
#endif
#ifdef SYS_vfork
           SYS_vfork,
#endif
       }) {
    p.rule(nr, kKill);
  }

  // Reading the picture (the library reads through a duplicate of its descriptor), the
  // library's own pipes and eventfds; messages only on the server's socket.
  for (long nr : {
           SYS_read,
           SYS_readv,
           SYS_pread64,
           SYS_write,
           SYS_writev,
           SYS_lseek,
           SYS_close,
           SYS_fstat,
           SYS_newfstatat,
           SYS_fcntl,
           SYS_dup,
           SYS_dup3,
           SYS_ppoll,
#ifdef SYS_poll
           SYS_poll,
#endif
       }) {
    p.rule(nr, kAllow);
  }
  p.ruleArgIs(SYS_recvmsg, 0, static_cast<uint32_t>(socketFd), kRefuse);
  p.ruleArgIs(SYS_sendmsg, 0, static_cast<uint32_t>(socketFd), kRefuse);
  // Memory: the heap and the mappings of pixel buffers, never executable (all code was
  // loaded before the filter).
  p.ruleArgLacks(SYS_mmap, 2, PROT_EXEC, kRefuse);
  p.ruleArgLacks(SYS_mprotect, 2, PROT_EXEC, kRefuse);
  for (long nr : {SYS_brk, SYS_munmap, SYS_mremap, SYS_madvise}) p.rule(nr, kAllow);
  // Threads of the library's worker pool (a thread, never a process), their locks, signals
  // within the process (abort), clocks and sleeps, random seeds for hash tables.
  p.ruleArgHas(SYS_clone, 0, CLONE_THREAD | CLONE_VM, kKill);
  p.rule(SYS_clone3, SECCOMP_RET_ERRNO | ENOSYS);  // its flags lie in memory: use clone
  const uint32_t self = static_cast<uint32_t>(::getpid());
  p.ruleArgIs(SYS_tgkill, 0, self, kKill);
  for (long nr : {SYS_futex,        SYS_set_robust_list, SYS_rseq,
                  SYS_rt_sigaction, SYS_rt_sigprocmask,  SYS_rt_sigreturn,
                  SYS_sigaltstack,  SYS_sched_yield,     SYS_sched_getaffinity,
                  SYS_nanosleep,    SYS_clock_nanosleep, SYS_clock_gettime,
                  SYS_clock_getres, SYS_gettimeofday,    SYS_getpid,
                  SYS_gettid,       SYS_getrandom,       SYS_getrusage,
                  SYS_exit,         SYS_exit_group}) {
    p.rule(nr, kAllow);
  }
  // Its own limits, per picture (pid 0 is the caller).
  p.ruleArgIs(SYS_prlimit64, 0, 0, kRefuse);
  p.ret(kRefuse);

  sock_fprog prog{static_cast<unsigned short>(p.code().size()), p.code().data()};
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
}

}  // namespace imagepreview::sandbox
