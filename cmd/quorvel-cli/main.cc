// SPDX-License-Identifier: Apache-2.0

// quorvel-cli: lays out the folder of a new user in the repository folder
// "users" of the current directory. All it says goes to standard error.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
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

  const std::error_code error = quorvel::CreateNewUser(kRepository, args[1]);
  if (error) return Report(Describe(error), kFailed);
  return kCreated;
}
