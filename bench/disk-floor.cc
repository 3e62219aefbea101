// SPDX-License-Identifier: Apache-2.0

// The floor of any durable creation: a static program that makes one small
// new file, flushes it, and flushes the folder that names it, so that both
// the bytes and the name survive a power loss. Nothing durable can cost less.
//
//   bench-disk-floor <path>
//
// Exits 0 when the file is made and flushed, 1 when any step fails, 2 on a
// wrong command line.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "fd.h"

namespace {

constexpr std::string_view kContent = "0.0.1";

using quorvel_bench::Fd;
using quorvel_bench::Flush;
using quorvel_bench::WriteAll;

// The folder that holds the entry `path` names, found lexically.
std::string Folder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool MakeDurableFile(const std::string& path) {
  {
    const Fd file(::open(path.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         0644));
    if (file.get() < 0 || !WriteAll(file.get(), kContent) ||
        !Flush(file.get())) {
      return false;
    }
  }
  const Fd folder(
      ::open(Folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return folder.get() >= 0 && Flush(folder.get());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  return MakeDurableFile(argv[1]) ? 0 : 1;
}
