// SPDX-License-Identifier: Apache-2.0

#include "staging_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <utility>

#include "flush.h"
#include "path.h"
#include "repository.h"

namespace quorvel {
namespace {

constexpr char kMetaFolder[] = "meta";
constexpr char kPublicFolder[] = "public";
constexpr char kVersionFile[] = "VERSION";
constexpr char kBasePageFile[] = "base.html";
constexpr std::string_view kVersion = "0.0.1";
constexpr std::string_view kBasePage = "<html><body>{{content}}</body></html>";

// How many random staging names a run tries before it gives up: each is
// taken only by a clash of 64 random bits, or by someone who makes entries
// of that prefix on purpose.
constexpr int kStagingAttempts = 64;

uint64_t RandomBitsFor(int attempt) {
  uint64_t bits = 0;
  if (!RandomBits(bits)) return bits;
  // Without the kernel's randomness (early in boot, or where the call is
  // barred), the clock and the process id still make a clash unlikely, and a
  // clash costs no more than another attempt.
  const timespec now = Now();
  return (static_cast<uint64_t>(now.tv_sec) << 32) ^
         static_cast<uint64_t>(now.tv_nsec) ^
         (static_cast<uint64_t>(ProcessId()) << 20) ^
         static_cast<uint64_t>(attempt);
}

// A hidden name that never holds the user's name, so that a user name of
// NAME_MAX bytes still fits.
std::string StagingName(int attempt) {
  static constexpr char kHex[] = "0123456789abcdef";
  uint64_t bits = RandomBitsFor(attempt);
  std::string name(kStagingPrefix);
  for (int i = 0; i < 16; ++i, bits >>= 4) name += kHex[bits & 0xf];
  return name;
}

// Sets `empty` to whether the open folder holds no entry but "." and "..".
// The count of its links cannot tell: btrfs, for one, gives every folder one.
[[nodiscard]] std::error_code HoldsNothing(int fd, bool& empty) {
  alignas(dirent64) std::array<char, 512> buffer{};
  for (;;) {
    std::size_t n = 0;
    if (std::error_code error = ReadEntries(fd, buffer, n)) return error;
    if (n == 0) {
      empty = true;
      return {};
    }
    for (std::size_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(&buffer[at]);
      if (std::strcmp(entry->d_name, ".") != 0 &&
          std::strcmp(entry->d_name, "..") != 0) {
        empty = false;
        return {};
      }
      at += entry->d_reclen;
    }
  }
}

}  // namespace

std::error_code CheckAbsent(int repo_fd, const std::string& name) {
  bool exists = false;
  if (std::error_code error = Exists(repo_fd, name.c_str(), exists)) {
    return error;
  }
  if (exists) return RepositoryError::kUserExists;
  return {};
}

StagingTree::~StagingTree() {
  switch (stage_) {
    case Stage::kNone:
    case Stage::kInPlace:
    case Stage::kLost:
      return;
    case Stage::kMade:
    case Stage::kOwn:
    case Stage::kBuilt:
      break;
  }
  if (!MayRemoveByName()) return;
  if (stage_ == Stage::kMade) {
    // Nothing was made in it, and whose it is was never shown: the name
    // may hold the folder of someone who swapped it in.
    RemoveIfEmptyAndOurs();
    return;
  }
  // A call that failed may still have moved the tree, so nothing is removed
  // unless the tree is known to be still under the staging name: emptying
  // it elsewhere could hollow out a user. A look that cannot tell leaves
  // everything where it is, as a tree left behind holds no user, while a
  // tree emptied under a user's name takes that user away.
  std::error_code error;
  if (HoldsTree(name_, error) != Holds::kIt) return;
  // The entries are removed through the descriptors of their folders, which
  // follow the tree wherever it went, deepest first; the staging folder by
  // its name, looked at again as late as can be, and again left where that
  // look cannot tell.
  for (std::size_t i = made_.size(); i-- > 0;) {
    const Made& made = made_[i];
    if (made.name != nullptr) {
      static_cast<void>(Remove(made.dir_fd, made.name, made.kind));
    }
  }
  if (HoldsTree(name_, error) == Holds::kIt) {
    static_cast<void>(Remove(repo_fd_, name_.c_str(), Kind::kFolder));
  }
}

std::error_code StagingTree::Build() {
  if (Stopped()) return RepositoryError::kInterrupted;
  // The way to flush is chosen while the run holds few descriptors: on
  // btrfs it reads a file, which needs one more, and a run at its limit on
  // open files must still get as far as trying the ring. The staging folder
  // is on the repository's file system.
  if (FileSystemOf(repo_fd_, file_system_)) file_system_ = 0;
  flush_way_ = ChooseFlushWay(file_system_);
  if (std::error_code error = MakeStagingFolder()) return error;
  if (std::error_code error =
          OpenFolder(repo_fd_, name_.c_str(), Links::kRefuse, folder_)) {
    return error;
  }
  if (std::error_code error = CheckOwnFolder()) return error;
  stage_ = Stage::kOwn;
  if (std::error_code error = MakeSubfolder<kMetaSlot>(kMetaFolder)) {
    return error;
  }
  if (std::error_code error = MakeSubfolder<kPublicSlot>(kPublicFolder)) {
    return error;
  }
  if (std::error_code error =
          OpenFolder(folder_.get(), kMetaFolder, Links::kRefuse, meta_)) {
    return error;
  }
  Fd version;
  Fd base_page;
  if (std::error_code error =
          WriteNewFile<kVersionSlot>(kVersionFile, kVersion, version)) {
    return error;
  }
  if (std::error_code error =
          WriteNewFile<kBasePageSlot>(kBasePageFile, kBasePage, base_page)) {
    return error;
  }
  // A new folder's own entries, "." and "..", are on disk only once it is
  // flushed itself, empty as it is.
  Fd public_folder;
  if (std::error_code error = OpenFolder(folder_.get(), kPublicFolder,
                                         Links::kRefuse, public_folder)) {
    return error;
  }
  // Deepest first. Nothing touches these until the move, so the flushes have
  // no order among them and may also go out at once.
  const std::array<int, 5> durable = {version.get(), base_page.get(),
                                      public_folder.get(), meta_.get(),
                                      folder_.get()};
  if (std::error_code error = FlushAll(durable, flush_way_)) return error;
  // The flushes are the one step that may take long: a stop asked for while
  // they ran is heeded at once.
  if (Stopped()) return RepositoryError::kInterrupted;
  // An error of a network file system may first show at the close.
  if (std::error_code error = version.Close()) return error;
  if (std::error_code error = base_page.Close()) return error;
  stage_ = Stage::kBuilt;
  return {};
}

std::error_code StagingTree::MoveTo(const std::string& user) {
  std::error_code error = Rename(user, Replace::kNever);
  // Moved, lost, or refused for good by a look after the move.
  if (stage_ != Stage::kBuilt) return error;
  if (IsErrno(error, EEXIST)) return RepositoryError::kUserExists;
  if (!IsErrno(error, EINVAL) && !IsErrno(error, ENOSYS)) return error;
  // The file system cannot promise not to replace (NFS, for one). Look
  // first; a plain rename then replaces at most an empty folder that
  // appeared since, and refuses anything else.
  if (std::error_code absent = CheckAbsent(repo_fd_, user)) return absent;
  error = Rename(user, Replace::kEmptyFolder);
  if (stage_ == Stage::kBuilt &&
      (IsErrno(error, EEXIST) || IsErrno(error, ENOTEMPTY) ||
       IsErrno(error, ENOTDIR))) {
    return RepositoryError::kUserExists;
  }
  return error;
}

// Moves the tree to the user's name by a rename of the staging name. A
// rename that failed may have happened all the same: on a network file
// system the reply can be lost, or a call interrupted and made again finds
// its own work done. So its error is believed only once the tree is seen
// still under the staging name. Where the user's name holds it, it moved,
// and the run goes on as after a rename that succeeded. Where neither name
// is seen to hold it, nobody can tell where it went, and the error stands
// with nothing removed. A rename that was interrupted and left the tree
// where it was is made again.
//
// A rename that succeeded moved whatever stood under the staging name, which
// may have been swapped since the tree was built. Only where the user's name
// is then seen to hold the tree is the user the run's own; anything else
// under it is an entry the run did not make, and neither it nor the tree,
// wherever it is, is touched, since a swap cannot be told from someone
// else's quick move of the run's user.
std::error_code StagingTree::Rename(const std::string& user, Replace replace) {
  for (;;) {
    // The last moment at which a stop leaves nothing of the user: from the
    // rename on, the tree may be in place.
    if (Stopped()) return RepositoryError::kInterrupted;
    const std::error_code renamed =
        quorvel::Rename(repo_fd_, name_.c_str(), user.c_str(), replace);
    std::error_code look;
    if (!renamed) {
      moved_ = true;
      switch (HoldsTree(user, look)) {
        case Holds::kIt:
          stage_ = Stage::kInPlace;
          return {};
        case Holds::kSomethingElse:
          stage_ = Stage::kLost;
          return RepositoryError::kMovedOther;
        case Holds::kCannotTell:
          // The rename's word is all there is: the user is in place as far
          // as the run can tell, but it is not known to be on disk.
          stage_ = Stage::kInPlace;
          return {look.value(), UnflushedCategory()};
      }
    }
    // A look that cannot tell is no proof that the tree stayed: its error
    // is not believed, and the run looks at the user's name.
    const Holds staging = HoldsTree(name_, look);
    if (staging == Holds::kIt) {
      if (IsErrno(renamed, EINTR)) continue;
      return renamed;
    }
    // Only where the user's name is seen to hold the tree is it in place;
    // where that look cannot tell, the tree counts as lost, and nothing is
    // removed that may have become the user.
    if (HoldsTree(user, look) == Holds::kIt) {
      moved_ = true;
      stage_ = Stage::kInPlace;
      return {};
    }
    stage_ = Stage::kLost;
    // A name that was taken is the rename's own word, true whatever became
    // of the tree. Otherwise, an entry that is not the tree under the
    // staging name was put there by someone else: that is what the run
    // tells. Where the name holds nothing, the tree went elsewhere, and the
    // rename's error is all the run knows.
    if (IsErrno(renamed, EEXIST)) return RepositoryError::kUserExists;
    bool taken = false;
    if (staging == Holds::kSomethingElse &&
        !Exists(repo_fd_, name_.c_str(), taken) && taken) {
      return RepositoryError::kStagingNotOwn;
    }
    return renamed;
  }
}

bool StagingTree::Stopped() const {
  return stop_.load(std::memory_order_relaxed);
}

std::error_code StagingTree::MakeStagingFolder() {
  for (int attempt = 0; attempt < kStagingAttempts; ++attempt) {
    std::string name = StagingName(attempt);
    const std::error_code error =
        MakeFolder(repo_fd_, name.c_str(), kFolderMode);
    if (!error) {
      name_ = std::move(name);
      stage_ = Stage::kMade;
      return {};
    }
    if (!IsErrno(error, EEXIST)) return error;
  }
  return RepositoryError::kStagingNamesTaken;
}

// Succeeds only when the staging folder, just opened, is the one the run
// made, before anything is made in it: until the open, anyone who may write
// to the repository can put another folder under its name. A folder the run
// made is empty and is owned by the run (OwnedByRun). Anything else is an
// entry the run did not make, and fails with kStagingNotOwn. Its identity is
// the tree's from here on.
std::error_code StagingTree::CheckOwnFolder() {
  struct stat st {};
  if (std::error_code error = Describe(folder_.get(), st)) return error;
  // O_DIRECTORY opens only a folder; the test stays so that a change of the
  // open's flags cannot let a file through unseen.
  if (!S_ISDIR(st.st_mode)) return RepositoryError::kStagingNotOwn;
  bool ours = false;
  if (std::error_code error = OwnedByRun(st.st_uid, ours)) return error;
  if (!ours) return RepositoryError::kStagingNotOwn;
  bool empty = false;
  if (std::error_code error = HoldsNothing(folder_.get(), empty)) {
    return error;
  }
  if (!empty) return RepositoryError::kStagingNotOwn;
  folder_id_ = {st.st_dev, st.st_ino};
  return {};
}

// Sets `ours` to whether an entry of `owner` can be one the run made: its
// owner is whom the file system gives the run's new entries, which is the
// run's effective user unless the file system maps owners (root squashing,
// a forced owner). Only where the owners differ is that looked at on a
// probe, once a run.
std::error_code StagingTree::OwnedByRun(uid_t owner, bool& ours) {
  if (owner == EffectiveUser()) {
    ours = true;
    return {};
  }
  if (!probed_) {
    if (std::error_code error = OwnerOfNewEntries(probed_owner_)) return error;
    probed_ = true;
  }
  ours = owner == probed_owner_;
  return {};
}

// Finds whom the file system gives an entry the run makes, on a probe: a file
// under a staging name of its own, which the call that makes it also opens,
// so that nobody can swap it before it is looked at, as they could a folder
// between its making and its opening. The probe is removed once its name is
// seen to hold it, where the run may remove by name at all; otherwise (a
// look that cannot tell included) it stays, empty, under a staging name, and
// the run goes on.
std::error_code StagingTree::OwnerOfNewEntries(uid_t& owner) const {
  for (int attempt = 0; attempt < kStagingAttempts; ++attempt) {
    const std::string name = StagingName(attempt);
    Fd probe;
    const std::error_code made = MakeEntry(
        repo_fd_, name.c_str(), Found::kUnknown,
        [&] { return CreateFile(repo_fd_, name.c_str(), O_RDONLY, 0, probe); },
        [] { return Errno(EEXIST); });
    if (IsErrno(made, EEXIST)) continue;
    if (made) return made;
    struct stat st {};
    const std::error_code looked = Describe(probe.get(), st);
    std::error_code look;
    if (!looked &&
        WhatHolds(repo_fd_, name.c_str(), {st.st_dev, st.st_ino}, look) ==
            Holds::kIt &&
        MayRemoveByName()) {
      static_cast<void>(Remove(repo_fd_, name.c_str(), Kind::kFile));
    }
    if (looked) return looked;
    owner = st.st_uid;
    return {};
  }
  return RepositoryError::kStagingNamesTaken;
}

template <StagingTree::Slot slot>
std::error_code StagingTree::MakeSubfolder(const char* name) {
  if (std::error_code error =
          MakeFolder(folder_.get(), name, kFolderMode, Found::kOurs)) {
    return error;
  }
  std::get<slot>(made_) = {folder_.get(), name, Kind::kFolder};
  return {};
}

// Creates a file in meta that must not exist yet, writes all of `content` to
// it and starts its writeback; the flushes of the tree then wait for it.
// Started for every file before the first wait, the writebacks overlap, and
// the first flush commits all that the run has made so far. The files are
// made only in the run's own staging folder, where a file that an
// interrupted create left is the run's own, still empty.
template <StagingTree::Slot slot>
std::error_code StagingTree::WriteNewFile(const char* name,
                                          std::string_view content, Fd& fd) {
  const int dir_fd = meta_.get();
  if (std::error_code error = MakeEntry(
          dir_fd, name, Found::kOurs,
          [&] { return CreateFile(dir_fd, name, O_WRONLY, kFileMode, fd); },
          [&] { return OpenToWrite(dir_fd, name, fd); })) {
    return error;
  }
  std::get<slot>(made_) = {dir_fd, name, Kind::kFile};
  while (!content.empty()) {
    std::size_t n = 0;
    if (std::error_code error = Write(fd.get(), content, n)) return error;
    // Nothing written and no error to tell why: trying again would never end.
    if (n == 0) return Errno(EIO);
    content.remove_prefix(n);
  }
  // Only a hint: where it fails or does nothing, the flush still does it all.
  static_cast<void>(StartWriteback(fd.get()));
  return {};
}

// Tells whether `name` in the repository holds the tree: the one identity
// check of the run, against the identity recorded when the folder was shown
// to be the run's own. A fresh look at the open folder could not stand in
// for it: on a FUSE file system that resolves by path, it may describe a
// folder swapped in under the name since.
Holds StagingTree::HoldsTree(const std::string& name,
                             std::error_code& error) const {
  return WhatHolds(repo_fd_, name.c_str(), folder_id_, error);
}

// Whether a removal by name can be trusted to remove what the run made. On a
// FUSE file system that resolves by path (bindfs), a call on an open folder
// is served by the path that the file system last knew, and the kernel's
// cached attributes miss a rename made behind the mount: every look, fstat
// of the run's own descriptor too, can then name a folder that someone
// swapped in. Where other accounts may write to a repository that is not
// sticky, they can, and nothing is removed. With an ACL, the group bits are
// its mask, which shows any named entry that grants writing. A look that
// failed, the one at the kind of file system when the build began included,
// cannot rule the swap out, and removes nothing either.
bool StagingTree::MayRemoveByName() const {
  if (file_system_ == 0) return false;
  if (file_system_ != FUSE_SUPER_MAGIC) return true;
  struct stat st {};
  if (Describe(repo_fd_, st)) return false;
  return (st.st_mode & S_ISVTX) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Removes the staging name where it holds an empty folder that the run may
// have made (OwnedByRun, the same test as the check of its folder), the one
// mark of the run's folder that is left once its open failed or its check
// could not be made. rmdir itself refuses a folder that is not empty.
void StagingTree::RemoveIfEmptyAndOurs() {
  struct stat st {};
  bool ours = false;
  if (!DescribeEntry(repo_fd_, name_.c_str(), st) && S_ISDIR(st.st_mode) &&
      !OwnedByRun(st.st_uid, ours) && ours) {
    static_cast<void>(Remove(repo_fd_, name_.c_str(), Kind::kFolder));
  }
}

}  // namespace quorvel
