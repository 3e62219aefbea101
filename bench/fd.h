// SPDX-License-Identifier: Apache-2.0

// The benchmark programs' owner of a file descriptor. They stand apart from
// the library, so that what they measure holds nothing of it.

#ifndef QUORVEL_BENCH_FD_H_
#define QUORVEL_BENCH_FD_H_

#include <unistd.h>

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

}  // namespace quorvel_bench

#endif  // QUORVEL_BENCH_FD_H_
