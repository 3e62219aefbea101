// SPDX-License-Identifier: Apache-2.0

// The benchmark programs' owner of a file descriptor, and the whole write
// and the flush that the floors make through one. They stand apart from the
// library, so that what they measure holds nothing of it.

#ifndef QUORVEL_BENCH_FD_H_
#define QUORVEL_BENCH_FD_H_

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace quorvel_bench {

// Owns one file descriptor and closes it when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&&) = delete;

  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// Tells whether every byte of `data` reached the file.
inline bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Tells whether the file or folder is flushed to disk.
inline bool Flush(int fd) {
  int result = 0;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

}  // namespace quorvel_bench

#endif  // QUORVEL_BENCH_FD_H_
