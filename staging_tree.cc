// SPDX-License-Identifier: Apache-2.0

#include "staging_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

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

// How many random staging names a run tries before it gives up with EEXIST:
// each is taken only by a clash of 64 random bits, or by someone who makes
// entries of that prefix on purpose.
constexpr int kStagingAttempts = 64;

uint64_t RandomBits(int attempt) {
  uint64_t bits = 0;
  if (RetryOnEintr([&] {
        return ::getrandom(&bits, sizeof bits, GRND_NONBLOCK);
      }) == static_cast<ssize_t>(sizeof bits)) {
    return bits;
  }
  // Without the kernel's randomness (early in boot, or where the call is
  // barred), the clock and the process id still make a clash unlikely, and a
  // clash costs no more than another attempt.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<uint64_t>(now.tv_sec) << 32) ^
         static_cast<uint64_t>(now.tv_nsec) ^
         (static_cast<uint64_t>(::getpid()) << 20) ^
         static_cast<uint64_t>(attempt);
}

// A hidden name that never holds the user's name, so that a user name of
// NAME_MAX bytes still fits.
std::string StagingName(int attempt) {
  static constexpr char kHex[] = "0123456789abcdef";
  uint64_t bits = RandomBits(attempt);
  std::string name(kStagingPrefix);
  for (int i = 0; i < 16; ++i, bits >>= 4) name += kHex[bits & 0xf];
  return name;
}

