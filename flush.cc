// SPDX-License-Identifier: Apache-2.0

#include "flush.h"

#include <linux/magic.h>
#include <sys/types.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#if QUORVEL_HAVE_LIBURING
#include <liburing.h>
#endif

#include "posix.h"

namespace quorvel {
namespace {

// On btrfs every fsync commits the log tree on its own, one after the other,
// while fsyncs that wait at the same moment join one log commit. On a
// journal (ext4, xfs) the first fsync commits all that is pending anyway, so
// there the ring only adds its cost. A file system that cannot be told is
// flushed in turn, which is correct everywhere.
bool BatchesFlushes(long file_system) {
  return file_system == BTRFS_SUPER_MAGIC;
}

// Tells whether the calling thread may run under a seccomp filter, which
// may kill the process for a system call it does not expect, such as
// io_uring's. Filters belong to threads, and this one's is read from the
// Seccomp line of its status, by open, read and close, calls that a run makes
// anyway: prctl(PR_GET_SECCOMP) would be one call but is a call of its own,
// which a filter may kill for too. Where the status cannot be read (no /proc,
// no descriptor left, a kernel without seccomp), a filter cannot be ruled
// out.
bool MayBeFiltered() {
  Fd status;
  if (OpenToRead("/proc/thread-self/status", status)) return true;
  constexpr std::string_view kField = "\nSeccomp:\t";
  std::string text;
  std::array<char, 4096> buffer{};
  while (true) {
    std::size_t n = 0;
    if (Read(status.get(), buffer, n) || n == 0) return true;
    text.append(buffer.data(), n);
    const std::size_t field = text.find(kField);
    if (field == std::string::npos) continue;
    const std::size_t value = field + kField.size();
    const std::size_t end = text.find('\n', value);
    if (end == std::string::npos) continue;
    // Mode 0 is no seccomp at all; 2 is a filter.
    return text.compare(value, end - value, "0") != 0;
  }
}

#if QUORVEL_HAVE_LIBURING
// Owns a ring of io_uring, set up or not.
class Ring {
 public:
  // Sets up a ring with room for `entries` requests; valid() tells whether
  // the kernel gave one.
  explicit Ring(unsigned entries)
      : ready_(::io_uring_queue_init(entries, &ring_, 0) == 0) {}
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() {
    if (ready_) ::io_uring_queue_exit(&ring_);
  }

  [[nodiscard]] bool valid() const { return ready_; }
  io_uring* get() { return &ring_; }

 private:
  io_uring ring_{};
  bool ready_;
};

// Hands the ring's queued requests to the kernel, and waits there for all
// of them in the same call where it can; tells how many it took: fewer than
// all where it refused the rest.
std::size_t Submit(io_uring* ring, std::size_t queued) {
  std::size_t submitted = 0;
  while (submitted < queued) {
    const int n = ::io_uring_submit_and_wait(
        ring, static_cast<unsigned>(queued - submitted));
    // An interrupted call takes nothing, and is made again.
    if (n == -EINTR) continue;
    if (n <= 0) break;
    submitted += static_cast<std::size_t>(n);
  }
  return submitted;
}

// What a request the kernel did not take, or cancelled, leaves: not done,
// and to be flushed in turn. fsync itself never fails with ECANCELED; a
// request does when the kernel cannot start a worker to run it.
constexpr int kNotDone = -ECANCELED;
#endif

}  // namespace

std::error_code FlushInTurn(std::span<const int> fds) {
  for (const int fd : fds) {
    if (std::error_code error = Flush(fd)) return error;
  }
  return {};
}

std::error_code FlushTogether(std::span<const int> fds) {
#if QUORVEL_HAVE_LIBURING
  Ring ring(static_cast<unsigned>(fds.size()));
  if (!ring.valid()) return FlushInTurn(fds);
  for (std::size_t i = 0; i < fds.size(); ++i) {
    io_uring_sqe* sqe = ::io_uring_get_sqe(ring.get());
    // The ring has room for the whole list, as asked for.
    if (sqe == nullptr) return FlushInTurn(fds);
    ::io_uring_prep_fsync(sqe, fds[i], 0);
    ::io_uring_sqe_set_data64(sqe, i);
  }
  const std::size_t submitted = Submit(ring.get(), fds.size());
  // Refused at once (a seccomp filter may allow the ring's set-up and not
  // its use): nothing has been flushed, so all is flushed in turn.
  if (submitted == 0) return FlushInTurn(fds);
  // Each request's outcome; one that never completes, as those the kernel
  // refused (the last, as it takes requests in order), is not done.
  std::vector<int> results(fds.size(), kNotDone);
  for (std::size_t done = 0; done < submitted;) {
    io_uring_cqe* cqe = nullptr;
    const int error = ::io_uring_wait_cqe(ring.get(), &cqe);
    if (error == -EINTR) continue;
    // The flushes' outcome cannot be learnt, so none can count as done.
    if (error < 0) return Errno(-error);
    const std::uint64_t index = ::io_uring_cqe_get_data64(cqe);
    if (index < results.size()) results[index] = cqe->res;
    ::io_uring_cqe_seen(ring.get(), cqe);
    ++done;
  }
  // The list's flushes in its order, each done by the ring or, where it was
  // not, now: the first failure is the one told, whichever way it came.
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (results[i] == kNotDone) {
      if (std::error_code error = Flush(fds[i])) return error;
    } else if (results[i] < 0) {
      return Errno(-results[i]);
    }
  }
  return {};
#else
  return FlushInTurn(fds);
#endif
}

FlushWay ChooseFlushWay(long file_system) {
  if (!BatchesFlushes(file_system) || MayBeFiltered()) return FlushWay::kInTurn;
  return FlushWay::kTogether;
}

std::error_code FlushAll(std::span<const int> fds, FlushWay way) {
  if (fds.empty() || way == FlushWay::kInTurn) return FlushInTurn(fds);
  return FlushTogether(fds);
}

}  // namespace quorvel
