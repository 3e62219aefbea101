// SPDX-License-Identifier: Apache-2.0

// Helpers shared by the tests: temporary folders, snapshots of folder trees,
// and runs of a command as a separate process.

#ifndef QUORVEL_TESTUTIL_TESTUTIL_H_
#define QUORVEL_TESTUTIL_TESTUTIL_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quorvel_test {

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Every entry below a folder, by its path relative to that folder, described
// as "dir 0755", "file 0644 <content>" or "link -> <target>". Symbolic links
// are not followed. A folder that does not exist reads as an empty tree.
using Tree = std::map<std::string, std::string>;
Tree ReadTree(const std::filesystem::path& root);

// The process's file-creation mask, which runs started from it inherit. It
// is the runner's unless a test sets one: the expected trees follow it.
mode_t Umask();

// How ReadTree describes a folder made with mode 0755 under the umask, as
// the command makes its folders.
std::string FolderEntry(mode_t umask = Umask());

// Makes a folder as the command makes its own, so that ReadTree describes it
// as FolderEntry() whatever the umask.
void MakeFolder(const std::filesystem::path& path);

// The tree of a freshly made folder of user `name`, as ReadTree describes it
// from the repository folder, under the given umask.
Tree UserLayout(const std::string& name, mode_t umask = Umask());

// The tree of a folder whose "users" holds nothing but the freshly made
// folders of `names`, as ReadTree describes it, under the process's umask.
Tree WithUsers(const std::vector<std::string>& names);

// The three lines that every run of the command writes first.
extern const char kHeader[];

// Where a child's standard error goes.
enum class Stderr {
  kCaptured,  // a pipe that is read into Result::err
  kClosed,    // descriptor 2 is closed
  kNoReader,  // a pipe whose read end is already closed
  kFullPipe,  // a pipe that is full and never read
  kDevFull,   // /dev/full, where every write fails with ENOSPC
  kFile,      // a regular file, read into Result::err
};

struct RunOptions {
  std::filesystem::path cwd = ".";
  Stderr err = Stderr::kCaptured;
  // Closes standard input and output as well.
  bool close_all = false;
  // When set, the child reads one byte from this descriptor before it starts
  // the command, so that a test can release many children at once.
  int gate_fd = -1;
};

struct Result {
  int exit_code = -1;      // -1 when the process did not exit by itself
  int signal = 0;          // the signal that ended it, if any
  bool timed_out = false;  // the 60 seconds of Wait ran out
  std::string out;
  std::string err;
};

// A started child process, to be passed to Wait.
struct Child {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
  int hold_fd = -1;  // the unread end of a full pipe, kept until the end
  int file_fd = -1;  // the file that the child writes as standard error
};

// Starts `argv` (a path and its arguments) with the given options.
Child Spawn(const std::vector<std::string>& argv, const RunOptions& options);

// Waits up to 60 seconds for the child to end and its pipes to be read to
// their end, killing it past that, and collects what it wrote, read while it
// runs.
Result Wait(Child child);

// Spawn followed by Wait.
Result Run(const std::vector<std::string>& argv, const RunOptions& options);

// Finds a program on PATH; returns an empty path when it is not there.
std::filesystem::path FindProgram(const std::string& name);

// Why a run in the system's temporary folder would flush by calls that strace
// cannot show, or "" where it flushes by plain fsync calls: on btrfs a run
// flushes its tree through io_uring, whose requests no trace shows. The tests
// that read a run's flushes off its trace skip for that reason.
std::string WhyTracesMissFlushes();

// Whether a test that lacks a tool, a kernel feature or a right must fail
// rather than skip: under CI=true, where every one of them is provided.
bool SkipsMustFail();

}  // namespace quorvel_test

// Skips the running test for want of a tool, a kernel feature or a right,
// saying which; where SkipsMustFail(), fails it for that reason instead. Like
// GTEST_SKIP, it returns from the function.
#define QUORVEL_SKIP_FOR_WANT_OF(reason)                      \
  do {                                                        \
    const std::string& quorvel_reason = (reason);             \
    if (::quorvel_test::SkipsMustFail()) {                    \
      GTEST_FAIL() << "would skip, which CI does not allow: " \
                   << quorvel_reason;                         \
    }                                                         \
    GTEST_SKIP() << quorvel_reason;                           \
  } while (false)

// Skips the running test, as QUORVEL_SKIP_FOR_WANT_OF does, where a run's
// flushes would not show in its trace (WhyTracesMissFlushes).
#define QUORVEL_SKIP_WHERE_TRACES_MISS_FLUSHES()                            \
  do {                                                                      \
    const std::string quorvel_why = ::quorvel_test::WhyTracesMissFlushes(); \
    if (!quorvel_why.empty()) QUORVEL_SKIP_FOR_WANT_OF(quorvel_why);        \
  } while (false)

#endif  // QUORVEL_TESTUTIL_TESTUTIL_H_
