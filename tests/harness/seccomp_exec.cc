// SPDX-License-Identifier: Apache-2.0

// seccomp_exec: runs a command under a seccomp filter that kills the whole
// process (SECCOMP_RET_KILL_PROCESS, SIGSYS) at the first call of any of the
// system calls named, and lets every other call through, as systemd's
// SystemCallFilter= does without SystemCallErrorNumber=. A call made by
// another architecture's convention (a 32-bit call of a 64-bit process, say)
// is killed too, since its numbers are not the ones named.
//
// Usage: seccomp_exec CALL[,CALL...] COMMAND [ARGUMENT...]
// where each CALL is one of the names below or a number. It sets
// PR_SET_NO_NEW_PRIVS, which lets a process without CAP_SYS_ADMIN install a
// filter, and keeps the filter across the exec. Exits 125 where it cannot
// install the filter, 127 where it cannot start the command.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
constexpr unsigned kArch = AUDIT_ARCH_I386;
#elif defined(__arm__)
constexpr unsigned kArch = AUDIT_ARCH_ARM;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr unsigned kArch = AUDIT_ARCH_RISCV64;
#else
#error "seccomp_exec knows no audit architecture for this target"
#endif

constexpr int kCannotFilter = 125;
constexpr int kCannotRun = 127;

struct Call {
  std::string_view name;
  long number;
};
constexpr Call kCalls[] = {
    {"io_uring_setup", __NR_io_uring_setup},
    {"io_uring_enter", __NR_io_uring_enter},
    {"io_uring_register", __NR_io_uring_register},
};

// The number of the call named by `word`, a name of kCalls or a number, or
// -1.
long CallNumber(std::string_view word) {
  for (const Call& call : kCalls) {
    if (call.name == word) return call.number;
  }
  const std::string text(word);
  char* end = nullptr;
  errno = 0;
  const long number = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || number < 0) return -1;
  return number;
}

sock_filter Statement(unsigned short code, unsigned value) {
  return {code, 0, 0, value};
}

sock_filter Jump(unsigned short code, unsigned value, unsigned char if_true,
                 unsigned char if_false) {
  return {code, if_true, if_false, value};
}

// The filter: another architecture is killed; each call named is killed;
// everything else is allowed.
std::vector<sock_filter> Filter(const std::vector<long>& numbers) {
  std::vector<sock_filter> program = {
      Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      Jump(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      Statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (const long number : numbers) {
    program.push_back(
        Jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 1));
    program.push_back(Statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  }
  program.push_back(Statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return program;
}

// Says `message` on stderr; there is nowhere left to tell a failure to.
void Complain(const std::string& message) {
  static_cast<void>(
      std::fputs(("seccomp_exec: " + message + "\n").c_str(), stderr));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    Complain("usage: " + std::string(argv[0]) +
             " CALL[,CALL...] COMMAND [ARGUMENT...]");
    return kCannotFilter;
  }
  std::vector<long> numbers;
  const std::string_view list = argv[1];
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view word = list.substr(start, end - start);
    const long number = CallNumber(word);
    if (number < 0) {
      Complain("no such system call: " + std::string(word));
      return kCannotFilter;
    }
    numbers.push_back(number);
    start = end + 1;
  }
  std::vector<sock_filter> program = Filter(numbers);
  const sock_fprog filter = {static_cast<unsigned short>(program.size()),
                             program.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    Complain("cannot install the filter: " + std::string(std::strerror(errno)));
    return kCannotFilter;
  }
  ::execvp(argv[2], &argv[2]);
  Complain("cannot run " + std::string(argv[2]) + ": " + std::strerror(errno));
  return kCannotRun;
}
