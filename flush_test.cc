// SPDX-License-Identifier: Apache-2.0

#include "flush.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "posix.h"
#include "testutil/testutil.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// cachestat(2), Linux 6.5, which the C library's headers may not know yet:
// how many of a file's pages in the page cache are dirty, or being written.
constexpr long kCachestat = 451;
struct CachestatRange {
  std::uint64_t off;
  std::uint64_t len;
};
struct Cachestat {
  std::uint64_t nr_cache;
  std::uint64_t nr_dirty;
  std::uint64_t nr_writeback;
  std::uint64_t nr_evicted;
  std::uint64_t nr_recently_evicted;
};

// Owns a descriptor, for the tests.
class TestFd {
 public:
  explicit TestFd(int fd) : fd_(fd) {}
  TestFd(TestFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TestFd& operator=(TestFd&&) = delete;
  TestFd(const TestFd&) = delete;
  TestFd& operator=(const TestFd&) = delete;
  ~TestFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// One way of flushing a list, as a test case sees it: FlushInTurn, or
// FlushTogether, which must then have gone through a ring.
struct Way {
  const char* name;
  bool together;
};
constexpr Way kWays[] = {{"in turn", false}, {"together", true}};

void PrintTo(const Way& way, std::ostream* os) { *os << way.name; }

// Flushes the list the way given. For the ring, sets `ring` to whether it
// ran, so that a test can tell a kernel without io_uring from a fault.
std::error_code Flush(const Way& way, const std::vector<int>& fds, bool& ring) {
  ring = false;
  if (!way.together) return FlushInTurn(fds);
  FlushWay taken = FlushWay::kInTurn;
  const std::error_code error = FlushTogether(fds, taken);
  ring = taken == FlushWay::kTogether;
  return error;
}

// Skips a case of the ring where it could not run: a build without liburing
// (a cross build, say), or a kernel that refuses io_uring.
#define SKIP_UNLESS_RING_RAN(way, ring)                                     \
  do {                                                                      \
    if ((way).together && !(ring)) {                                        \
      if (!QUORVEL_HAVE_LIBURING) GTEST_SKIP() << "built without liburing"; \
      QUORVEL_SKIP_FOR_WANT_OF("the kernel refuses io_uring here");         \
    }                                                                       \
  } while (false)

class FlushTest : public ::testing::TestWithParam<Way> {
 protected:
  // Files on a file system that writes them back, so that dirty pages are
  // a flush's to clean: the build's folder, where the tests run.
  void SetUp() override {
    dir_ = fs::current_path() / ("flush_test." + std::to_string(::getpid()));
    fs::create_directories(dir_);
    struct statfs st {};
    ASSERT_EQ(::statfs(dir_.c_str(), &st), 0);
    if (st.f_type == TMPFS_MAGIC || st.f_type == RAMFS_MAGIC) {
      GTEST_SKIP() << dir_ << " is in memory, where no flush writes anything";
    }
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A new file holding some pages that are not on disk yet.
  TestFd DirtyFile(const std::string& name) {
    TestFd fd(::open((dir_ / name).c_str(),
                     O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    EXPECT_GE(fd.get(), 0) << name << ": " << std::strerror(errno);
    const std::string page(4096, 'x');
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(::write(fd.get(), page.data(), page.size()),
                static_cast<ssize_t>(page.size()));
    }
    return fd;
  }

  // `count` such files, named after `stem`.
  std::vector<TestFd> DirtyFiles(const std::string& stem, int count) {
    std::vector<TestFd> files;
    files.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      files.push_back(DirtyFile(stem + std::to_string(i)));
    }
    return files;
  }

  // Their descriptors, in order: a list to flush.
  static std::vector<int> Fds(const std::vector<TestFd>& files) {
    std::vector<int> fds;
    fds.reserve(files.size());
    for (const TestFd& file : files) fds.push_back(file.get());
    return fds;
  }

  fs::path dir_;
};

INSTANTIATE_TEST_SUITE_P(BothWays, FlushTest, ::testing::ValuesIn(kWays),
                         [](const ::testing::TestParamInfo<Way>& info) {
                           return info.param.together ? "Together" : "InTurn";
                         });

// Every file of the list is written back and none besides: one written file
// is left out of the list, and must stay dirty, which shows that the look
// at the pages can tell.
TEST_P(FlushTest, WritesBackEveryFileOfTheListAndNoOther) {
  const std::vector<TestFd> files = DirtyFiles("listed", 5);
  const std::vector<int> list = Fds(files);
  const TestFd left_out = DirtyFile("left-out");
  const auto pages = [](int fd, Cachestat& cs) {
    CachestatRange range{0, 0};
    cs = {};
    return ::syscall(kCachestat, fd, &range, &cs, 0) == 0;
  };
  Cachestat cs{};
  if (!pages(left_out.get(), cs)) {
    QUORVEL_SKIP_FOR_WANT_OF("no cachestat (Linux 6.5): " +
                             std::string(std::strerror(errno)));
  }
  for (const int fd : list) {
    ASSERT_TRUE(pages(fd, cs));
    ASSERT_GT(cs.nr_dirty, 0U) << "a file was written back before the flush";
  }
  bool ring = false;
  ASSERT_FALSE(Flush(GetParam(), list, ring));
  SKIP_UNLESS_RING_RAN(GetParam(), ring);
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE("file " + std::to_string(i) + " of the list");
    ASSERT_TRUE(pages(list[i], cs));
    EXPECT_EQ(cs.nr_dirty + cs.nr_writeback, 0U);
  }
  ASSERT_TRUE(pages(left_out.get(), cs));
  EXPECT_GT(cs.nr_dirty + cs.nr_writeback, 0U)
      << "a file left out of the list was written back all the same";
}

// A flush that fails anywhere in the list fails the whole, with its own
// error: a pipe cannot be flushed (EINVAL), a closed descriptor is none
// (EBADF). Where two fail, the first in the list's order is told.
TEST_P(FlushTest, TellsTheFirstFailureWhereverItStandsInTheList) {
  int pipe_fds[2] = {-1, -1};
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const TestFd pipe_read(pipe_fds[0]);
  const TestFd pipe_write(pipe_fds[1]);
  const std::vector<TestFd> files = DirtyFiles("file", 5);
  // High, so that no descriptor opened meanwhile takes its number; the
  // kernel gives out the lowest free one, the ring's too.
  const int closed = ::fcntl(pipe_read.get(), F_DUPFD_CLOEXEC, 1000);
  ASSERT_GE(closed, 1000);
  ::close(closed);
  struct Bad {
    int fd;
    int error;
  };
  const std::array<Bad, 2> bads = {
      {{pipe_read.get(), EINVAL}, {closed, EBADF}}};
  for (std::size_t b = 0; b < bads.size(); ++b) {
    const Bad& bad = bads[b];
    for (std::size_t at = 0; at < files.size(); ++at) {
      SCOPED_TRACE("errno " + std::to_string(bad.error) + " at " +
                   std::to_string(at));
      std::vector<int> list = Fds(files);
      list[at] = bad.fd;
      // A second failure after the first must not be the one told.
      if (at + 1 < list.size()) list.back() = bads[1 - b].fd;
      bool ring = false;
      const std::error_code error = Flush(GetParam(), list, ring);
      SKIP_UNLESS_RING_RAN(GetParam(), ring);
      EXPECT_EQ(error, std::error_code(bad.error, std::system_category()));
    }
  }
}

// FlushAll picks the ring for btrfs alone; on this file system, whatever it
// is, it must flush the list as either way does, and fail as they do.
TEST(FlushAllTest, FlushesTheListAndTellsAFailure) {
  const quorvel_test::TempDir tmp;
  const TestFd folder(
      ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(folder.get(), 0);
  const std::vector<int> good = {folder.get(), folder.get()};
  EXPECT_FALSE(FlushAll(good, FileSystemOf(folder.get())));
  int pipe_fds[2] = {-1, -1};
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const TestFd pipe_read(pipe_fds[0]);
  const TestFd pipe_write(pipe_fds[1]);
  const std::vector<int> bad = {folder.get(), pipe_read.get()};
  EXPECT_EQ(FlushAll(bad, FileSystemOf(folder.get())),
            std::error_code(EINVAL, std::system_category()));
}

}  // namespace
}  // namespace quorvel
