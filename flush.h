// SPDX-License-Identifier: Apache-2.0

// The library's own flushing of a list of open files and folders, in turn or
// all at once. Not installed: only repository.cc and the tests use it.

#ifndef QUORVEL_FLUSH_H_
#define QUORVEL_FLUSH_H_

#include <span>
#include <system_error>

namespace quorvel {

// How a list of descriptors went to disk.
enum class FlushWay {
  // One fsync after the other.
  kInTurn,
  // All of them in one io_uring submission.
  kTogether,
};

// Flushes each of `fds` with fsync, in the list's order, and stops at the
// first that fails, with its error.
[[nodiscard]] std::error_code FlushInTurn(std::span<const int> fds);

// Submits an fsync of each of `fds` at once through one io_uring submission
// and waits for every one of them. Fails with the error of the first in the
// list's order that failed, once all have ended; succeeds only when all
// did. Where no ring can be had (a kernel or build without io_uring, a
// seccomp filter, kernel.io_uring_disabled, too few open files or too little
// locked memory), or the kernel takes none of them, it flushes the list in
// turn instead, as FlushInTurn does. `way` tells which way it went; both
// leave the same list on disk.
[[nodiscard]] std::error_code FlushTogether(std::span<const int> fds,
                                            FlushWay& way);

// Flushes all of `fds`, which are on one file system of the kind
// `file_system` (statfs(2)'s f_type): together where that kind commits
// concurrent flushes in one go (btrfs), in turn elsewhere.
[[nodiscard]] std::error_code FlushAll(std::span<const int> fds,
                                       long file_system);

}  // namespace quorvel

#endif  // QUORVEL_FLUSH_H_
