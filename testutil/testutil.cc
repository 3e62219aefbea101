// SPDX-License-Identifier: Apache-2.0

#include "testutil/testutil.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace quorvel_test {
namespace fs = std::filesystem;

// Makes throwaway folders, turns folder trees into maps of text, and runs commands in child
// processes whose standard error can be made to fail or block. For a run, Spawn prepares the
// descriptors, forks and returns a Child with the parent's ends; Wait polls that process, reads
// its output and closes those ends. A Child goes through Wait once, as that reaps the process and
// closes its descriptors. The expected trees share their text form with ReadTree, so the two can
// be compared directly.
const char kHeader[] = "Quorvel\nCommands\nnew <name> - Creates a new user\n";

namespace {

// Reads errno, so it has to come right after the call that failed.
[[noreturn]] void Throw(const std::string& what) {
  throw std::system_error(errno, std::system_category(), what);
}

// The permission bits of a mode as four octal digits, such as "0755".
std::string PermissionBits(mode_t mode) {
  std::string text = "0000";
  // Fills the digits from the right, three bits each: 0100644 gives 4, 4, 6, 0, so "0644". The
  // file type bits lie above the fourth digit and drop out.
  for (auto digit = text.rbegin(); digit != text.rend(); ++digit, mode >>= 3) {
    *digit = static_cast<char>('0' + (mode & 07));
  }
  return text;
}

std::string Mode(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) Throw("lstat " + path.string());
  return PermissionBits(st.st_mode);
}

std::string Content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
  return text;
}

void CloseIfOpen(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "quorvel-test-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) Throw("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Passing an error code keeps remove_all from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

Tree ReadTree(const fs::path& root) {
  Tree tree;
  std::error_code error;
  // symlink_status does not follow links, so a root that is itself a link also reads as an empty
  // tree.
  if (!fs::is_directory(fs::symlink_status(root, error))) return tree;
  for (const fs::directory_entry& entry :
       fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).generic_string();
    // Links are tested first, because is_directory and is_regular_file follow them and would
    // describe the target.
    if (entry.is_symlink()) {
      tree[name] = "link -> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      tree[name] = "dir " + Mode(entry.path());
    } else if (entry.is_regular_file()) {
      tree[name] = "file " + Mode(entry.path()) + " " + Content(entry.path());
    } else {
      tree[name] = "other";
    }
  }
  return tree;
}

mode_t Umask() {
  // Read where the kernel shows it, as umask(2) could only tell it by
  // changing it.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Umask:")) {
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
  }
  throw std::runtime_error("no umask in /proc/self/status");
}

std::string FolderEntry(mode_t umask) {
  return "dir " + PermissionBits(0755 & ~umask);
}

void MakeFolder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0755) != 0) Throw("mkdir " + path.string());
}

Tree UserLayout(const std::string& name, mode_t umask) {
  const std::string dir = FolderEntry(umask);
  const std::string file = "file " + PermissionBits(0644 & ~umask) + " ";
  return {
      {name, dir},
      {name + "/meta", dir},
      {name + "/meta/VERSION", file + "0.0.1"},
      {name + "/meta/base.html",
       file + "<html><body>{{content}}</body></html>"},
      {name + "/public", dir},
  };
}

Tree WithUsers(const std::vector<std::string>& names) {
  const mode_t umask = Umask();
  Tree tree = {{"users", FolderEntry(umask)}};
  for (const std::string& name : names) {
    for (const auto& [path, entry] : UserLayout(name, umask)) {
      tree["users/" + path] = entry;
    }
  }
  return tree;
}

namespace {

// Makes what the child's standard error is to be, as `err` asks, and returns
// the descriptor that the child gets as its standard error (-1: none). The
// ends that the parent keeps go into `child`.
int MakeErrorSource(Stderr err, Child& child) {
  int pipe_fds[2] = {-1, -1};
  if (err == Stderr::kClosed) return -1;
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) Throw("pipe2");
  switch (err) {
    case Stderr::kCaptured:
      child.err_fd = pipe_fds[0];
      break;
    case Stderr::kNoReader:
      ::close(pipe_fds[0]);
      break;
    case Stderr::kFullPipe: {
      // Non-blocking mode lets the filling loops end with an error once the pipe is full, instead
      // of hanging. The old flags are put back afterwards because the child shares this open pipe
      // and must block on it.
      const int flags = ::fcntl(pipe_fds[1], F_GETFL);
      ::fcntl(pipe_fds[1], F_SETFL, flags | O_NONBLOCK);
      const std::string block(4096, 'x');
      while (::write(pipe_fds[1], block.data(), block.size()) > 0) {
      }
      // A 4096-byte write fails when less room than that is left, so single bytes fill the
      // remainder.
      while (::write(pipe_fds[1], "x", 1) > 0) {
      }
      ::fcntl(pipe_fds[1], F_SETFL, flags);
      // While this read end stays open, the child's writes block; closing it would make them fail
      // as in kNoReader.
      child.hold_fd = pipe_fds[0];
      break;
    }
    case Stderr::kFile: {
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
      std::string name = fs::temp_directory_path() / "quorvel-stderr-XXXXXX";
      const int file = ::mkostemp(name.data(), O_CLOEXEC);
      if (file < 0) Throw("mkostemp");
      ::unlink(name.c_str());
      // Spawn closes the returned descriptor after the fork, so the parent keeps a duplicate,
      // which also keeps the unlinked file alive.
      child.file_fd = ::fcntl(file, F_DUPFD_CLOEXEC, 0);
      return file;
    }
    case Stderr::kDevFull: {
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
      const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      if (full < 0) Throw("open /dev/full");
      return full;
    }
    case Stderr::kClosed:
      break;
  }
  return pipe_fds[1];
}

