// SPDX-License-Identifier: Apache-2.0

#include "repository.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <optional>
#include <string>

#include "path.h"
#include "posix.h"
#include "staging_tree.h"

namespace quorvel {
namespace {

class RepositoryCategoryImpl : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "quorvel"; }
  [[nodiscard]] std::string message(int value) const override {
    switch (static_cast<RepositoryError>(value)) {
      case RepositoryError::kInvalidName:
        return "Invalid user name";
      case RepositoryError::kUserExists:
        return "User already exists";
      case RepositoryError::kStagingNamesTaken:
        return "All staging names are taken";
      case RepositoryError::kStagingNotOwn:
        return "Staging folder is not this run's own";
      case RepositoryError::kMovedOther:
        return "Another entry was moved to the user's name";
      case RepositoryError::kInterrupted:
        return "Interrupted before the user was made";
    }
    return "Unknown repository error";
  }
  [[nodiscard]] std::error_condition default_error_condition(
      int value) const noexcept override {
    switch (static_cast<RepositoryError>(value)) {
      case RepositoryError::kInvalidName:
        return std::errc::invalid_argument;
      case RepositoryError::kUserExists:
        return std::errc::file_exists;
      case RepositoryError::kInterrupted:
        return std::errc::interrupted;
      case RepositoryError::kStagingNamesTaken:
      case RepositoryError::kStagingNotOwn:
      case RepositoryError::kMovedOther:
        break;
    }
    return {value, *this};
  }
};

class UnflushedCategoryImpl : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override {
    return "quorvel.unflushed";
  }
  [[nodiscard]] std::string message(int value) const override {
    return "User created but not flushed to disk: " +
           std::system_category().message(value);
  }
  [[nodiscard]] std::error_condition default_error_condition(
      int value) const noexcept override {
    return std::system_category().default_error_condition(value);
  }
};

// The repository folder, open, as a run found or made it.
struct Repository {
  Fd fd;
  // Whether this run made the repository folder, which then holds no user.
  bool made = false;
};

// Opens the repository folder at the clean path `path`, which may be a
// symbolic link to a folder, and makes it first when it is missing. It is
// opened before it is made because it is missing only once.
// The repository folder, and the one that holds it, may be reached through a
// symbolic link.
[[nodiscard]] std::error_code OpenRepository(const std::string& path,
                                             Repository& repo) {
  const std::error_code missing =
      OpenFolder(AT_FDCWD, path.c_str(), Links::kFollow, repo.fd);
  if (!IsErrno(missing, ENOENT)) return missing;
  const size_t slash = path.rfind('/');
  const std::string parent_path = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                               : path.substr(0, slash);
  const std::string base =
      slash == std::string::npos ? path : path.substr(slash + 1);
  Fd parent;
  if (std::error_code error =
          OpenFolder(AT_FDCWD, parent_path.c_str(), Links::kFollow, parent)) {
    return error;
  }
  if (std::error_code error =
          MakeFolder(parent.get(), base.c_str(), kFolderMode)) {
    // Another run may have made it meanwhile; its entry may not be on disk
    // yet, so this run still flushes the parent.
    if (!IsErrno(error, EEXIST)) return error;
  } else {
    repo.made = true;
  }
  // The new entry is on disk only once the folder that holds it is flushed.
  // That comes before anything of the user is built, so that no run can
  // report a user on disk while the folder that holds it is not: not a run
  // that fails later and so never gets that far, nor one that lost the race
  // to make the folder and ends before the run that won. The new folder's
  // own "." and ".." are on disk only once it is flushed itself, which comes
  // first, so that no disk keeps the entry without the folder it names once
  // the run relies on it; the run that lost the race cannot know whether the
  // winner got that far, and flushes it too.
  if (std::error_code error =
          OpenFolder(parent.get(), base.c_str(), Links::kFollow, repo.fd)) {
    return error;
  }
  if (std::error_code error = Flush(repo.fd.get())) return error;
  return Flush(parent.get());
}

// Refuses a repository folder whose entries may only be added (append-only)
// or not changed at all (immutable): it would take a staging folder in and
// then refuse both the move and the removal, so that every run left one
// more behind. A file system that keeps no such flags answers the question
// with an error, and the run goes on; where one is set, the move would fail
// with EPERM, which is the answer.
[[nodiscard]] std::error_code CheckChangeable(int dir_fd) {
  int flags = 0;
  if (!InodeFlags(dir_fd, flags) &&
      (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0) {
    return Errno(EPERM);
  }
  return {};
}

}  // namespace

const std::error_category& RepositoryCategory() noexcept {
  static const RepositoryCategoryImpl category;
  return category;
}

std::error_code make_error_code(RepositoryError error) noexcept {
  return {static_cast<int>(error), RepositoryCategory()};
}

const std::error_category& UnflushedCategory() noexcept {
  static const UnflushedCategoryImpl category;
  return category;
}

bool UserInPlace(const std::error_code& result) noexcept {
  return !result || result.category() == UnflushedCategory();
}

std::error_code CreateNewUser(const std::string& repo,
                              const std::string& name) {
  static const std::atomic<bool> kNeverStop{false};
  return CreateNewUser(repo, name, kNeverStop);
}

std::error_code CreateNewUser(const std::string& repo, const std::string& name,
                              const std::atomic<bool>& stop) {
  // As the system's own calls do: an empty path names no folder, and must not
  // quietly stand for the current one.
  if (repo.empty()) return Errno(ENOENT);
  // Before the path is cleaned, which could take the NUL away with the
  // element that holds it ("x\0/../users").
  if (repo.find('\0') != std::string::npos) return Errno(EINVAL);
  const std::optional<std::string> user = UserFolderName(repo, name);
  if (!user) return RepositoryError::kInvalidName;
  const std::string repo_path = CleanPath(repo);

  // A name that no folder can take would only fail at the move, once the
  // whole tree is built.
  if (user->size() > NAME_MAX) return Errno(ENAMETOOLONG);

  Repository repository;
  if (std::error_code error = OpenRepository(repo_path, repository)) {
    return error;
  }
  // A folder this run has just made holds no user yet, and no flags; where
  // a user stands already, saying so at once spares building a copy that
  // cannot move in.
  if (!repository.made) {
    if (std::error_code error = CheckAbsent(repository.fd.get(), *user)) {
      return error;
    }
    if (std::error_code error = CheckChangeable(repository.fd.get())) {
      return error;
    }
  }

  StagingTree tree(repository.fd.get(), stop);
  if (std::error_code error = tree.Build()) return error;
  const std::error_code moved = tree.MoveTo(*user);
  if (!tree.moved()) return moved;
  // The user is in place from here on; until the folders that name it are on
  // disk, it may still vanish in a power loss, which the caller must learn.
  // What the look after the move said does not matter to the flush of the
  // repository folder, whose entries changed either way; the look's word,
  // where it had one, is what the run tells.
  // overlayfs marks a folder moved over a whiteout opaque inside the rename,
  // a change to the folder itself that its flush before the move missed.
  std::error_code error;
  if (!moved && tree.file_system() == OVERLAYFS_SUPER_MAGIC) {
    error = Flush(tree.folder());
  }
  if (!error) error = Flush(repository.fd.get());
  if (moved) return moved;
  if (error) return {error.value(), UnflushedCategory()};
  return {};
}

}  // namespace quorvel
