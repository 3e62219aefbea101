// SPDX-License-Identifier: Apache-2.0

#include "repository.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "flush.h"
#include "posix.h"

namespace quorvel {
namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

constexpr char kMetaFolder[] = "meta";
constexpr char kPublicFolder[] = "public";
constexpr char kVersionFile[] = "VERSION";
constexpr char kBasePageFile[] = "base.html";
constexpr std::string_view kVersion = "0.0.1";
constexpr std::string_view kBasePage = "<html><body>{{content}}</body></html>";

// Staging folders are hidden, and their names never hold the user's name, so
// that a user name of NAME_MAX bytes still fits.
constexpr int kStagingAttempts = 64;

// Whether a run looks at whose its staging folder is, and whose entry the
// move left under the user's name. Only the benchmark's copy, which shows
// what these looks cost, is built without them.
#ifdef QUORVEL_BENCH_WITHOUT_OWNER_CHECKS
constexpr bool kCheckOwner = false;
#else
constexpr bool kCheckOwner = true;
#endif

class RepositoryCategoryImpl : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "quorvel"; }
  [[nodiscard]] std::string message(int value) const override {
    switch (static_cast<RepositoryError>(value)) {
      case RepositoryError::kInvalidName:
        return "Invalid user name";
      case RepositoryError::kUserExists:
        return "User already exists";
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

Fd OpenFolder(int dir_fd, const char* name) {
  return Fd(RetryOnEintr([&] {
    return ::openat(dir_fd, name,
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
}

// Tells whether an entry of that name, of any kind, stands in the folder;
// a look that fails for another reason than its absence says no, with errno
// set.
bool Exists(int dir_fd, const char* name) {
  struct stat st;
  return RetryOnEintr([&] {
           return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW);
         }) == 0;
}

// Tells whether `name` in the folder names the open file or folder `fd`.
bool Names(int dir_fd, const char* name, int fd) {
  struct stat named;
  struct stat open;
  return RetryOnEintr([&] {
           return ::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW);
         }) == 0 &&
         ::fstat(fd, &open) == 0 && named.st_dev == open.st_dev &&
         named.st_ino == open.st_ino;
}

// Who an entry belongs to that stands under the name after a call to make it
// was cut short by a signal.
enum class Found {
  // Nobody can tell: the folder is one that others use.
  kUnknown,
  // This run: the folder is its own staging folder, which no other run knows.
  kOurs,
};

// Makes the entry `name` in the folder by `create`, a call such as mkdirat or
// an exclusive openat that fails where the name is taken, and returns what
// that call returns. A call cut short by a signal may have made the entry all
// the same (a network file system may already have sent the request on), so
// it is not simply made again: the name is looked at first. While the name is
// free, the call is made again. Once it holds an entry, that entry is taken
// over by `adopt` when it is the run's own, and otherwise the call fails with
// EEXIST, as though someone else had made it.
template <typename Create, typename Adopt>
int MakeEntry(int dir_fd, const char* name, Found found, Create create,
              Adopt adopt) {
  for (;;) {
    const int result = create();
    if (result >= 0 || errno != EINTR) return result;
    if (Exists(dir_fd, name)) {
      if (found == Found::kOurs) return adopt();
      errno = EEXIST;
      return -1;
    }
    if (errno != ENOENT) return -1;
  }
}

std::error_code MakeFolder(int dir_fd, const char* name,
                           Found found = Found::kUnknown) {
  if (MakeEntry(
          dir_fd, name, found,
          [&] { return ::mkdirat(dir_fd, name, kFolderMode); },
          [] { return 0; }) != 0) {
    return LastError();
  }
  return {};
}

// Opens a folder by its path, following symbolic links, unlike OpenFolder:
// the repository folder, and the one that holds it, may be reached by one.
Fd OpenPath(int dir_fd, const char* path) {
  return Fd(RetryOnEintr([&] {
    return ::openat(dir_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }));
}

// The repository folder, open, as a run found or made it.
struct Repository {
  Fd fd;
  // Whether this run made the repository folder, which then holds no user.
  bool made = false;
};

// Opens the repository folder at the clean path `path`, which may be a
// symbolic link to a folder, and makes it first when it is missing. It is
// opened before it is made because it is missing only once.
std::error_code OpenRepository(const std::string& path, Repository& repo) {
  repo.fd = OpenPath(AT_FDCWD, path.c_str());
  if (repo.fd.valid()) return {};
  if (errno != ENOENT) return LastError();
  const size_t slash = path.rfind('/');
  const std::string parent_path = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                               : path.substr(0, slash);
  const std::string base =
      slash == std::string::npos ? path : path.substr(slash + 1);
  const Fd parent = OpenPath(AT_FDCWD, parent_path.c_str());
  if (!parent.valid()) return LastError();
  if (std::error_code error = MakeFolder(parent.get(), base.c_str())) {
    // Another run may have made it meanwhile; its entry may not be on disk
    // yet, so this run still flushes the parent.
    if (error.value() != EEXIST) return error;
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
  repo.fd = OpenPath(parent.get(), base.c_str());
  if (!repo.fd.valid()) return LastError();
  if (std::error_code error = Sync(repo.fd.get())) return error;
  return Sync(parent.get());
}

// Refuses a repository folder whose entries may only be added (append-only)
// or not changed at all (immutable): it would take a staging folder in and
// then refuse both the move and the removal, so that every run left one
// more behind. A file system that keeps no such flags answers the question
// with an error, and the run goes on; where one is set, the move would fail
// with EPERM, which is the answer.
std::error_code CheckChangeable(int dir_fd) {
  int flags = 0;
  if (::ioctl(dir_fd, FS_IOC_GETFLAGS, &flags) == 0 &&
      (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0) {
    return Errno(EPERM);
  }
  return {};
}

// Succeeds only when no entry of that name, of any kind, stands in the folder.
std::error_code CheckAbsent(int dir_fd, const std::string& name) {
  if (Exists(dir_fd, name.c_str())) return RepositoryError::kUserExists;
  if (errno != ENOENT) return LastError();
  return {};
}

// Creates a file that must not exist yet, writes all of `content` to it and
// starts its writeback; the flushes of the tree then wait for it. `made` tells
// whether the file came into being, so that it can be removed. Started for
// every file before the first wait, the writebacks overlap, and the first flush
// commits all that the run has made so far. The files are made only in the
// run's own staging folder, where a file that an interrupted create left is the
// run's own, still empty.
std::error_code WriteNewFile(int dir_fd, const char* name,
                             std::string_view content, bool& made, Fd& fd) {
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
  made = true;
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

// The tree of one user's folder as this run makes it: first under a staging
// name, then under the user's name. Until it has moved into place, the
// destructor removes exactly the entries this run made, deepest first;
// entries that someone else put in the tree are left, and keep their folders
// in place. Once in place, other processes may see and use it, so it is
// never taken back.
class UserTree {
 public:
  explicit UserTree(int repo_fd) : repo_fd_(repo_fd) {}
  UserTree(const UserTree&) = delete;
  UserTree& operator=(const UserTree&) = delete;
  ~UserTree() {
    if (published_ || lost_ || !made_folder_) return;
    // A call that failed may still have moved the tree, so nothing is removed
    // unless the tree is known to be still under the staging name: emptying
    // it elsewhere could hollow out a user.
    if (folder_.valid() && !Names(repo_fd_, name_.c_str(), folder_.get())) {
      return;
    }
    if (!own_) {
      // Nothing was made in it, and whose it is was never shown: the name
      // may hold the folder of someone who swapped it in.
      RemoveIfEmptyAndOurs();
      return;
    }
    // The entries are removed through the descriptors of their folders,
    // which follow the tree wherever it went; the staging folder by its
    // name, looked at again as late as can be.
    if (made_base_page_) ::unlinkat(meta_.get(), kBasePageFile, 0);
    if (made_version_) ::unlinkat(meta_.get(), kVersionFile, 0);
    if (made_public_) ::unlinkat(folder_.get(), kPublicFolder, AT_REMOVEDIR);
    if (made_meta_) ::unlinkat(folder_.get(), kMetaFolder, AT_REMOVEDIR);
    if (Names(repo_fd_, name_.c_str(), folder_.get())) {
      ::unlinkat(repo_fd_, name_.c_str(), AT_REMOVEDIR);
    }
  }

  // Builds the whole layout in a new staging folder and flushes it to disk.
  std::error_code Build() {
    if (std::error_code error = MakeStagingFolder()) return error;
    folder_ = OpenFolder(repo_fd_, name_.c_str());
    if (!folder_.valid()) return LastError();
    if (std::error_code error = CheckOwnFolder()) return error;
    own_ = true;
    if (std::error_code error =
            MakeFolder(folder_.get(), kMetaFolder, Found::kOurs)) {
      return error;
    }
    made_meta_ = true;
    if (std::error_code error =
            MakeFolder(folder_.get(), kPublicFolder, Found::kOurs)) {
      return error;
    }
    made_public_ = true;
    meta_ = OpenFolder(folder_.get(), kMetaFolder);
    if (!meta_.valid()) return LastError();
    Fd version;
    Fd base_page;
    if (std::error_code error = WriteNewFile(
            meta_.get(), kVersionFile, kVersion, made_version_, version)) {
      return error;
    }
    if (std::error_code error =
            WriteNewFile(meta_.get(), kBasePageFile, kBasePage, made_base_page_,
                         base_page)) {
      return error;
    }
    // A new folder's own entries, "." and "..", are on disk only once it is
    // flushed itself, empty as it is.
    const Fd public_folder = OpenFolder(folder_.get(), kPublicFolder);
    if (!public_folder.valid()) return LastError();
    // Deepest first. Nothing touches these until the move, so the flushes
    // have no order among them and may also go out at once.
    const std::array<int, 5> durable = {version.get(), base_page.get(),
                                        public_folder.get(), meta_.get(),
                                        folder_.get()};
    if (std::error_code error = FlushAll(durable)) return error;
    // An error of a network file system may first show at the close.
    if (std::error_code error = version.Close()) return error;
    return base_page.Close();
  }

  // Gives the built tree the user's name, unless an entry of that name
  // already stands in the repository. On success the tree is in place for
  // good.
  std::error_code MoveTo(const std::string& user) {
    std::error_code error = Rename(user, [&] {
      return ::renameat2(repo_fd_, name_.c_str(), repo_fd_, user.c_str(),
                         RENAME_NOREPLACE);
    });
    if (!error || lost_) return error;
    if (error.value() == EEXIST) return RepositoryError::kUserExists;
    if (error.value() != EINVAL && error.value() != ENOSYS) return error;
    // The file system cannot promise not to replace (NFS, for one). Look
    // first; a plain rename then replaces at most an empty folder that
    // appeared since, and refuses anything else.
    if (std::error_code absent = CheckAbsent(repo_fd_, user)) return absent;
    error = Rename(user, [&] {
      return ::renameat(repo_fd_, name_.c_str(), repo_fd_, user.c_str());
    });
    if (error && !lost_ &&
        (error.value() == EEXIST || error.value() == ENOTEMPTY ||
         error.value() == ENOTDIR)) {
      return RepositoryError::kUserExists;
    }
    return error;
  }

 private:
  // Moves the tree to the user's name by `rename`, a renameat or renameat2
  // of the staging name. A rename that failed may have happened all the
  // same: on a network file system the reply can be lost, or a call
  // interrupted and made again finds its own work done. So its error is
  // believed only once the tree is seen still under the staging name. Where
  // the user's name holds it, it moved, and the run goes on as after a
  // rename that succeeded. Where neither name holds it, nobody can tell where
  // it went, and the error stands with nothing removed. A rename that was
  // interrupted and left the tree where it was is made again.
  //
  // A rename that succeeded moved whatever stood under the staging name,
  // which may have been swapped since the tree was built. Only where the
  // user's name is then seen to hold the tree is the user the run's own;
  // anything else under it is an entry the run did not make, and neither it
  // nor the tree, wherever it is, is touched, since a swap cannot be told
  // from someone else's quick move of the run's user.
  template <typename Call>
  std::error_code Rename(const std::string& user, Call rename) {
    for (;;) {
      if (rename() == 0) {
        bool moved = true;
        std::error_code error;
        if (kCheckOwner) error = LookHoldsTree(user, moved);
        published_ = moved;
        lost_ = !moved;
        // Where the look failed, the rename's word is all there is: the user
        // is in place as far as the run can tell, but it is not flushed.
        if (error) return {error.value(), UnflushedCategory()};
        if (!moved) return RepositoryError::kUserExists;
        return {};
      }
      const int error = errno;
      if (Names(repo_fd_, name_.c_str(), folder_.get())) {
        if (error == EINTR) continue;
        return Errno(error);
      }
      if (Names(repo_fd_, user.c_str(), folder_.get())) {
        published_ = true;
        return {};
      }
      lost_ = true;
      return Errno(error);
    }
  }

  std::error_code MakeStagingFolder() {
    for (int attempt = 0; attempt < kStagingAttempts; ++attempt) {
      std::string name = StagingName(attempt);
      const std::error_code error = MakeFolder(repo_fd_, name.c_str());
      if (!error) {
        name_ = std::move(name);
        made_folder_ = true;
        return {};
      }
      if (error.value() != EEXIST) return error;
    }
    return Errno(EEXIST);
  }

  // Succeeds only when the staging folder, just opened, is the one the run
  // made, before anything is made in it: until the open, anyone who may
  // write to the repository can put another folder under its name. A folder
  // the run made is empty and is owned by whom the file system gives the
  // run's new entries, which is the run's effective user unless the file
  // system maps owners (root squashing, a forced owner); only where the
  // owners differ is that looked at on a probe. Anything else is an entry
  // the run did not make, and fails with EEXIST.
  std::error_code CheckOwnFolder() {
    if (!kCheckOwner) return {};
    struct stat st;
    if (RetryOnEintr([&] { return ::fstat(folder_.get(), &st); }) != 0) {
      return LastError();
    }
    folder_dev_ = st.st_dev;
    folder_ino_ = st.st_ino;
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

  // Finds whom the file system gives an entry the run makes, on a probe: a
  // file under a staging name of its own, which the call that makes it also
  // opens, so that nobody can swap it before it is looked at, as they could
  // a folder between its making and its opening. The probe is removed once
  // its name is seen to hold it; where that fails, it stays, empty, under a
  // staging name, and the run goes on.
  std::error_code OwnerOfNewEntries(uid_t& owner) const {
    for (int attempt = 0; attempt < kStagingAttempts; ++attempt) {
      const std::string name = StagingName(attempt);
      const Fd probe(MakeEntry(
          repo_fd_, name.c_str(), Found::kUnknown,
          [&] {
            return ::openat(
                repo_fd_, name.c_str(),
                O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0);
          },
          [] { return -1; }));
      if (!probe.valid()) {
        if (errno == EEXIST) continue;
        return LastError();
      }
      struct stat st;
      const int looked =
          RetryOnEintr([&] { return ::fstat(probe.get(), &st); });
      const int look_error = errno;
      if (Names(repo_fd_, name.c_str(), probe.get())) {
        static_cast<void>(::unlinkat(repo_fd_, name.c_str(), 0));
      }
      if (looked != 0) return Errno(look_error);
      owner = st.st_uid;
      return {};
    }
    return Errno(EEXIST);
  }

  // Sets `holds` to whether `name` in the repository holds the open staging
  // folder. A name that holds nothing holds no tree; any other look that
  // fails tells its error.
  std::error_code LookHoldsTree(const std::string& name, bool& holds) const {
    struct stat st;
    holds = false;
    if (RetryOnEintr([&] {
          return ::fstatat(repo_fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
        }) != 0) {
      return errno == ENOENT ? std::error_code() : LastError();
    }
    holds = st.st_dev == folder_dev_ && st.st_ino == folder_ino_;
    return {};
  }

  // Removes the staging name where it holds an empty folder of the run's
  // effective user, the one mark of the run's folder that is left once its
  // open failed or its check could not be made. rmdir itself refuses a
  // folder that is not empty.
  void RemoveIfEmptyAndOurs() const {
    struct stat st;
    if (RetryOnEintr([&] {
          return ::fstatat(repo_fd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW);
        }) == 0 &&
        S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
      ::unlinkat(repo_fd_, name_.c_str(), AT_REMOVEDIR);
    }
  }

  const int repo_fd_;
  std::string name_;
  Fd folder_;
  Fd meta_;
  bool made_folder_ = false;
  // Whether the open staging folder is known to be the one the run made,
  // and which it is.
  bool own_ = false;
  dev_t folder_dev_ = 0;
  ino_t folder_ino_ = 0;
  bool made_meta_ = false;
  bool made_public_ = false;
  bool made_version_ = false;
  bool made_base_page_ = false;
  // Whether the tree is in place under the user's name, for good.
  bool published_ = false;
  // Whether a rename left the tree under neither name, or moved something
  // else than the tree to the user's name.
  bool lost_ = false;
};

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

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view element = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size()
                                                       : slash + 1);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
        continue;
      }
      // Above the root there is only the root.
      if (rooted) continue;
    }
    kept.push_back(element);
  }
  std::string clean = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) clean += '/';
    clean += kept[i];
  }
  return clean.empty() ? "." : clean;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (const std::string_view part : parts) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined.empty() ? joined : CleanPath(joined);
}

std::optional<std::string> UserFolderName(std::string_view repo,
                                          std::string_view name) {
  // The system's calls would read such a name only up to the NUL.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string base = CleanPath(repo);
  const std::string prefix = base == "." ? "" : base == "/" ? "/" : base + "/";
  const std::string joined = JoinPath({repo, name});
  if (!joined.starts_with(prefix)) return std::nullopt;
  std::string child = joined.substr(prefix.size());
  if (child.empty() || child == "." || child == ".." ||
      child.find('/') != std::string::npos ||
      child.starts_with(kStagingPrefix)) {
    return std::nullopt;
  }
  return child;
}

std::error_code CreateNewUser(const std::string& repo,
                              const std::string& name) {
  // As the system's own calls do: an empty path names no folder, and must not
  // quietly stand for the current one.
  if (repo.empty()) return Errno(ENOENT);
  const std::optional<std::string> user = UserFolderName(repo, name);
  if (!user) return RepositoryError::kInvalidName;
  const std::string repo_path = CleanPath(repo);
  if (repo_path.find('\0') != std::string::npos) {
    return Errno(EINVAL);
  }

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

  UserTree tree(repository.fd.get());
  if (std::error_code error = tree.Build()) return error;
  if (std::error_code error = tree.MoveTo(*user)) return error;
  // The user is in place from here on; until the folder that names it is on
  // disk, it may still vanish in a power loss, which the caller must learn.
  if (std::error_code error = Sync(repository.fd.get())) {
    return {error.value(), UnflushedCategory()};
  }
  return {};
}

}  // namespace quorvel
