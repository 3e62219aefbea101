// SPDX-License-Identifier: Apache-2.0

// A library that a test preloads into the dynamically linked command to see
// which descriptors its ring flushes: the kernel reads a ring's requests from
// memory, where strace cannot see them. Before each submission, every fsync
// queued and not yet handed to the kernel is written to the file that
// QUORVEL_RING_LOG names, one line each: the path that the request's
// descriptor stands for, as /proc/self/fd gives it at that moment.

#include <dlfcn.h>
#include <fcntl.h>
#include <liburing.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>

namespace {

void LogQueuedFlushes(const io_uring* ring) {
  const char* log = std::getenv("QUORVEL_RING_LOG");
  if (log == nullptr) return;
  std::string lines;
  for (unsigned i = ring->sq.sqe_head; i != ring->sq.sqe_tail; ++i) {
    const io_uring_sqe& sqe = ring->sq.sqes[i & ring->sq.ring_mask];
    if (sqe.opcode != IORING_OP_FSYNC) continue;
    const std::string fd = "/proc/self/fd/" + std::to_string(sqe.fd);
    std::array<char, 4096> path{};
    const ssize_t n = ::readlink(fd.c_str(), path.data(), path.size() - 1);
    lines += n < 0 ? "unreadable descriptor " + std::to_string(sqe.fd)
                   : std::string(path.data(), static_cast<std::size_t>(n));
    lines += '\n';
  }
  // The run may hold its last free descriptor: a log that cannot be opened
  // shows as lines missing, which the test counts.
  const int out = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (out < 0) return;
  // A short write shows as lines missing too.
  const ssize_t written = ::write(out, lines.data(), lines.size());
  static_cast<void>(written);
  ::close(out);
}

template <typename Function>
Function Next(const char* name) {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int io_uring_submit(io_uring* ring) {
  static const auto next = Next<int (*)(io_uring*)>("io_uring_submit");
  LogQueuedFlushes(ring);
  return next(ring);
}

extern "C" int io_uring_submit_and_wait(io_uring* ring, unsigned wait_nr) {
  static const auto next =
      Next<int (*)(io_uring*, unsigned)>("io_uring_submit_and_wait");
  LogQueuedFlushes(ring);
  return next(ring, wait_nr);
}
