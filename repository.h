// SPDX-License-Identifier: Apache-2.0

// The user repository: a folder that holds one folder per user, each laid out
// as
//
//   <name>/meta/VERSION     "0.0.1"
//   <name>/meta/base.html   a minimal page with the "{{content}}" placeholder
//   <name>/public/          empty
//
// Folders are created with mode 0755 and files with 0644, both reduced by the
// process's umask.

#ifndef QUORVEL_REPOSITORY_H_
#define QUORVEL_REPOSITORY_H_

#include <atomic>
#include <string>
#include <system_error>
#include <type_traits>

namespace quorvel {

// Why CreateNewUser refused to act, or stopped for a reason of its own. These
// come in RepositoryCategory(), with the messages below; the first two
// compare equal to std::errc::invalid_argument and std::errc::file_exists,
// kInterrupted to std::errc::interrupted, the others to no std::errc. None
// leaves anything of the user's in place.
enum class RepositoryError {
  // "Invalid user name": the name does not give a folder directly inside the
  // repository.
  kInvalidName = 1,
  // "User already exists": an entry of that name stands in the repository,
  // and is left untouched.
  kUserExists = 2,
  // "All staging names are taken": every staging name the run tried (64 of
  // them, at random) already named an entry in the repository.
  kStagingNamesTaken = 3,
  // "Staging folder is not this run's own": the folder opened under the
  // run's staging name is not one the run made (not a folder, of another
  // owner, or not empty), or, after a rename that failed, the staging name
  // holds something else than the run's tree; someone put it there. The
  // tree is then left wherever it went.
  kStagingNotOwn = 4,
  // "Another entry was moved to the user's name": the run's own rename moved
  // something else than its tree (swapped in under the staging name) to the
  // user's name, or the name held nothing once looked at. Neither that entry
  // nor the tree is touched.
  kMovedOther = 5,
  // "Interrupted before the user was made": the caller asked the run to
  // stop before its tree moved into place; what it made is removed, as on a
  // failure.
  kInterrupted = 6,
};

// The category of RepositoryError values.
const std::error_category& RepositoryCategory() noexcept;

// Lets a RepositoryError be compared with, and converted to, a std::error_code.
std::error_code make_error_code(RepositoryError error) noexcept;

// The category of the failures that come once the user's folder is moved in
// place: a flush after the move, or the look at what the move put under the
// user's name (`repo` is flushed all the same). Its values are errno values,
// and compare equal to the std::errc of the same value; its message is "User
// created but not flushed to disk: " and the system's description, such as
// "User created but not flushed to disk: Input/output error". The folder stands
// whole and is left in place, as other processes may already see or use it, but
// it may not survive a power loss.
const std::error_category& UnflushedCategory() noexcept;

// Tells whether `result`, returned by CreateNewUser, leaves the user's folder
// whole under its name: on success, and on an error of UnflushedCategory().
// Every other result leaves nothing of the user's. Ask this rather than
// compare with a std::errc: an EIO after the move and one before it both
// compare equal to std::errc::io_error.
[[nodiscard]] bool UserInPlace(const std::error_code& result) noexcept;

// Lays out the folder of user `name` inside the repository folder `repo`, in
// the repository layout above, and returns once it is in place and on disk.
//
// `repo` is cleaned lexically first ("link/../users" names "users", whatever
// "link" is); it may be a symbolic link to a folder, and is made when it is
// missing, but its parents are not. `name` must give a folder directly inside
// `repo`: the join of the two, cleaned, is a child of `repo` that is neither
// "." nor ".." and does not begin with ".quorvel-staging-", the prefix of the
// run's hidden staging folders; a name that holds a NUL byte gives none.
//
// The folder appears whole or not at all: it is built and flushed under a
// staging name in `repo`, then moved to `name` only where no entry of that
// name stands. It is never taken back once moved. A run that fails before
// the move removes what it made, where it can tell that it is its own (on a
// FUSE file system, only in a `repo` that is sticky or that no other account
// may write); a run that is killed can leave a staging folder, which holds no
// user. A `repo`
// that the run made stays, empty, on a failure. docs/design.md gives the
// reasons, what a writer of a shared `repo` can still do, and where each of
// these promises holds.
//
// A run holds at most six descriptors at once, and on btrfs one more, for the
// io_uring ring through which it flushes the tree together. The kernel runs
// those flushes in worker threads of the process that count against its
// limit on processes; where no ring can be had, or its workers cannot start,
// or under a seccomp filter, it flushes in turn instead.
//
// Returns an empty error code once the user's folder is in place and on disk.
// Otherwise returns:
// - RepositoryError::kInvalidName for a name that gives no such folder;
// - RepositoryError::kUserExists where an entry of that name stands, which is
//   left untouched; compare with the enum value, as std::errc::file_exists
//   also matches an EEXIST of the system;
// - RepositoryError::kStagingNamesTaken, kStagingNotOwn or kMovedOther, as
//   told at each above;
// - RepositoryError::kInterrupted, from the overload below, where the caller
//   asked the run to stop before the move;
// - in UnflushedCategory(), the errno value of a failed flush after the move
//   (of `repo`, and on overlayfs of the user's folder first), or of a failed
//   look at what the move put under its name (`repo` is still flushed): the
//   folder stands whole, in place, and may not survive a power loss
//   (UserInPlace() is true);
// - in std::system_category(), the errno value of the call that stopped the
//   run, or one of the run's own: ENOENT for an empty `repo`, EINVAL for a
//   `repo` that holds a NUL byte, ENAMETOOLONG for a name longer than
//   NAME_MAX, EPERM for an append-only or immutable `repo`, and EIO for a
//   write that wrote nothing or a call that failed and gave no errno.
//   Nothing of the user's is in place.
[[nodiscard]] std::error_code CreateNewUser(const std::string& repo,
                                            const std::string& name);

// As CreateNewUser above, and stops where `stop` is true before the user's
// folder moves into place: it then removes what it made, as a failed run
// does, and returns RepositoryError::kInterrupted. Set `stop` from a signal
// handler (a lock-free std::atomic may be): the run reads it between its
// steps and just before the move, not while a call waits, so a flush under
// way ends first. Once the folder has moved, `stop` is no longer read: the
// run finishes its flushes, and returns as CreateNewUser does.
[[nodiscard]] std::error_code CreateNewUser(const std::string& repo,
                                            const std::string& name,
                                            const std::atomic<bool>& stop);

}  // namespace quorvel

template <>
struct std::is_error_code_enum<quorvel::RepositoryError> : std::true_type {};

#endif  // QUORVEL_REPOSITORY_H_