// Runs in the forked child, so makes only async-signal-safe calls: gives
// descriptors 0 to 2 their sources (closing those with none), enters `cwd`,
// waits for a byte at the gate, if any, and starts the command.
[[noreturn]] void ExecChild(char* const* args, const char* cwd,
                            int (&sources)[3], int gate_fd) {
  // Moves the sources to 3 or above, so that the dup2 calls below cannot overwrite one not yet
  // placed, as when the parent had descriptor 0 closed and a pipe end took that number. The copies
  // close on exec, while those dup2 makes stay open.
  for (int& source : sources) {
    if (source >= 0) source = ::fcntl(source, F_DUPFD_CLOEXEC, 3);
  }
  for (int fd = 0; fd < 3; ++fd) {
    if (sources[fd] >= 0) {
      ::dup2(sources[fd], fd);
    } else {
      ::close(fd);
    }
  }
  if (::chdir(cwd) != 0) ::_exit(126);
  // Descriptors 0 to 2 are already replaced here, so the gate must be 3 or above. End of file
  // releases the child just as a byte does.
  if (gate_fd >= 0) {
    char byte;
    while (::read(gate_fd, &byte, 1) < 0 && errno == EINTR) {
    }
  }
  ::execv(args[0], args);
  ::_exit(127);
}

}  // namespace

Child Spawn(const std::vector<std::string>& argv, const RunOptions& options) {
  // The argument array and the folder's name are built before the fork, as the child may not
  // allocate memory. The pointers borrow from `argv`.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.data()));
  }
  args.push_back(nullptr);
  const std::string cwd = options.cwd.string();

  Child child;
  int out[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) Throw("pipe2");
  const int err_source = MakeErrorSource(options.err, child);
  const int in_source = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in_source < 0) Throw("open /dev/null");

  child.pid = ::fork();
  if (child.pid < 0) Throw("fork");
  if (child.pid == 0) {
    int sources[3] = {in_source, out[1], err_source};
    // Overrides `options.err` too: the child starts with all three descriptors closed.
    if (options.close_all) sources[0] = sources[1] = sources[2] = -1;
    ExecChild(args.data(), cwd.c_str(), sources, options.gate_fd);
  }
  ::close(in_source);
  ::close(out[1]);
  // ReadAll reaches end of file only when no write end is left open, so the parent must give up
  // its own copies.
  CloseIfOpen(err_source);
  child.out_fd = out[0];
  return child;
}

namespace {

// The pipes of a child that are not read to their end yet, each with the
// text that what it holds goes into.
class Pipes {
 public:
  void Add(int fd, std::string* text) {
    if (fd < 0) return;
    fds_.push_back({.fd = fd, .events = POLLIN, .revents = 0});
    texts_.push_back(text);
  }

  [[nodiscard]] bool empty() const { return fds_.empty(); }

  // Waits up to `timeout` milliseconds for any to hold something, and reads
  // it; one at its end, or that fails, is dropped.
  void Read(int timeout) {
    if (::poll(fds_.data(), fds_.size(), timeout) < 0 && errno != EINTR) {
      Throw("poll");
    }
    for (size_t i = fds_.size(); i-- > 0;) {
      if (fds_[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(fds_[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        texts_[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds_.erase(fds_.begin() + static_cast<std::ptrdiff_t>(i));
        texts_.erase(texts_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }

 private:
  std::vector<pollfd> fds_;
  std::vector<std::string*> texts_;
};

// Whether the child has ended, without waiting; its status goes to `status`.
bool Ended(pid_t pid, int& status) {
  const pid_t waited = ::waitpid(pid, &status, WNOHANG);
  if (waited < 0 && errno != EINTR) Throw("waitpid");
  return waited == pid;
}

}  // namespace

Result Wait(Child child) {
  Result result;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The pipes are read while the child runs: one that fills would stop a
  // child that writes more than a pipe holds until the deadline.
  Pipes pipes;
  pipes.Add(child.out_fd, &result.out);
  pipes.Add(child.err_fd, &result.err);
  int status = 0;
  bool ended = false;
  for (;;) {
    ended = ended || Ended(child.pid, status);
    if (ended && pipes.empty()) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      if (!ended) {
        ::kill(child.pid, SIGKILL);
        ::waitpid(child.pid, &status, 0);
      }
      break;
    }
    // Nothing wakes poll when the child ends: until it has, it is looked at
    // again every millisecond.
    pipes.Read(ended ? static_cast<int>(left.count()) : 1);
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  if (child.file_fd >= 0 && ::lseek(child.file_fd, 0, SEEK_SET) == 0) {
    result.err = ReadAll(child.file_fd);
  }
  CloseIfOpen(child.out_fd);
  CloseIfOpen(child.err_fd);
  CloseIfOpen(child.hold_fd);
  CloseIfOpen(child.file_fd);
  return result;
}

Result Run(const std::vector<std::string>& argv, const RunOptions& options) {
  return Wait(Spawn(argv, options));
}

fs::path FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // The first match in PATH order wins. An empty element, as in "/bin::/usr/bin", leaves the
    // bare name, which is looked up in the current folder.
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::string WhyTracesMissFlushes() {
  struct statfs st {};
  // A failed statfs counts as not btrfs, so the test then runs rather than skips.
  if (::statfs(fs::temp_directory_path().c_str(), &st) == 0 &&
      st.f_type == BTRFS_SUPER_MAGIC) {
    return "a temporary folder (TMPDIR) off btrfs, where a run flushes "
           "through io_uring, which strace cannot see";
  }
  return "";
}

bool SkipsMustFail() {
  const char* ci = std::getenv("CI");
  // Only the exact text "true" counts; "1" or "TRUE" leaves skipping allowed.
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace quorvel_test
