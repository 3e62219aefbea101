// SPDX-License-Identifier: Apache-2.0

// seccomp_exec: runs a command under a seccomp filter that answers each call
// of the system calls named, and lets every other call through. By default
// it kills the whole process (SECCOMP_RET_KILL_PROCESS, SIGSYS) at the first
// such call, as systemd's SystemCallFilter= does without
// SystemCallErrorNumber=; with --errno it skips the call and answers it with
// that error (SECCOMP_RET_ERRNO), as SystemCallErrorNumber= and a container's
// profile do, and --errno=0 makes the call a no-op that reports success. A
// call made by another architecture's convention (a 32-bit call of a 64-bit
// process, say) is killed, since its numbers are not the ones named.
//
// Usage: seccomp_exec [--errno=ERROR] CALL[,CALL...] COMMAND [ARGUMENT...]
// where each CALL is one of the names below or a number, and ERROR one of
// the names below or a number. It sets PR_SET_NO_NEW_PRIVS, which lets a
// process without CAP_SYS_ADMIN install a filter, and keeps the filter across
// the exec. Exits 125 where it cannot install the filter, 127 where it cannot
// start the command.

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
#include <limits>
#include <span>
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

// A system call or an error, by its name and number.
struct Named {
  std::string_view name;
  long number;
};
constexpr Named kCalls[] = {
    {"io_uring_setup", __NR_io_uring_setup},
    {"io_uring_enter", __NR_io_uring_enter},
    {"io_uring_register", __NR_io_uring_register},
    {"renameat2", __NR_renameat2},
    {"fsync", __NR_fsync},
    {"fdatasync", __NR_fdatasync},
    {"syncfs", __NR_syncfs},
    {"sync", __NR_sync},
};
constexpr Named kErrors[] = {
    {"EPERM", EPERM},
    {"EACCES", EACCES},
    {"ENOSYS", ENOSYS},
};

// The number that `word` gives: a name of the list, or a number from 0 to
// `most`; or -1.
long NumberOf(std::string_view word, std::span<const Named> names, long most) {
  for (const Named& named : names) {
    if (named.name == word) return named.number;
  }
  const std::string text(word);
  char* end = nullptr;
  errno = 0;
  const long number = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || number < 0 ||
      number > most) {
    return -1;
  }
  return number;
}

sock_filter Statement(unsigned short code, unsigned value) {
  return {code, 0, 0, value};
}

sock_filter Jump(unsigned short code, unsigned value, unsigned char if_true,
                 unsigned char if_false) {
  return {code, if_true, if_false, value};
}

// The filter: another architecture is killed; each call named gets the
// answer; everything else is allowed.
std::vector<sock_filter> Filter(const std::vector<long>& numbers,
                                unsigned answer) {
  std::vector<sock_filter> program = {
      Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      Jump(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      Statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (const long number : numbers) {
    program.push_back(
        Jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 1));
    program.push_back(Statement(BPF_RET | BPF_K, answer));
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
  constexpr std::string_view kErrnoOption = "--errno=";
  unsigned answer = SECCOMP_RET_KILL_PROCESS;
  int first = 1;
  if (argc > 1 && std::string_view(argv[1]).starts_with(kErrnoOption)) {
    const std::string_view word =
        std::string_view(argv[1]).substr(kErrnoOption.size());
    const long error = NumberOf(word, kErrors, SECCOMP_RET_DATA);
    if (error < 0) {
      Complain("no such error: " + std::string(word));
      return kCannotFilter;
    }
    answer = SECCOMP_RET_ERRNO | static_cast<unsigned>(error);
    first = 2;
  }
  if (argc < first + 2) {
    Complain("usage: " + std::string(argv[0]) +
             " [--errno=ERROR] CALL[,CALL...] COMMAND [ARGUMENT...]");
    return kCannotFilter;
  }
  std::vector<long> numbers;
  const std::string_view list = argv[first];
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view word = list.substr(start, end - start);
    const long number =
        NumberOf(word, kCalls, std::numeric_limits<long>::max());
    if (number < 0) {
      Complain("no such system call: " + std::string(word));
      return kCannotFilter;
    }
    numbers.push_back(number);
    start = end + 1;
  }
  std::vector<sock_filter> program = Filter(numbers, answer);
  const sock_fprog filter = {static_cast<unsigned short>(program.size()),
                             program.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    Complain("cannot install the filter: " + std::string(std::strerror(errno)));
    return kCannotFilter;
  }
  char** const command = &argv[first + 1];
  ::execvp(command[0], command);
  Complain("cannot run " + std::string(command[0]) + ": " +
           std::strerror(errno));
  return kCannotRun;
}
