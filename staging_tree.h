// SPDX-License-Identifier: Apache-2.0

// The tree of one user's folder as a run builds it: under a hidden staging
// name in the repository folder first, then moved to the user's name. Not
// installed: only the library and its tests use it.

#ifndef QUORVEL_STAGING_TREE_H_
#define QUORVEL_STAGING_TREE_H_

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

#include "posix.h"

namespace quorvel {

// The modes that the run asks for; the umask, or a default ACL, reduces them.
inline constexpr mode_t kFolderMode = 0755;
inline constexpr mode_t kFileMode = 0644;

// Succeeds only when no entry of that name, of any kind, stands in the
// repository folder; fails with RepositoryError::kUserExists where one does.
[[nodiscard]] std::error_code CheckAbsent(int repo_fd, const std::string& name);

// One run's tree, from its making to its move into place. Until it is in
// place, the destructor removes exactly the entries this run made, deepest
// first, where it can tell that they are still its own; entries that someone
// else put in the tree are left, and keep their folders in place. Once in
// place, other processes may see and use it, so it is never taken back.
class StagingTree {
 public:
  // Works in the open repository folder `repo_fd`, and stops before the move
  // where `stop` is true; both must outlive it.
  StagingTree(int repo_fd, const std::atomic<bool>& stop)
      : repo_fd_(repo_fd), stop_(stop) {}
  StagingTree(const StagingTree&) = delete;
  StagingTree& operator=(const StagingTree&) = delete;
  ~StagingTree();

  // Makes a new staging folder, checks that the folder opened is the one
  // made, builds the whole layout in it and flushes it to disk. Fails with
  // EEXIST where the folder opened is not the run's own, and with
  // RepositoryError::kInterrupted where `stop` was set before or while it
  // built.
  [[nodiscard]] std::error_code Build();

  // Gives the built tree the user's name, unless an entry of that name
  // already stands in the repository. On success the tree is in place for
  // good. Fails with RepositoryError::kInterrupted where `stop` is set before
  // a rename is tried, RepositoryError::kUserExists where an entry stands, or
  // where the name is found to hold something else after the move; and in
  // UnflushedCategory() where the look after the move fails.
  [[nodiscard]] std::error_code MoveTo(const std::string& user);

  // The open folder of the tree, wherever it is.
  [[nodiscard]] int folder() const { return folder_.get(); }

  // The kind of file system of the tree, as statfs(2) gives it, once built.
  [[nodiscard]] long file_system() const { return file_system_; }

 private:
  // The stages a tree passes, each one further than the one before.
  enum class Stage {
    // No staging folder was made.
    kNone,
    // The staging folder was made under name_, but whose the folder under
    // that name is has not been shown.
    kMade,
    // The open folder_ is shown to be the one the run made; entries made in
    // it are in made_.
    kOwn,
    // The whole layout is in it and on disk.
    kBuilt,
    // Moved to the user's name, for good.
    kInPlace,
    // A rename left the tree under neither name, or moved something else
    // than the tree to the user's name: nothing may be removed.
    kLost,
  };

  // An entry the run made in its tree, to remove if the tree never moves.
  struct Made {
    int dir_fd;
    const char* name;
    bool folder;
  };

  std::error_code MakeStagingFolder();
  std::error_code CheckOwnFolder();
  std::error_code OwnerOfNewEntries(uid_t& owner) const;
  std::error_code MakeSubfolder(const char* name);
  std::error_code WriteNewFile(const char* name, std::string_view content,
                               Fd& fd);
  template <typename Call>
  std::error_code Rename(const std::string& user, Call rename);
  std::error_code LookHoldsTree(const std::string& name, bool& holds) const;
  [[nodiscard]] bool HoldsTree(const std::string& name) const;
  [[nodiscard]] bool MayRemoveByName() const;
  void RemoveIfEmptyAndOurs() const;

  [[nodiscard]] bool Stopped() const;

  const int repo_fd_;
  const std::atomic<bool>& stop_;
  Stage stage_ = Stage::kNone;
  std::string name_;
  Fd folder_;
  Fd meta_;
  // Which folder the run made, by device and inode, once shown.
  dev_t folder_dev_ = 0;
  ino_t folder_ino_ = 0;
  long file_system_ = 0;
  // What the run made in its folder, in the order made: meta, public and
  // meta's two files.
  std::array<Made, 4> made_{};
  std::size_t made_count_ = 0;
};

}  // namespace quorvel

#endif  // QUORVEL_STAGING_TREE_H_
