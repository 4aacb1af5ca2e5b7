// Faults the kernel would rarely give on its own (an address family it does not
// support, a failing fcntl, no descriptors left), injected into a child process
// so that the error paths of the descriptor wrappers run for real. Use only in
// the body of a death test: neither the filter nor the limit can be undone.
#pragma once

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace ravo::testing {

// Makes system call `nr` fail with `error`; with `argIndex` >= 0 only the calls
// whose argument of that index (its low 32 bits) equals `argValue`.
inline void failSyscall(int nr, int error, int argIndex = -1, uint32_t argValue = 0) {
  constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
  const uint32_t fail = SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA);
  const uint32_t argOffset =
      offsetof(seccomp_data, args) + static_cast<uint32_t>(argIndex < 0 ? 0 : argIndex) * 8;
  sock_filter prog[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, kAllow),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 1, 0),
      BPF_STMT(BPF_RET | BPF_K, kAllow),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argOffset),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, argValue, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, argIndex < 0 ? fail : kAllow),
      BPF_STMT(BPF_RET | BPF_K, fail),
  };
  sock_fprog fprog{static_cast<unsigned short>(sizeof prog / sizeof prog[0]), prog};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0)
    std::abort();
}

// Leaves the process without room for any new descriptor.
inline void exhaustDescriptors() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = 0;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) std::abort();
}

// Runs `body` (returning bool) in a child process and expects it to return true.
template <class F>
void expectInChild(F body) {
  EXPECT_EXIT(std::_Exit(body() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace ravo::testing
