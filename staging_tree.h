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

#include "flush.h"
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
  // RepositoryError::kStagingNamesTaken where every staging name tried was
  // taken, RepositoryError::kStagingNotOwn where the folder opened is not
  // the run's own, and RepositoryError::kInterrupted where `stop` was set
  // before or while it built.
  [[nodiscard]] std::error_code Build();

  // Gives the built tree the user's name, unless an entry of that name
  // already stands in the repository. On success the tree is in place for
  // good. Fails with RepositoryError::kInterrupted where `stop` is set before
  // a rename is tried, RepositoryError::kUserExists where an entry stands,
  // with RepositoryError::kMovedOther where the name is found to hold
  // something else after the move, with RepositoryError::kStagingNotOwn
  // where a failed rename leaves something else under the staging name, and
  // in UnflushedCategory() where the look after the move cannot tell.
  [[nodiscard]] std::error_code MoveTo(const std::string& user);

  // Whether a rename of the run took effect, whatever was found under the
  // user's name after it: the folder that holds the name then changed, and
  // is to be flushed.
  [[nodiscard]] bool moved() const { return moved_; }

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
    int dir_fd = -1;
    const char* name = nullptr;
    Kind kind = Kind::kFile;
  };

  // Where each entry of the layout is kept in made_, in the order made. The
  // slots are taken by std::get, so that a slot beyond the array's end does
  // not compile.
  enum Slot : std::size_t {
    kMetaSlot,
    kPublicSlot,
    kVersionSlot,
    kBasePageSlot,
    kSlots,
  };

  [[nodiscard]] std::error_code MakeStagingFolder();
  [[nodiscard]] std::error_code CheckOwnFolder();
  [[nodiscard]] std::error_code OwnedByRun(uid_t owner, bool& ours);
  [[nodiscard]] std::error_code OwnerOfNewEntries(uid_t& owner) const;
  template <Slot slot>
  [[nodiscard]] std::error_code MakeSubfolder(const char* name);
  template <Slot slot>
  [[nodiscard]] std::error_code WriteNewFile(const char* name,
                                             std::string_view content, Fd& fd);
  [[nodiscard]] std::error_code Rename(const std::string& user,
                                       Replace replace);
  [[nodiscard]] Holds HoldsTree(const std::string& name,
                                std::error_code& error) const;
  [[nodiscard]] bool MayRemoveByName() const;
  void RemoveIfEmptyAndOurs();

  [[nodiscard]] bool Stopped() const;

  const int repo_fd_;
  const std::atomic<bool>& stop_;
  Stage stage_ = Stage::kNone;
  std::string name_;
  Fd folder_;
  Fd meta_;
  // Which folder the run made, once shown (from Stage::kOwn on).
  Identity folder_id_;
  long file_system_ = 0;
  FlushWay flush_way_ = FlushWay::kInTurn;
  bool moved_ = false;
  // Whom the file system gives the run's new entries where that is not the
  // run's effective user, once a probe found it.
  bool probed_ = false;
  uid_t probed_owner_ = 0;
  // What the run made in its folder; a slot with no name holds nothing.
  std::array<Made, kSlots> made_{};
};

}  // namespace quorvel

#endif  // QUORVEL_STAGING_TREE_H_
