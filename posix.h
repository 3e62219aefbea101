// SPDX-License-Identifier: Apache-2.0

// What the library's files need of the system calls: an owner of a
// descriptor, the retry of a call that a signal cut short, and the step from
// errno to an error value. Not installed: only the library and its tests use
// it.

#ifndef QUORVEL_POSIX_H_
#define QUORVEL_POSIX_H_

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

}  // namespace quorvel

#endif  // QUORVEL_POSIX_H_
