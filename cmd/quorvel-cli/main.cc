// SPDX-License-Identifier: Apache-2.0

// quorvel-cli: lays out the folder of a new user in the repository folder
// "users" of the current directory. All it says goes to standard error.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "repository.h"

namespace {

// The command's fixed texts. Refusals of the library, and a user made but not
// flushed, carry their own messages ("Invalid user name", "User already
// exists", "User created but not flushed to disk: ...").
constexpr std::string_view kHeader[] = {
    "Quorvel",
    "Commands",
    "new <name> - Creates a new user",
};
constexpr std::string_view kNewCommand = "new";
constexpr std::string_view kNoCommand = "No command given";
constexpr std::string_view kInvalidArguments = "Invalid number of arguments";
constexpr std::string_view kInvalidCommand = "Invalid command";
constexpr std::string_view kCouldNotCreate = "Could not create user: ";
constexpr char kRepository[] = "users";

enum ExitStatus {
  kCreated = 0,
  kFailed = 1,
  kUsage = 2,
};

// The signals by which a user or a system asks a run to stop: the terminal's
// interrupt (Ctrl-C) and hang-up, and kill's default.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Set by the first stop signal, and read by the library between its steps.
std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free,
              "a signal handler may only touch a lock-free atomic");
// Which signal that was, to end the process by it once the run has ended.
volatile std::sig_atomic_t stop_signal = 0;

extern "C" void RequestStop(int signal) {
  if (stop_signal == 0) stop_signal = signal;
  stop_requested.store(true, std::memory_order_relaxed);
}

// Turns the stop signals into a request that the library heeds before its
// move, so that an interrupted run removes what it made. A signal the process
// was started with ignored (nohup, a background job of a shell) stays
// ignored. Without SA_RESTART, a call that the signal cuts short fails with
// EINTR, which the library looks into before it makes the call again: the
// kernel's own restart of a create would not look, and on a network file
// system could find the entry it had just made and take it for another's.
void CatchStopSignals() {
  struct sigaction action {};
  action.sa_handler = RequestStop;
  sigemptyset(&action.sa_mask);
  for (const int signal : kStopSignals) sigaddset(&action.sa_mask, signal);
  for (const int signal : kStopSignals) {
    struct sigaction old {};
    if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
      continue;
    }
    static_cast<void>(::sigaction(signal, &action, nullptr));
  }
}

// Ends the process by `signal`, as it would have ended without the handler,
// so that a shell or a caller sees which signal stopped it.
[[noreturn]] void EndBy(int signal) {
  static_cast<void>(std::signal(signal, SIG_DFL));
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  static_cast<void>(::sigprocmask(SIG_UNBLOCK, &set, nullptr));
  static_cast<void>(std::raise(signal));
  std::_Exit(128 + signal);
}

// Looks at descriptors 0 to 2 once, before anything is written. Any of them
// that is closed gets /dev/null, so that no file the run opens takes one of
// their numbers and receives a message. Tells whether standard error can take
// the header at once: a reader that has stopped reading must not hold up the
// run, and once a pipe has room for one write it takes a few short lines.
bool PrepareStandardDescriptors() {
  pollfd fds[] = {{0, 0, 0}, {1, 0, 0}, {2, POLLOUT, 0}};
  if (::poll(fds, 3, 0) < 0) {
    // Under a limit of fewer than three open files, poll refuses a set of
    // three; each descriptor on its own still gets an answer.
    for (pollfd& fd : fds) {
      if (::poll(&fd, 1, 0) < 0) fd.revents = 0;
    }
  }
  for (const pollfd& fd : fds) {
    // open takes the lowest free number, which is this one. Where the limit
    // on open files forbids it, no file the run opens can take it either.
    if ((fd.revents & POLLNVAL) != 0) {
      static_cast<void>(::open("/dev/null", O_RDWR | O_CLOEXEC));
    }
  }
  return (fds[2].revents & POLLOUT) != 0;
}

// Tells whether standard error can take a line at once.
bool StandardErrorReady() {
  pollfd fd = {STDERR_FILENO, POLLOUT, 0};
  return ::poll(&fd, 1, 0) == 1 && (fd.revents & POLLOUT) != 0;
}

// Writes one line to standard error by a single write. A write that fails,
// even one past the limit on file size, is of no consequence.
void WriteLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  while (::write(STDERR_FILENO, line.data(), line.size()) < 0 &&
         errno == EINTR) {
  }
}

ExitStatus Report(std::string_view message, ExitStatus status) {
  if (StandardErrorReady()) WriteLine(message);
  return status;
}

std::string Describe(const std::error_code& error) {
  if (error.category() == std::system_category()) {
    return std::string(kCouldNotCreate) + error.message();
  }
  return error.message();
}

}  // namespace

int main(int argc, char** argv) {
  const bool header_fits = PrepareStandardDescriptors();
  // A reader that has gone away, or a write past the limit on file size,
  // makes the write fail, not the process die. This cannot fail for these
  // signals.
  static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
  static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));

  if (header_fits) {
    for (const std::string_view line : kHeader) WriteLine(line);
  }

  const std::span<char*> args(argv + (argc > 0 ? 1 : 0),
                              argc > 0 ? argc - 1 : 0);
  if (args.empty()) return Report(kNoCommand, kUsage);
  if (args[0] != kNewCommand) return Report(kInvalidCommand, kUsage);
  if (args.size() != 2) return Report(kInvalidArguments, kUsage);

  CatchStopSignals();
  const std::error_code error =
      quorvel::CreateNewUser(kRepository, args[1], stop_requested);
  ExitStatus status = kCreated;
  if (error == quorvel::RepositoryError::kInterrupted) {
    // It says nothing: its end by the signal tells it.
    status = kFailed;
  } else if (error) {
    status = Report(Describe(error), kFailed);
  }
  if (stop_signal != 0) EndBy(stop_signal);
  return status;
}
