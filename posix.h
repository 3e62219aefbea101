// SPDX-License-Identifier: Apache-2.0

// What the library's files need of the system calls: an owner of a
// descriptor, the retry of a call that a signal cut short, and the step from
// errno to an error value. Not installed: only the library and its tests use
// it.

#ifndef QUORVEL_POSIX_H_
#define QUORVEL_POSIX_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace quorvel {

inline std::error_code Errno(int value) {
  return {value, std::system_category()};
}

// The error that the last failed system call left in errno. Read it before
// any other call, clean-up included, can change errno.
inline std::error_code LastError() { return Errno(errno); }

// Whether `error` is the system's error `value`, and not a value of
// another category that shares its number.
inline bool IsErrno(const std::error_code& error, int value) {
  return error.value() == value && error.category() == std::system_category();
}

// Repeats a system call for as long as a signal interrupts it.
template <typename Call>
auto RetryOnEintr(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

// Owns one file descriptor and closes it when it goes out of scope.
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

  // Closes the descriptor now and tells what close said. On Linux the
  // descriptor is gone even when close was interrupted, so EINTR is no error
  // and is never retried.
  std::error_code Close() {
    if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) {
      return LastError();
    }
    return {};
  }

 private:
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
};

// Flushes one open file or folder to disk.
inline std::error_code Sync(int fd) {
  if (RetryOnEintr([&] { return ::fsync(fd); }) != 0) return LastError();
  return {};
}

// The kind of file system that holds the open file or folder `fd`, as
// statfs(2) gives it in f_type, or 0 where that cannot be told.
inline long FileSystemOf(int fd) {
  struct statfs st {};
  if (RetryOnEintr([&] { return ::fstatfs(fd, &st); }) != 0) return 0;
  return static_cast<long>(st.f_type);
}

// Sets `exists` to whether an entry of that name, of any kind, stands in the
// folder; a look that fails for another reason than its absence tells its
// error.
inline std::error_code Exists(int dir_fd, const char* name, bool& exists) {
  struct stat st {};
  exists = RetryOnEintr([&] {
             return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW);
           }) == 0;
  if (!exists && errno != ENOENT) return LastError();
  return {};
}

// Sets `names` to whether `name` in the folder names the open file or folder
// `fd`; a look that fails tells its error, and a name that holds nothing
// names nothing.
inline std::error_code Names(int dir_fd, const char* name, int fd,
                             bool& names) {
  struct stat named {};
  struct stat open {};
  names = false;
  if (RetryOnEintr([&] {
        return ::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW);
      }) != 0) {
    return errno == ENOENT ? std::error_code() : LastError();
  }
  if (RetryOnEintr([&] { return ::fstat(fd, &open); }) != 0) {
    return LastError();
  }
  names = named.st_dev == open.st_dev && named.st_ino == open.st_ino;
  return {};
}

// Who an entry belongs to that stands under the name after a call to make it
// was cut short by a signal.
enum class Found {
  // Nobody can tell: the folder is one that others use.
  kUnknown,
  // This run: the folder is its own staging folder, which no other run knows.
  kOurs,
};

// Makes the entry `name` in the folder by `create`, a call such as mkdirat or
// an exclusive openat that fails where the name is taken, and returns what
// that call returns. A call cut short by a signal may have made the entry all
// the same (a network file system may already have sent the request on), so
// it is not simply made again: the name is looked at first. While the name is
// free, the call is made again. Once it holds an entry, that entry is taken
// over by `adopt` when it is the run's own, and otherwise the call fails with
// EEXIST, as though someone else had made it.
template <typename Create, typename Adopt>
int MakeEntry(int dir_fd, const char* name, Found found, Create create,
              Adopt adopt) {
  for (;;) {
    const int result = create();
    if (result >= 0 || errno != EINTR) return result;
    bool exists = false;
    if (const std::error_code error = Exists(dir_fd, name, exists)) {
      errno = error.value();
      return -1;
    }
    if (exists) {
      if (found == Found::kOurs) return adopt();
      errno = EEXIST;
      return -1;
    }
  }
}

// Makes the folder `name` with `mode`, as MakeEntry makes an entry.
inline std::error_code MakeFolder(int dir_fd, const char* name, mode_t mode,
                                  Found found = Found::kUnknown) {
  if (MakeEntry(
          dir_fd, name, found, [&] { return ::mkdirat(dir_fd, name, mode); },
          [] { return 0; }) != 0) {
    return LastError();
  }
  return {};
}

// Opens the folder `name`, which must be a folder and no symbolic link.
inline Fd OpenFolder(int dir_fd, const char* name) {
  return Fd(RetryOnEintr([&] {
    return ::openat(dir_fd, name,
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
}

}  // namespace quorvel

#endif  // QUORVEL_POSIX_H_
