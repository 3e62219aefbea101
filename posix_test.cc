// SPDX-License-Identifier: Apache-2.0

// The boundary's own promises: no failure reads as a success, a descriptor's
// owner keeps errno across its closes, and the table is the list of calls.

#include "posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <system_error>

namespace quorvel {
namespace {

TEST(PosixTest, LastErrorIsNeverASuccess) {
  errno = 0;
  EXPECT_EQ(LastError(), Errno(EIO));
  errno = ENOSPC;
  EXPECT_EQ(LastError(), Errno(ENOSPC));
}

// A descriptor closed by a move or a destructor, whose close may itself
// fail, leaves the errno of the call before it for LastError() to read.
TEST(PosixTest, AnFdKeepsErrnoAcrossItsMovesAndItsEnd) {
  Fd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  errno = ENOSPC;
  fd = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(errno, ENOSPC) << "a move closed the old descriptor";
  // A close that fails (EBADF: the number is taken away behind the owner's
  // back) changes no errno either.
  ASSERT_EQ(::close(fd.get()), 0);
  errno = ENOSPC;
  fd = Fd();
  EXPECT_EQ(errno, ENOSPC) << "a failed close in a move";
  {
    const Fd ended(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    errno = EROFS;
  }
  EXPECT_EQ(errno, EROFS) << "the destructor";
}

TEST(PosixTest, ClosingNoDescriptorIsNoError) {
  Fd none;
  EXPECT_FALSE(none.Close());
  Fd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  EXPECT_FALSE(fd.Close());
  EXPECT_FALSE(fd.valid());
  EXPECT_FALSE(fd.Close()) << "a second close";
}

// Every entry of the table is set, to the system's own call where no test
// swapped it, and no name is there twice.
TEST(PosixTest, TheTableHoldsEachCallOnce) {
  std::set<std::string> names;
  for (const SystemCallName& call : kSystemCallNames) {
    EXPECT_TRUE(names.insert(std::string(call.name)).second) << call.name;
  }
#define QUORVEL_EXPECT_SET(name, beyond_posix, result, parameters) \
  EXPECT_NE(SystemDefaults().name, nullptr) << #name;              \
  EXPECT_EQ(SystemCalls().name, SystemDefaults().name) << #name;
  QUORVEL_SYSTEM_CALLS(QUORVEL_EXPECT_SET)
#undef QUORVEL_EXPECT_SET
}

}  // namespace
}  // namespace quorvel
