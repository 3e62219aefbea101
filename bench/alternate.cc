// SPDX-License-Identifier: Apache-2.0

// The benchmark's timing driver. It runs the commands it compares in turn,
// round by round (A B A B ...), so that whatever else the machine does at a
// moment lands on all of them alike, and prints each round's times for
// bench/run to pair up.
//
//   bench-alternate run ROUNDS WARMUP -- DIR COMMAND ARG... [-- DIR ...]...
//     Per round, one run of each command in the order given, each in its own
//     folder DIR. Prints a line per round after WARMUP unrecorded ones: each
//     command's wall time from spawn to exit, in nanoseconds.
//   bench-alternate load ROUNDS PROCESSES EACH -- DIR COMMAND ARG... [...]
//     Per round and command, PROCESSES processes at once, each running the
//     command EACH times in a row. Prints a line per round: each command's
//     time for all PROCESSES * EACH runs, in nanoseconds.
//   bench-alternate fill DIR COUNT
//     Makes COUNT empty folders x0, x1, ... in DIR, which stand for users.
//
// "{}" in an argument becomes a number that no other run of that command
// gets, so every run makes a new entry and no clean-up runs between runs.
// Commands get the driver's environment and /dev/null as their standard
// descriptors. A run that does not exit with 0 stops the driver, which then
// exits with 1; a wrong command line exits with 2.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fd.h"

namespace {

constexpr std::string_view kUsage =
    "usage: bench-alternate run ROUNDS WARMUP -- DIR COMMAND ARG... [-- ...]\n"
    "       bench-alternate load ROUNDS PROCESSES EACH -- DIR COMMAND ARG... "
    "[-- ...]\n"
    "       bench-alternate fill DIR COUNT\n";
constexpr std::string_view kPlaceholder = "{}";
constexpr std::string_view kSeparator = "--";
// What Run and Wait return for a command that ran but did not exit with 0,
// apart from the errno values of calls that failed.
constexpr int kNonZeroExit = -1;

enum ExitStatus {
  kDone = 0,
  kFailed = 1,
  kWrongUsage = 2,
};

using quorvel_bench::Fd;

// One command under test: the folder it runs in, and its arguments, which
// may hold the placeholder.
struct Command {
  Fd dir;
  std::vector<std::string> args;
};

struct LoadShape {
  std::uint64_t processes = 0;
  std::uint64_t each = 0;
};

void Write(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

ExitStatus Fail(std::string_view what, int error) {
  const std::string why =
      error == kNonZeroExit ? "did not exit with 0" : std::strerror(error);
  Write(STDERR_FILENO, std::string("bench-alternate: ") + std::string(what) +
                           ": " + why + "\n");
  return kFailed;
}

std::int64_t Now() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return (static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000) + now.tv_nsec;
}

bool ParseCount(std::string_view text, std::uint64_t& count) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, count);
  return error == std::errc() && stop == end;
}

// The arguments of one run, with every placeholder replaced by `index`.
std::vector<std::string> Instantiate(const std::vector<std::string>& args,
                                     std::uint64_t index) {
  const std::string number = std::to_string(index);
  std::vector<std::string> result;
  result.reserve(args.size());
  for (const std::string& arg : args) {
    std::string& out = result.emplace_back();
    std::string_view rest = arg;
    for (std::size_t at; (at = rest.find(kPlaceholder)) != std::string::npos;
         rest.remove_prefix(at + kPlaceholder.size())) {
      out.append(rest.substr(0, at));
      out.append(number);
    }
    out.append(rest);
  }
  return result;
}

// Spawns commands with /dev/null as their standard descriptors.
class Spawner {
 public:
  Spawner() {
    ::posix_spawn_file_actions_init(&actions_);
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      ::posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", O_RDWR, 0);
    }
  }
  ~Spawner() { ::posix_spawn_file_actions_destroy(&actions_); }
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;
  Spawner(Spawner&&) = delete;
  Spawner& operator=(Spawner&&) = delete;

  // Runs `args` in the current folder to its end. Returns 0 when it exited
  // with 0, else kNonZeroExit or an errno value.
  int Run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& arg : args) {
      argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int error =
        ::posix_spawn(&pid, argv[0], &actions_, nullptr, argv.data(), environ);
    if (error != 0) return error;
    return Wait(pid);
  }

  // Waits for `pid` to end. Returns 0 when it exited with 0, else
  // kNonZeroExit or an errno value.
  static int Wait(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return errno;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : kNonZeroExit;
  }

 private:
  posix_spawn_file_actions_t actions_{};
};

