// SPDX-License-Identifier: Apache-2.0

// The library's own flushing of a list of open files and folders, in turn or
// all at once. Not installed: only repository.cc and the tests use it.

#ifndef QUORVEL_FLUSH_H_
#define QUORVEL_FLUSH_H_

#include <span>
#include <system_error>

namespace quorvel {

// Flushes each of `fds` with fsync, in the list's order, and stops at the
// first that fails, with its error.
[[nodiscard]] std::error_code FlushInTurn(std::span<const int> fds);

// Flushes each of `fds` once, as FlushInTurn does, but submits an fsync of
// each of them at once through one io_uring submission and waits for every
// one of them. Fails with the error of the first in the list's order that
// failed; succeeds only when all did.
//
// The ring's fsyncs run in io_uring's workers, threads of this process that
// the kernel starts on its own; they count against the process's limit on
// processes (RLIMIT_NPROC) and its pids cgroup. A request the kernel could
// not start a worker for completes with ECANCELED, which is never an error
// of fsync itself: it means "not done", and each such descriptor is then
// flushed in turn, in the list's order, up to the first failure. Every other
// error of the ring stands, and no flush whose error was told is made
// again. Where no ring can be had (a kernel or build without io_uring, a
// seccomp filter that refuses it, kernel.io_uring_disabled, too few open
// files or too little locked memory), or the kernel takes none of the
// requests, or only some, the ones not taken are flushed in turn too. Every
// way leaves the same list on disk, with the same error.
[[nodiscard]] std::error_code FlushTogether(std::span<const int> fds);

// The way a list on one file system is flushed.
enum class FlushWay {
  kInTurn,
  kTogether,
};

// The way for a list on a file system of the kind `file_system` (statfs(2)'s
// f_type): together, as FlushTogether does, where that kind commits
// concurrent flushes in one go (btrfs), and in turn elsewhere. On btrfs it
// first asks the kernel whether the calling thread runs under a seccomp
// filter, which takes one descriptor for a moment: under one, or where that
// cannot be told, the way is in turn, which makes no io_uring call at all,
// since a filter may kill the process for one (SECCOMP_RET_KILL_PROCESS, as
// systemd's SystemCallFilter= does without SystemCallErrorNumber=). Asked
// before the descriptors of the list are open, it does not take the place of
// the ring's own descriptor under a tight limit on open files.
[[nodiscard]] FlushWay ChooseFlushWay(long file_system);

// Flushes all of `fds` the way `way` says: in turn, as FlushInTurn does, or
// together, as FlushTogether does.
[[nodiscard]] std::error_code FlushAll(std::span<const int> fds, FlushWay way);

}  // namespace quorvel

#endif  // QUORVEL_FLUSH_H_