// Sets `empty` to whether the open folder holds no entry but "." and "..".
// The count of its links cannot tell: btrfs, for one, gives every folder one.
std::error_code HoldsNothing(int fd, bool& empty) {
  alignas(dirent64) char buffer[512];
  for (;;) {
    const ssize_t n =
        RetryOnEintr([&] { return ::getdents64(fd, buffer, sizeof buffer); });
    if (n < 0) return LastError();
    if (n == 0) {
      empty = true;
      return {};
    }
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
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
  // A call that failed may still have moved the tree, so nothing is removed
  // unless the tree is known to be still under the staging name: emptying
  // it elsewhere could hollow out a user.
  if (folder_.valid() && !HoldsTree(name_)) return;
  if (stage_ == Stage::kMade) {
    // Nothing was made in it, and whose it is was never shown: the name
    // may hold the folder of someone who swapped it in.
    RemoveIfEmptyAndOurs();
    return;
  }
  // The entries are removed through the descriptors of their folders, which
  // follow the tree wherever it went, deepest first; the staging folder by
  // its name, looked at again as late as can be.
  for (std::size_t i = made_count_; i-- > 0;) {
    const Made& made = made_[i];
    ::unlinkat(made.dir_fd, made.name, made.folder ? AT_REMOVEDIR : 0);
  }
  if (HoldsTree(name_)) ::unlinkat(repo_fd_, name_.c_str(), AT_REMOVEDIR);
}

std::error_code StagingTree::Build() {
  if (Stopped()) return RepositoryError::kInterrupted;
  if (std::error_code error = MakeStagingFolder()) return error;
  folder_ = OpenFolder(repo_fd_, name_.c_str());
  if (!folder_.valid()) return LastError();
  if (std::error_code error = CheckOwnFolder()) return error;
  stage_ = Stage::kOwn;
  if (std::error_code error = MakeSubfolder(kMetaFolder)) return error;
  if (std::error_code error = MakeSubfolder(kPublicFolder)) return error;
  meta_ = OpenFolder(folder_.get(), kMetaFolder);
  if (!meta_.valid()) return LastError();
  Fd version;
  Fd base_page;
  if (std::error_code error = WriteNewFile(kVersionFile, kVersion, version)) {
    return error;
  }
  if (std::error_code error =
          WriteNewFile(kBasePageFile, kBasePage, base_page)) {
    return error;
  }
  // A new folder's own entries, "." and "..", are on disk only once it is
  // flushed itself, empty as it is.
  const Fd public_folder = OpenFolder(folder_.get(), kPublicFolder);
  if (!public_folder.valid()) return LastError();
  // Deepest first. Nothing touches these until the move, so the flushes have
  // no order among them and may also go out at once.
  const std::array<int, 5> durable = {version.get(), base_page.get(),
                                      public_folder.get(), meta_.get(),
                                      folder_.get()};
  file_system_ = FileSystemOf(folder_.get());
  if (std::error_code error = FlushAll(durable, file_system_)) return error;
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
  std::error_code error = Rename(user, [&] {
    return ::renameat2(repo_fd_, name_.c_str(), repo_fd_, user.c_str(),
                       RENAME_NOREPLACE);
  });
  // Moved, lost, or refused for good by a look after the move.
  if (stage_ != Stage::kBuilt) return error;
  if (IsErrno(error, EEXIST)) return RepositoryError::kUserExists;
  if (!IsErrno(error, EINVAL) && !IsErrno(error, ENOSYS)) return error;
  // The file system cannot promise not to replace (NFS, for one). Look
  // first; a plain rename then replaces at most an empty folder that
  // appeared since, and refuses anything else.
  if (std::error_code absent = CheckAbsent(repo_fd_, user)) return absent;
  error = Rename(user, [&] {
    return ::renameat(repo_fd_, name_.c_str(), repo_fd_, user.c_str());
  });
  if (stage_ == Stage::kBuilt &&
      (IsErrno(error, EEXIST) || IsErrno(error, ENOTEMPTY) ||
       IsErrno(error, ENOTDIR))) {
    return RepositoryError::kUserExists;
  }
  return error;
}

// Moves the tree to the user's name by `rename`, a renameat or renameat2 of
// the staging name. A rename that failed may have happened all the same: on
// a network file system the reply can be lost, or a call interrupted and
// made again finds its own work done. So its error is believed only once the
// tree is seen still under the staging name. Where the user's name holds it,
// it moved, and the run goes on as after a rename that succeeded. Where
// neither name holds it, nobody can tell where it went, and the error stands
// with nothing removed. A rename that was interrupted and left the tree where
// it was is made again.
//
// A rename that succeeded moved whatever stood under the staging name, which
// may have been swapped since the tree was built. Only where the user's name
// is then seen to hold the tree is the user the run's own; anything else
// under it is an entry the run did not make, and neither it nor the tree,
// wherever it is, is touched, since a swap cannot be told from someone
// else's quick move of the run's user.
template <typename Call>
std::error_code StagingTree::Rename(const std::string& user, Call rename) {
  for (;;) {
    // The last moment at which a stop leaves nothing of the user: from the
    // rename on, the tree may be in place.
    if (Stopped()) return RepositoryError::kInterrupted;
    if (rename() == 0) {
      bool moved = false;
      const std::error_code error = LookHoldsTree(user, moved);
      // Where the look failed, the rename's word is all there is: the user
      // is in place as far as the run can tell, but it is not flushed.
      if (error) {
        stage_ = Stage::kInPlace;
        return {error.value(), UnflushedCategory()};
      }
      stage_ = moved ? Stage::kInPlace : Stage::kLost;
      if (!moved) return RepositoryError::kUserExists;
      return {};
    }
    const int error = errno;
    if (HoldsTree(name_)) {
      if (error == EINTR) continue;
      return Errno(error);
    }
    if (HoldsTree(user)) {
      stage_ = Stage::kInPlace;
      return {};
    }
    stage_ = Stage::kLost;
    return Errno(error);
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
  return Errno(EEXIST);
}

// Succeeds only when the staging folder, just opened, is the one the run
// made, before anything is made in it: until the open, anyone who may write
// to the repository can put another folder under its name. A folder the run
// made is empty and is owned by whom the file system gives the run's new
// entries, which is the run's effective user unless the file system maps
// owners (root squashing, a forced owner); only where the owners differ is
// that looked at on a probe. Anything else is an entry the run did not make,
// and fails with EEXIST.
std::error_code StagingTree::CheckOwnFolder() {
  struct stat st {};
  if (RetryOnEintr([&] { return ::fstat(folder_.get(), &st); }) != 0) {
    return LastError();
  }
  folder_dev_ = st.st_dev;
  folder_ino_ = st.st_ino;
  // O_DIRECTORY opens only a folder; the test stays so that a change of the
  // open's flags cannot let a file through unseen.
  if (!S_ISDIR(st.st_mode)) return Errno(EEXIST);
  if (st.st_uid != ::geteuid()) {
    uid_t given = 0;
    if (std::error_code error = OwnerOfNewEntries(given)) return error;
    if (st.st_uid != given) return Errno(EEXIST);
  }
  bool empty = false;
  if (std::error_code error = HoldsNothing(folder_.get(), empty)) {
    return error;
  }
  if (!empty) return Errno(EEXIST);
  return {};
}

// Finds whom the file system gives an entry the run makes, on a probe: a file
// under a staging name of its own, which the call that makes it also opens,
// so that nobody can swap it before it is looked at, as they could a folder
// between its making and its opening. The probe is removed once its name is
// seen to hold it, where the run may remove by name at all; otherwise it
// stays, empty, under a staging name, and the run goes on.
std::error_code StagingTree::OwnerOfNewEntries(uid_t& owner) const {
  for (int attempt = 0; attempt < kStagingAttempts; ++attempt) {
    const std::string name = StagingName(attempt);
    const Fd probe(MakeEntry(
        repo_fd_, name.c_str(), Found::kUnknown,
        [&] {
          return ::openat(repo_fd_, name.c_str(),
                          O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0);
        },
        [] { return -1; }));
    if (!probe.valid()) {
      if (errno == EEXIST) continue;
      return LastError();
    }
    struct stat st {};
    const int looked = RetryOnEintr([&] { return ::fstat(probe.get(), &st); });
    const int look_error = errno;
    bool names = false;
    if (!Names(repo_fd_, name.c_str(), probe.get(), names) && names &&
        MayRemoveByName()) {
      static_cast<void>(::unlinkat(repo_fd_, name.c_str(), 0));
    }
    if (looked != 0) return Errno(look_error);
    owner = st.st_uid;
    return {};
  }
  return Errno(EEXIST);
}

std::error_code StagingTree::MakeSubfolder(const char* name) {
  if (std::error_code error =
          MakeFolder(folder_.get(), name, kFolderMode, Found::kOurs)) {
    return error;
  }
  made_[made_count_++] = {folder_.get(), name, true};
  return {};
}

// Creates a file in meta that must not exist yet, writes all of `content` to
// it and starts its writeback; the flushes of the tree then wait for it.
// Started for every file before the first wait, the writebacks overlap, and
// the first flush commits all that the run has made so far. The files are
// made only in the run's own staging folder, where a file that an
// interrupted create left is the run's own, still empty.
std::error_code StagingTree::WriteNewFile(const char* name,
                                          std::string_view content, Fd& fd) {
  const int dir_fd = meta_.get();
  fd = Fd(MakeEntry(
      dir_fd, name, Found::kOurs,
      [&] {
        return ::openat(dir_fd, name,
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        kFileMode);
      },
      [&] {
        return RetryOnEintr([&] {
          return ::openat(dir_fd, name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        });
      }));
  if (!fd.valid()) return LastError();
  made_[made_count_++] = {dir_fd, name, false};
  while (!content.empty()) {
    const ssize_t n = RetryOnEintr(
        [&] { return ::write(fd.get(), content.data(), content.size()); });
    if (n < 0) return LastError();
    // Nothing written and no error to tell why: trying again would never end.
    if (n == 0) return Errno(EIO);
    content.remove_prefix(static_cast<size_t>(n));
  }
  // Only a hint: where it fails or does nothing, the flush still does it all.
  static_cast<void>(::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE));
  return {};
}

// Sets `holds` to whether `name` in the repository holds the folder the run
// made. A name that holds nothing holds no tree; any other look that fails
// tells its error.
std::error_code StagingTree::LookHoldsTree(const std::string& name,
                                           bool& holds) const {
  struct stat st {};
  holds = false;
  if (RetryOnEintr([&] {
        return ::fstatat(repo_fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
      }) != 0) {
    return errno == ENOENT ? std::error_code() : LastError();
  }
  holds = st.st_dev == folder_dev_ && st.st_ino == folder_ino_;
  return {};
}

// Whether `name` in the repository is seen to hold the open folder; a look
// that fails says no.
bool StagingTree::HoldsTree(const std::string& name) const {
  bool names = false;
  return !Names(repo_fd_, name.c_str(), folder_.get(), names) && names;
}

// Whether a removal by name can be trusted to remove what the run made. On a
// FUSE file system that resolves by path (bindfs), a call on an open folder
// is served by the path that the file system last knew, and the kernel's
// cached attributes miss a rename made behind the mount: every look, fstat
// of the run's own descriptor too, can then name a folder that someone
// swapped in. Where other accounts may write to a repository that is not
// sticky, they can, and nothing is removed. With an ACL, the group bits are
// its mask, which shows any named entry that grants writing. A look that
// fails cannot rule the swap out, and removes nothing either.
bool StagingTree::MayRemoveByName() const {
  const long file_system = FileSystemOf(repo_fd_);
  if (file_system == 0) return false;
  if (file_system != FUSE_SUPER_MAGIC) return true;
  struct stat st {};
  if (RetryOnEintr([&] { return ::fstat(repo_fd_, &st); }) != 0) return false;
  return (st.st_mode & S_ISVTX) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Removes the staging name where it holds an empty folder of the run's
// effective user, the one mark of the run's folder that is left once its open
// failed or its check could not be made. rmdir itself refuses a folder that
// is not empty.
void StagingTree::RemoveIfEmptyAndOurs() const {
  struct stat st {};
  if (RetryOnEintr([&] {
        return ::fstatat(repo_fd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW);
      }) == 0 &&
      S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
    ::unlinkat(repo_fd_, name_.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace quorvel
