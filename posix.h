// SPDX-License-Identifier: Apache-2.0

// The library's one boundary to the system: every system call it makes goes
// through a wrapper here, which retries it where a signal cut it short and
// that is right, and returns an error value. liburing's calls stay with the
// ring, in flush.cc. Not installed: only the library and its tests use it.

#ifndef QUORVEL_POSIX_H_
#define QUORVEL_POSIX_H_

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

namespace quorvel {

// Every call that can fail, in one table: its name, whether POSIX lacks it,
// its result and its parameters. Each is made through SystemCalls(), whose
// entries a test may swap (see SwapSystemCalls below). CONTRIBUTING.md's
// list of the calls beside POSIX's is checked against the second column.
// geteuid, getpid and clock_gettime cannot fail and are made directly.
#define QUORVEL_SYSTEM_CALLS(X)                                           \
  X(openat, false, int, (int, const char*, int, mode_t))                  \
  X(mkdirat, false, int, (int, const char*, mode_t))                      \
  X(close, false, int, (int))                                             \
  X(fsync, false, int, (int))                                             \
  X(fstat, false, int, (int, struct stat*))                               \
  X(fstatat, false, int, (int, const char*, struct stat*, int))           \
  X(fstatfs, true, int, (int, struct statfs*))                            \
  X(read, false, ssize_t, (int, void*, size_t))                           \
  X(write, false, ssize_t, (int, const void*, size_t))                    \
  X(getdents64, true, ssize_t, (int, void*, size_t))                      \
  X(renameat, false, int, (int, const char*, int, const char*))           \
  X(renameat2, true, int, (int, const char*, int, const char*, unsigned)) \
  X(unlinkat, false, int, (int, const char*, int))                        \
  X(getrandom, true, ssize_t, (void*, size_t, unsigned))                  \
  X(sync_file_range, true, int, (int, off64_t, off64_t, unsigned))        \
  X(ioctl, true, int, (int, unsigned long, void*))

// The table of the calls, one function for each, with the system's own
// signature but for ioctl's, which takes the one request the library makes.
struct SystemCallTable {
// A declaration takes no parentheses around a type or a name.
#define QUORVEL_ENTRY(name, beyond_posix, result, parameters) \
  result(*name) parameters;  // NOLINT(bugprone-macro-parentheses)
  QUORVEL_SYSTEM_CALLS(QUORVEL_ENTRY)
#undef QUORVEL_ENTRY
};

// The name of each call in the table, in its order, and whether POSIX lacks
// it.
struct SystemCallName {
  std::string_view name;
  bool beyond_posix;
};
inline constexpr SystemCallName kSystemCallNames[] = {
#define QUORVEL_NAME(name, beyond_posix, result, parameters) \
  {#name, beyond_posix},
    QUORVEL_SYSTEM_CALLS(QUORVEL_NAME)
#undef QUORVEL_NAME
};

// The calls as the library makes them: the system's, unless a test swapped
// some.
[[nodiscard]] const SystemCallTable& SystemCalls() noexcept;

// The system's own calls, whatever a test swapped.
[[nodiscard]] const SystemCallTable& SystemDefaults() noexcept;

// For the tests alone, in the manner of SQLite's aSyscall[]: makes the
// library's calls through `calls` from now on, and returns the table it made
// them through before. Not safe while another thread makes the library's
// calls. The library never calls it, so a run that no test touches makes the
// system's calls.
SystemCallTable SwapSystemCalls(const SystemCallTable& calls) noexcept;

[[nodiscard]] inline std::error_code Errno(int value) {
  return {value, std::system_category()};
}

// The error that the last failed system call left in errno. Read it before
// any other call, clean-up included, can change errno. A call that failed
// and left errno 0 (which no system call should) still gives an error, EIO,
// so that no failure reads as a success.
[[nodiscard]] inline std::error_code LastError() {
  return Errno(errno != 0 ? errno : EIO);
}

// Whether `error` is the system's error `value`, and not a value of
// another category that shares its number.
[[nodiscard]] inline bool IsErrno(const std::error_code& error, int value) {
  return error.value() == value && error.category() == std::system_category();
}

// Closes `fd` and tells what close said. On Linux the descriptor is gone
// even when close was interrupted, so EINTR is no error and is never
// retried.
[[nodiscard]] std::error_code CloseDescriptor(int fd);

// Owns one file descriptor and closes it when it goes out of scope. Closing
// in a move or in the destructor leaves errno as it was, so that an error
// read after either is still the one the failed call left.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }

  // Closes the descriptor now and tells what close said, as CloseDescriptor
  // does. With no descriptor there is nothing to close, and no error.
  [[nodiscard]] std::error_code Close() {
    if (fd_ < 0) return {};
    return CloseDescriptor(std::exchange(fd_, -1));
  }

 private:
  void Reset() noexcept {
    if (fd_ >= 0) {
      const int saved = errno;
      static_cast<void>(CloseDescriptor(fd_));
      errno = saved;
    }
    fd_ = -1;
  }

  int fd_ = -1;
};

// Whether a path is followed through a symbolic link at its end.
enum class Links {
  kFollow,
  kRefuse,
};

// Opens the folder `path` for reading, which must be a folder; with
// Links::kRefuse, one that is no symbolic link either.
[[nodiscard]] std::error_code OpenFolder(int dir_fd, const char* path,
                                         Links links, Fd& folder);

// Opens the file `path` for reading, following links.
[[nodiscard]] std::error_code OpenToRead(const char* path, Fd& file);

// Opens the existing file `name`, no symbolic link, for writing.
[[nodiscard]] std::error_code OpenToWrite(int dir_fd, const char* name,
                                          Fd& file);

// Creates the file `name`, which must not exist, with `mode`, opened for
// reading (O_RDONLY) or writing (O_WRONLY) as `access` says. Made once: an
// EINTR is returned, as a create cut short may have taken effect (MakeEntry
// looks first).
[[nodiscard]] std::error_code CreateFile(int dir_fd, const char* name,
                                         int access, mode_t mode, Fd& file);

// Makes the folder `name` with `mode`, once, as CreateFile makes a file.
[[nodiscard]] std::error_code MakeFolderOnce(int dir_fd, const char* name,
                                             mode_t mode);

// Flushes one open file or folder to disk.
[[nodiscard]] std::error_code Flush(int fd);

// Describes the open file or folder `fd`.
[[nodiscard]] std::error_code Describe(int fd, struct stat& st);

// Describes the entry `name` in the folder, the link itself where it is a
// symbolic link; fails with ENOENT where no entry has that name.
[[nodiscard]] std::error_code DescribeEntry(int dir_fd, const char* name,
                                            struct stat& st);

// Sets `type` to the kind of file system that holds the open file or folder
// `fd`, as statfs(2) gives it in f_type.
[[nodiscard]] std::error_code FileSystemOf(int fd, long& type);

// Reads up to `buffer`'s size from `fd`, and sets `n` to how much it read.
[[nodiscard]] std::error_code Read(int fd, std::span<char> buffer,
                                   std::size_t& n);

// Writes up to all of `content` to `fd` in one call, and sets `n` to how
// much it wrote.
[[nodiscard]] std::error_code Write(int fd, std::string_view content,
                                    std::size_t& n);

// Reads the next entries of the open folder `fd` into `buffer`, as
// getdents64(2) gives them, and sets `n` to the bytes read, 0 at the end.
[[nodiscard]] std::error_code ReadEntries(int fd, std::span<char> buffer,
                                          std::size_t& n);

// Whether a rename may replace what stands under the new name.
enum class Replace {
  // renameat2's RENAME_NOREPLACE, which some file systems refuse (EINVAL).
  kNever,
  // A plain renameat, which replaces an empty folder.
  kEmptyFolder,
};

// Renames `from` to `to`, both in the folder `dir_fd`, once: a rename that
// failed may still have taken effect, which only its caller can look at.
[[nodiscard]] std::error_code Rename(int dir_fd, const char* from,
                                     const char* to, Replace replace);

// Whether an entry to remove is a folder.
enum class Kind {
  kFile,
  kFolder,
};

// Removes the entry `name` of the folder, a file or an empty folder.
[[nodiscard]] std::error_code Remove(int dir_fd, const char* name, Kind kind);

// Fills `bits` from the kernel's randomness, without waiting for it.
[[nodiscard]] std::error_code RandomBits(std::uint64_t& bits);

// Starts writing back what `fd` holds, and waits for none of it.
[[nodiscard]] std::error_code StartWriteback(int fd);

// Sets `flags` to the inode flags (FS_IOC_GETFLAGS) of the open `fd`.
[[nodiscard]] std::error_code InodeFlags(int fd, int& flags);

// The calls that cannot fail.
[[nodiscard]] uid_t EffectiveUser() noexcept;
[[nodiscard]] pid_t ProcessId() noexcept;
[[nodiscard]] timespec Now() noexcept;

// Sets `exists` to whether an entry of that name, of any kind, stands in the
// folder; a look that fails for another reason than its absence tells its
// error.
[[nodiscard]] std::error_code Exists(int dir_fd, const char* name,
                                     bool& exists);

// Which file or folder, by device and inode.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};

// Sets `id` to the identity of the open file or folder `fd`.
[[nodiscard]] std::error_code IdentityOf(int fd, Identity& id);

// What a name was seen to hold, against an identity recorded before.
enum class Holds {
  // The file or folder of that identity.
  kIt,
  // Something else, or nothing at all.
  kSomethingElse,
  // The look failed: it may hold either.
  kCannotTell,
};

// Tells what `name` in the folder holds against `id`, and on kCannotTell
// sets `error` to why.
[[nodiscard]] Holds WhatHolds(int dir_fd, const char* name, const Identity& id,
                              std::error_code& error);

// Who an entry belongs to that stands under the name after a call to make it
// was cut short by a signal.
enum class Found {
  // Nobody can tell: the folder is one that others use.
  kUnknown,
  // This run: the folder is its own staging folder, which no other run knows.
  kOurs,
};

// Makes the entry `name` in the folder by `create`, a call such as
// MakeFolderOnce or CreateFile that fails where the name is taken, and
// returns what that call returns. A call cut short by a signal may have made
// the entry all the same (a network file system may already have sent the
// request on), so it is not simply made again: the name is looked at first.
// While the name is free, the call is made again. Once it holds an entry,
// that entry is taken over by `adopt` when it is the run's own, and
// otherwise the call fails with EEXIST, as though someone else had made it.
template <typename Create, typename Adopt>
[[nodiscard]] std::error_code MakeEntry(int dir_fd, const char* name,
                                        Found found, Create create,
                                        Adopt adopt) {
  for (;;) {
    const std::error_code made = create();
    if (!IsErrno(made, EINTR)) return made;
    bool exists = false;
    if (std::error_code error = Exists(dir_fd, name, exists)) return error;
    if (exists) {
      if (found == Found::kOurs) return adopt();
      return Errno(EEXIST);
    }
  }
}

// Makes the folder `name` with `mode`, as MakeEntry makes an entry.
[[nodiscard]] std::error_code MakeFolder(int dir_fd, const char* name,
                                         mode_t mode,
                                         Found found = Found::kUnknown);

}  // namespace quorvel

#endif  // QUORVEL_POSIX_H_
