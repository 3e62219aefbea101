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

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace quorvel {

// Why CreateNewUser refused to act. These come in RepositoryCategory(), whose
// messages are "Invalid user name" and "User already exists", and which
// compare equal to std::errc::invalid_argument and std::errc::file_exists.
enum class RepositoryError {
  // The name does not give a folder directly inside the repository.
  kInvalidName = 1,
  // An entry of that name already stands in the repository.
  kUserExists = 2,
};

// The category of RepositoryError values.
const std::error_category& RepositoryCategory() noexcept;

// Lets a RepositoryError be compared with, and converted to, a std::error_code.
std::error_code make_error_code(RepositoryError error) noexcept;

// The category of the one failure that comes after the user's folder is in
// place: a flush of the folders that name it failed. Its values are errno
// values, and compare equal to the std::errc of the same value; its message
// is "User created but not flushed to disk: " and the system's description,
// such as "User created but not flushed to disk: Input/output error". The
// folder stands whole and is left in place, as other processes may already
// see or use it, but it may not survive a power loss.
const std::error_category& UnflushedCategory() noexcept;

// Cleans a slash-separated path lexically, without looking at the file system:
// runs of "/" count as one, "." elements are dropped, and ".." removes the
// element before it, or is dropped at the root of an absolute path and kept
// at the front of a relative one. The result ends in "/" only when it is "/",
// and an empty result becomes ".".
std::string CleanPath(std::string_view path);

// Joins path texts with "/" and cleans the result as CleanPath does. An empty
// text at the front adds nothing, a later one adds only a "/", and when every
// text is empty the result is empty.
std::string JoinPath(std::initializer_list<std::string_view> parts);

// The prefix of the names of staging folders, and of the run's probe. No
// user's folder may begin with it, so that removing every entry that does
// never touches a user that was made under its own name; in a `repo` that
// is not sticky, anyone who may write to it can rename a user to such a
// name.
inline constexpr std::string_view kStagingPrefix = ".quorvel-staging-";

// Returns the name of the folder that `name` gives directly inside `repo`: the
// last element of JoinPath({repo, name}) when that path is a child of
// CleanPath(repo) that is neither "." nor ".." and does not begin with
// kStagingPrefix. Returns nothing for every other name, such as "", ".", "..",
// "a/b", "../x" or ".quorvel-staging-1", and for a name that holds a NUL byte.
std::optional<std::string> UserFolderName(std::string_view repo,
                                          std::string_view name);

// Lays out the folder of user `name` inside the repository folder `repo`,
// making `repo` first when it is missing (but not its parents). `repo` is
// cleaned as CleanPath does before it is used, so "link/../users" names
// "users" whatever "link" points to; the empty path names no folder.
//
// The user's folder appears whole or not at all: it is built in a hidden
// staging folder inside `repo`, flushed to disk, and moved into place only
// where no entry of that name stands. Where the file system cannot refuse to
// replace on rename, the move looks first and then renames plainly, which can
// still replace an empty folder that appears between the two. A `repo` that the
// run makes, or finds made meanwhile, is flushed itself and then in the folder
// that holds it, before anything else is made. Every check that can refuse
// comes before the move. A failure before it removes the staging folder again,
// once the folder is seen to be still there; a repository folder made by the
// run stays, empty, since another run may already be using it. Once moved into
// place, the folder is never taken back; a move that failed but is seen to have
// happened counts as done. A staging folder can be left behind by a run that is
// killed midway, by one whose call to make it was interrupted (the run cannot
// tell whether the folder it then finds is its own, and takes another name),
// and by one whose failed move left the tree under neither name that it can see
// (it then removes nothing). Such a folder holds no user and never stands in
// another run's way.
//
// Whoever may write to `repo` can put another entry under the staging name
// before the run opens it, or after it has built the tree. So the staging
// folder, once open and before anything is made in it, must be an empty
// folder of the owner that the file system gives the run's new entries;
// anything else fails with EEXIST, with nothing made in it and nothing
// removed, and every later step works through the open folder. That owner is
// the run's effective user; only where the folder's owner differs is it
// looked up on a probe: an empty file that one call makes and opens under a
// staging name of its own, removed again once its name is seen to hold it.
// So on a file system that gives new entries another owner (NFS with root
// squashing, bindfs with a forced owner, a FAT mount's uid=) runs work, but
// the owner tells nothing there: a writer of `repo` whose folders get that
// same owner can still have the run build in an empty folder of theirs. A
// move that succeeded is believed only where the user's name is then seen to
// hold the open staging folder, by device and inode; otherwise an entry that
// the run did not make stands under the name, and the run returns
// RepositoryError::kUserExists and removes nothing, neither under that name
// nor of its tree, which someone else may have moved on as a user. A failure
// before the move removes the staging name only once the name is seen to
// hold the run's folder: by the device and inode of the open folder, or,
// where the open failed or the check above could not be made, as an empty
// folder that the run's effective user owns; on a file system that gives new
// entries another owner, such a folder stays behind. In a `repo` that is not
// sticky, an entry can still be swapped in the instant between that look
// and the removal, which removes only an empty folder.
//
// A run holds at most six descriptors at once, and on btrfs one more, for
// the io_uring ring through which it flushes the tree together; where no
// ring can be had, it flushes one descriptor after the other instead.
//
// Returns an empty error code once the user's folder is in place and on disk.
// Otherwise, with nothing of the user's made, returns
// RepositoryError::kInvalidName; RepositoryError::kUserExists, leaving the
// existing entry untouched; or, in std::system_category(), the errno value of
// the call that stopped the run, or one of the run's own: ENOENT for an empty
// `repo`, EINVAL for a `repo` that holds a NUL byte, ENAMETOOLONG for a name
// longer than NAME_MAX, EPERM for an append-only or immutable `repo`, EEXIST
// when every staging name it tried was taken or when the staging folder it
// opened is not the one it made, and EIO for a write that wrote nothing. A
// failed flush after the move comes in UnflushedCategory(), with the user's
// folder whole and in place, and so does a failed look at what the move put
// under the user's name, which then is not flushed.
[[nodiscard]] std::error_code CreateNewUser(const std::string& repo,
                                            const std::string& name);

}  // namespace quorvel

template <>
struct std::is_error_code_enum<quorvel::RepositoryError> : std::true_type {};

#endif  // QUORVEL_REPOSITORY_H_