// Splits "DIR COMMAND ARG... -- DIR COMMAND ARG..." into commands, opening
// each folder. Tells whether the list was well formed and every folder opened.
bool ParseCommands(std::span<char*> words, std::vector<Command>& commands) {
  std::vector<std::string> current;
  const auto finish = [&]() {
    if (current.size() < 2) return false;
    Fd dir(::open(current[0].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
      Fail(current[0], errno);
      return false;
    }
    commands.push_back({std::move(dir), {current.begin() + 1, current.end()}});
    current.clear();
    return true;
  };
  if (words.empty() || words[0] != kSeparator) return false;
  for (const char* word : words.subspan(1)) {
    if (word == kSeparator) {
      if (!finish()) return false;
    } else {
      current.emplace_back(word);
    }
  }
  return finish();
}

std::string FormatRound(const std::vector<std::int64_t>& times) {
  std::string line;
  for (const std::int64_t time : times) {
    if (!line.empty()) line += ' ';
    line += std::to_string(time);
  }
  return line + '\n';
}

ExitStatus RunRounds(std::uint64_t rounds, std::uint64_t warmup,
                     const std::vector<Command>& commands) {
  Spawner spawner;
  std::vector<std::int64_t> times(commands.size());
  for (std::uint64_t round = 0; round < warmup + rounds; ++round) {
    for (std::size_t i = 0; i < commands.size(); ++i) {
      const std::vector<std::string> args =
          Instantiate(commands[i].args, round);
      if (::fchdir(commands[i].dir.get()) != 0) return Fail("fchdir", errno);
      const std::int64_t start = Now();
      const int error = spawner.Run(args);
      times[i] = Now() - start;
      if (error != 0) return Fail(args[0], error);
    }
    if (round >= warmup) Write(STDOUT_FILENO, FormatRound(times));
  }
  return kDone;
}

// The work of one process under load: `shape.each` runs in a row, numbered
// from `first`. Never returns.
[[noreturn]] void RunWorker(const Command& command, const LoadShape& shape,
                            std::uint64_t first) {
  Spawner spawner;
  if (::fchdir(command.dir.get()) != 0) ::_exit(kFailed);
  for (std::uint64_t j = 0; j < shape.each; ++j) {
    if (spawner.Run(Instantiate(command.args, first + j)) != 0) {
      ::_exit(kFailed);
    }
  }
  ::_exit(kDone);
}

// Runs `shape.processes` workers at once and waits for all of them. Returns
// 0, or what Wait returned for the first that failed, or fork's errno.
int RunLoad(const Command& command, const LoadShape& shape,
            std::uint64_t first) {
  std::vector<pid_t> workers;
  int error = 0;
  for (std::uint64_t p = 0; p < shape.processes; ++p) {
    const pid_t pid = ::fork();
    if (pid == 0) RunWorker(command, shape, first + (p * shape.each));
    if (pid < 0) {
      error = errno;
      break;
    }
    workers.push_back(pid);
  }
  for (const pid_t pid : workers) {
    const int ended = Spawner::Wait(pid);
    if (error == 0) error = ended;
  }
  return error;
}

ExitStatus LoadRounds(std::uint64_t rounds, const LoadShape& shape,
                      const std::vector<Command>& commands) {
  const std::uint64_t per_round = shape.processes * shape.each;
  std::vector<std::int64_t> times(commands.size());
  for (std::uint64_t round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < commands.size(); ++i) {
      const std::int64_t start = Now();
      const int error = RunLoad(commands[i], shape, round * per_round);
      times[i] = Now() - start;
      if (error != 0) return Fail(commands[i].args[0], error);
    }
    Write(STDOUT_FILENO, FormatRound(times));
  }
  return kDone;
}

ExitStatus Fill(const char* path, std::uint64_t count) {
  const Fd dir(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return Fail(path, errno);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::string name = "x";
    name += std::to_string(i);
    if (::mkdirat(dir.get(), name.c_str(), 0755) != 0) {
      return Fail(name, errno);
    }
  }
  return kDone;
}

ExitStatus Usage() {
  Write(STDERR_FILENO, kUsage);
  return kWrongUsage;
}

ExitStatus Dispatch(std::span<char*> args) {
  if (args.empty()) return Usage();
  const std::string_view mode = args[0];
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::uint64_t third = 0;
  std::vector<Command> commands;
  if (mode == "fill" && args.size() == 3 && ParseCount(args[2], first)) {
    return Fill(args[1], first);
  }
  if (mode == "run" && args.size() > 3 && ParseCount(args[1], first) &&
      ParseCount(args[2], second) && ParseCommands(args.subspan(3), commands)) {
    return RunRounds(first, second, commands);
  }
  if (mode == "load" && args.size() > 4 && ParseCount(args[1], first) &&
      ParseCount(args[2], second) && ParseCount(args[3], third) &&
      ParseCommands(args.subspan(4), commands)) {
    return LoadRounds(first, {second, third}, commands);
  }
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  return Dispatch(std::span<char*>(argv + 1, argc > 0 ? argc - 1 : 0));
}
