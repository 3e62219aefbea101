// SPDX-License-Identifier: Apache-2.0

#include "posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <unistd.h>

namespace quorvel {
namespace {

// The system's calls with the table's signatures.
int SystemOpenat(int dir_fd, const char* path, int flags, mode_t mode) {
  // openat is variadic in the C library, so its address does not fit the table's fixed signature.
  // The mode counts only for flags that create a file.
  return ::openat(dir_fd, path, flags, mode);
}
int SystemIoctl(int fd, unsigned long request, void* argument) {
  return ::ioctl(fd, request, argument);
}
ssize_t SystemGetdents64(int fd, void* buffer, size_t size) {
  return ::getdents64(fd, buffer, size);
}
int SystemRenameat2(int old_dir, const char* from, int new_dir, const char* to,
                    unsigned flags) {
  return ::renameat2(old_dir, from, new_dir, to, flags);
}

constexpr SystemCallTable kDefaults = {
    .openat = SystemOpenat,
    .mkdirat = ::mkdirat,
    .close = ::close,
    .fsync = ::fsync,
    .fstat = ::fstat,
    .fstatat = ::fstatat,
    .fstatfs = ::fstatfs,
    .read = ::read,
    .write = ::write,
    .getdents64 = SystemGetdents64,
    .renameat = ::renameat,
    .renameat2 = SystemRenameat2,
    .unlinkat = ::unlinkat,
    .getrandom = ::getrandom,
    .sync_file_range = ::sync_file_range,
    .ioctl = SystemIoctl,
};

// The wrappers below make their calls through this copy, so a swap takes effect from the next call
// on, while kDefaults stays whole for SystemDefaults. No lock guards it.
SystemCallTable table = kDefaults;

// Repeats a system call for as long as a signal interrupts it, and gives its
// error, if any. Only for calls that have taken no effect when interrupted.
template <typename Call>
std::error_code Retried(Call call) {
  for (;;) {
    // Any result from zero up is a success, so byte counts and descriptors pass as well as a plain
    // 0. The result itself is dropped here; a caller that needs it stores it from within `call`.
    if (call() >= 0) return {};
    if (errno != EINTR) return LastError();
  }
}

// A call that tells how many bytes it moved, retried as Retried does, with
// that count in `n`.
template <typename Call>
std::error_code Sized(Call call, std::size_t& n) {
  ssize_t moved = 0;
  // The lambda stores the count on its way to Retried, which looks only at its sign. Past this
  // check `moved` cannot be negative, so the cast below is exact; on an error `n` keeps its old
  // value.
  if (std::error_code error = Retried([&] { return moved = call(); })) {
    return error;
  }
  n = static_cast<std::size_t>(moved);
  return {};
}

// Opens `path` with `flags` and no mode, retried as Retried does, into
// `opened`.
std::error_code Open(int dir_fd, const char* path, int flags, Fd& opened) {
  int fd = -1;
  if (std::error_code error =
          Retried([&] { return fd = table.openat(dir_fd, path, flags, 0); })) {
    return error;
  }
  // Assigned only on success, and the move closes whatever descriptor `opened` held before.
  opened = Fd(fd);
  return {};
}

// One call, its error, if any, and no retry.
std::error_code Once(int result) {
  // The system call has already run as the argument, and nothing comes between it and this read of
  // errno.
  return result >= 0 ? std::error_code() : LastError();
}

}  // namespace

const SystemCallTable& SystemCalls() noexcept { return table; }

const SystemCallTable& SystemDefaults() noexcept { return kDefaults; }

SystemCallTable SwapSystemCalls(const SystemCallTable& calls) noexcept {
  // The old table is handed back so that a second swap with it restores the calls.
  return std::exchange(table, calls);
}

std::error_code CloseDescriptor(int fd) {
  if (table.close(fd) != 0 && errno != EINTR) return LastError();
  return {};
}

std::error_code OpenFolder(int dir_fd, const char* path, Links links,
                           Fd& folder) {
  // O_DIRECTORY makes the open fail on anything but a folder. O_NOFOLLOW concerns only the last
  // element of `path`; links earlier in it are still followed.
  return Open(dir_fd, path,
              O_RDONLY | O_DIRECTORY | O_CLOEXEC |
                  (links == Links::kRefuse ? O_NOFOLLOW : 0),
              folder);
}

std::error_code OpenToRead(const char* path, Fd& file) {
  return Open(AT_FDCWD, path, O_RDONLY | O_CLOEXEC, file);
}

std::error_code OpenToWrite(int dir_fd, const char* name, Fd& file) {
  // Without O_CREAT a missing file is an error, and without O_TRUNC the content already there
  // stays.
  return Open(dir_fd, name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC, file);
}

std::error_code CreateFile(int dir_fd, const char* name, int access,
                           mode_t mode, Fd& file) {
  // Does not go through Open, which would repeat an interrupted create: if the first had taken
  // effect, O_EXCL would make the second fail with EEXIST on the run's own file.
  const int fd = table.openat(
      dir_fd, name, access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return LastError();
  file = Fd(fd);
  return {};
}

std::error_code MakeFolderOnce(int dir_fd, const char* name, mode_t mode) {
  return Once(table.mkdirat(dir_fd, name, mode));
}

std::error_code Flush(int fd) {
  return Retried([&] { return table.fsync(fd); });
}

std::error_code Describe(int fd, struct stat& st) {
  return Retried([&] { return table.fstat(fd, &st); });
}

std::error_code DescribeEntry(int dir_fd, const char* name, struct stat& st) {
  return Retried(
      [&] { return table.fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW); });
}

std::error_code FileSystemOf(int fd, long& type) {
  struct statfs st {};
  if (std::error_code error = Retried([&] { return table.fstatfs(fd, &st); })) {
    return error;
  }
  // The type of f_type differs between architectures, and the cast gives callers one type to
  // compare.
  type = static_cast<long>(st.f_type);
  return {};
}

std::error_code Read(int fd, std::span<char> buffer, std::size_t& n) {
  // A read is interrupted with EINTR only before it has moved any byte, so the retry loses
  // nothing. It may still give less than the buffer holds, and for a buffer that is not empty, an
  // `n` of 0 is the end of the file.
  return Sized([&] { return table.read(fd, buffer.data(), buffer.size()); }, n);
}

std::error_code Write(int fd, std::string_view content, std::size_t& n) {
  // A short write is a success here: with 10 bytes given and `n` at 4, the caller has the last 6
  // still to write.
  return Sized([&] { return table.write(fd, content.data(), content.size()); },
               n);
}

std::error_code ReadEntries(int fd, std::span<char> buffer, std::size_t& n) {
  return Sized(
      [&] { return table.getdents64(fd, buffer.data(), buffer.size()); }, n);
}

std::error_code Rename(int dir_fd, const char* from, const char* to,
                       Replace replace) {
  // Not retried: if an interrupted rename had taken effect, a second would find `from` gone and
  // report ENOENT for a move that worked.
  return Once(replace == Replace::kNever
                  ? table.renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE)
                  : table.renameat(dir_fd, from, dir_fd, to));
}

