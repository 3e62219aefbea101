// SPDX-License-Identifier: Apache-2.0

// The floor of a durable user: a static program that makes the same layout
// as `quorvel-cli new`, in place, with every file and folder flushed and
// nothing else: no staging folder, no move, no look, no check. No run that
// leaves the same layout on disk can do less, so on a shared file system it
// is the least a user costs there, and what the command is measured against.
//
//   bench-layout-floor <name>
//
// Makes users/<name> in the current folder, whose users must exist. Exits 0
// when the layout is made and flushed, 1 when any step fails, 2 on a wrong
// command line.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "fd.h"

namespace {

using quorvel_bench::Fd;
using quorvel_bench::Flush;
using quorvel_bench::WriteAll;

constexpr std::string_view kVersion = "0.0.1";
constexpr std::string_view kBasePage = "<html><body>{{content}}</body></html>";

Fd OpenFolder(int dir_fd, const char* name) {
  return Fd(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

Fd MakeFolder(int dir_fd, const char* name) {
  if (::mkdirat(dir_fd, name, 0755) != 0) return Fd(-1);
  return OpenFolder(dir_fd, name);
}

Fd MakeFile(int dir_fd, const char* name, std::string_view content) {
  Fd file(::openat(dir_fd, name,
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (file.get() < 0 || !WriteAll(file.get(), content)) return Fd(-1);
  return file;
}

// The same five flushes as the command's, and the one of users that names
// the user; only their order among themselves is free, as it is there.
bool MakeDurableUser(const char* name) {
  const Fd users = OpenFolder(AT_FDCWD, "users");
  if (users.get() < 0) return false;
  const Fd user = MakeFolder(users.get(), name);
  if (user.get() < 0) return false;
  const Fd meta = MakeFolder(user.get(), "meta");
  const Fd public_folder = MakeFolder(user.get(), "public");
  if (meta.get() < 0 || public_folder.get() < 0) return false;
  const Fd version = MakeFile(meta.get(), "VERSION", kVersion);
  const Fd base_page = MakeFile(meta.get(), "base.html", kBasePage);
  if (version.get() < 0 || base_page.get() < 0) return false;
  const std::array<int, 6> durable = {version.get(),       base_page.get(),
                                      public_folder.get(), meta.get(),
                                      user.get(),          users.get()};
  return std::ranges::all_of(durable, [](int fd) { return Flush(fd); });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  return MakeDurableUser(argv[1]) ? 0 : 1;
}