std::error_code Remove(int dir_fd, const char* name, Kind kind) {
  return Retried([&] {
    // The kind must match the entry, as unlinkat refuses a folder without AT_REMOVEDIR and a file
    // with it.
    return table.unlinkat(dir_fd, name,
                          kind == Kind::kFolder ? AT_REMOVEDIR : 0);
  });
}

std::error_code RandomBits(std::uint64_t& bits) {
  std::size_t got = 0;
  // GRND_NONBLOCK turns a wait for the kernel's random pool at early boot into an EAGAIN, which
  // the caller gets as an error.
  if (std::error_code error = Sized(
          [&] { return table.getrandom(&bits, sizeof bits, GRND_NONBLOCK); },
          got)) {
    return error;
  }
  // The kernel gives all of a request this small, or nothing.
  if (got != sizeof bits) return Errno(EIO);
  return {};
}

std::error_code StartWriteback(int fd) {
  // An offset and a length of 0 cover the file from its start to its end. This does not make the
  // data durable; that still takes a Flush.
  return Retried(
      [&] { return table.sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); });
}

std::error_code InodeFlags(int fd, int& flags) {
  return Retried([&] { return table.ioctl(fd, FS_IOC_GETFLAGS, &flags); });
}

uid_t EffectiveUser() noexcept { return ::geteuid(); }

pid_t ProcessId() noexcept { return ::getpid(); }

timespec Now() noexcept {
  // The wall clock can be set back, so a later reading may be smaller than an earlier one.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

std::error_code Exists(int dir_fd, const char* name, bool& exists) {
  struct stat st {};
  const std::error_code error = DescribeEntry(dir_fd, name, st);
  // Set to false on every error, but that means absence only where the function returns no error.
  // With EACCES, say, the caller gets false and the error, and must look at the error first.
  exists = !error;
  if (IsErrno(error, ENOENT)) return {};
  return error;
}

std::error_code IdentityOf(int fd, Identity& id) {
  struct stat st {};
  if (std::error_code error = Describe(fd, st)) return error;
  // Inode numbers are unique only within one file system, so the device belongs to the identity.
  id = {st.st_dev, st.st_ino};
  return {};
}

Holds WhatHolds(int dir_fd, const char* name, const Identity& id,
                std::error_code& error) {
  struct stat st {};
  // Overwrites what the caller had in `error`, so after kIt or kSomethingElse it is empty.
  error = DescribeEntry(dir_fd, name, st);
  // A name that holds nothing holds nothing of the run's.
  if (IsErrno(error, ENOENT)) {
    error.clear();
    return Holds::kSomethingElse;
  }
  if (error) return Holds::kCannotTell;
  return Identity{st.st_dev, st.st_ino} == id ? Holds::kIt
                                              : Holds::kSomethingElse;
}

std::error_code MakeFolder(int dir_fd, const char* name, mode_t mode,
                           Found found) {
  // MakeFolderOnce passes EINTR on, which MakeEntry needs to see in order to look at the name
  // before trying again. A folder found there then counts as made under Found::kOurs, with nothing
  // left to adopt because no descriptor is handed out; under kUnknown it gives EEXIST.
  return MakeEntry(
      dir_fd, name, found, [&] { return MakeFolderOnce(dir_fd, name, mode); },
      [] { return std::error_code(); });
}

}  // namespace quorvel
