// SPDX-License-Identifier: Apache-2.0

#include "flush.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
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

#if QUORVEL_HAVE_LIBURING
#include <liburing.h>

// The seam through which the tests see the ring's way: flush_test is linked
// with --wrap=io_uring_submit_and_wait, which sends the library's calls of
// liburing's submission here, and this counts the requests the kernel took.
namespace {
int ring_requests_taken = 0;
}  // namespace

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" int __real_io_uring_submit_and_wait(io_uring* ring,
                                               unsigned wait_nr);
extern "C" int __wrap_io_uring_submit_and_wait(io_uring* ring,
                                               unsigned wait_nr) {
  const int taken = __real_io_uring_submit_and_wait(ring, wait_nr);
  if (taken > 0) ring_requests_taken += taken;
  return taken;
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
#endif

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

// Tells how many of the file's pages are dirty or being written, into `cs`.
bool Pages(int fd, Cachestat& cs) {
  CachestatRange range{0, 0};
  cs = {};
  return ::syscall(kCachestat, fd, &range, &cs, 0) == 0;
}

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

// Whether the kernel gives this process a ring for `entries` requests, as
// FlushTogether asks for one.
bool KernelGivesARing(unsigned entries) {
#if QUORVEL_HAVE_LIBURING
  io_uring ring{};
  if (::io_uring_queue_init(entries, &ring, 0) != 0) return false;
  ::io_uring_queue_exit(&ring);
  return true;
#else
  static_cast<void>(entries);
  return false;
#endif
}

// How many requests the kernel took from the library's rings so far.
int RingRequestsTaken() {
#if QUORVEL_HAVE_LIBURING
  return ring_requests_taken;
#else
  return 0;
#endif
}

// Flushes the list the way given. For the ring, sets `ring` to whether the
// kernel took the list's requests, so that a test can tell a kernel without
// io_uring from a fault.
std::error_code Flush(const Way& way, const std::vector<int>& fds, bool& ring) {
  ring = false;
  if (!way.together) return FlushInTurn(fds);
  const int before = RingRequestsTaken();
  const std::error_code error = FlushTogether(fds);
  ring = RingRequestsTaken() - before == static_cast<int>(fds.size());
  return error;
}

// Skips a case of the ring where it could not run: a build without liburing
// (a cross build, say), or a kernel that refuses io_uring. Where the kernel
// gives a ring, a list that did not go through one is a fault.
#define SKIP_UNLESS_RING_RAN(way, ring, size)                               \
  do {                                                                      \
    if ((way).together && !(ring)) {                                        \
      if (!QUORVEL_HAVE_LIBURING) GTEST_SKIP() << "built without liburing"; \
      if (!KernelGivesARing(size)) {                                        \
        QUORVEL_SKIP_FOR_WANT_OF("the kernel refuses io_uring here");       \
      }                                                                     \
      FAIL() << "the kernel gives a ring, but the list did not go through " \
                "one";                                                      \
    }                                                                       \
  } while (false)

// Each test's own folder of files to flush.
class DirtyFilesTest : public ::testing::Test {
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
    if (fd.get() < 0) {
      throw std::system_error(errno, std::system_category(), "open " + name);
    }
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

class FlushTest : public DirtyFilesTest,
                  public ::testing::WithParamInterface<Way> {};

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
  Cachestat cs{};
  if (!Pages(left_out.get(), cs)) {
    QUORVEL_SKIP_FOR_WANT_OF("no cachestat (Linux 6.5): " +
                             std::string(std::strerror(errno)));
  }
  for (const int fd : list) {
    ASSERT_TRUE(Pages(fd, cs));
    ASSERT_GT(cs.nr_dirty, 0U) << "a file was written back before the flush";
  }
  bool ring = false;
  ASSERT_FALSE(Flush(GetParam(), list, ring));
  SKIP_UNLESS_RING_RAN(GetParam(), ring, list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE("file " + std::to_string(i) + " of the list");
    ASSERT_TRUE(Pages(list[i], cs));
    EXPECT_EQ(cs.nr_dirty + cs.nr_writeback, 0U);
  }
  ASSERT_TRUE(Pages(left_out.get(), cs));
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
      SKIP_UNLESS_RING_RAN(GetParam(), ring, list.size());
      EXPECT_EQ(error, std::error_code(bad.error, std::system_category()));
    }
  }
}

#if QUORVEL_HAVE_LIBURING
// What the child of the test below saw.
struct RunWithoutWorkers {
  // An fsync through a ring of the child's own: its result.
  int probe;
  // FlushTogether's error value, 0 for none.
  int error;
  // How many of its requests the kernel took.
  int taken;
};

// The result of one fsync of `fd` through a ring of its own.
int RingFsync(int fd) {
  io_uring ring{};
  if (const int error = ::io_uring_queue_init(1, &ring, 0); error != 0) {
    return error;
  }
  ::io_uring_prep_fsync(::io_uring_get_sqe(&ring), fd, 0);
  int result = ::io_uring_submit_and_wait(&ring, 1);
  io_uring_cqe* cqe = nullptr;
  if (result == 1 && ::io_uring_wait_cqe(&ring, &cqe) == 0) {
    result = cqe->res;
    ::io_uring_cqe_seen(&ring, cqe);
  }
  ::io_uring_queue_exit(&ring);
  return result;
}

// In a child of the test: turns into a process that may start no other, with
// no capability that lifts the limit (root runs on as an account of no other
// process), flushes the list together, and writes what it saw to `report`.
// Tells by its exit status which step failed.
int FlushWithoutWorkers(const std::vector<int>& list, int report) {
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) return 2;
  if (::getuid() == 0) {
    const auto account = static_cast<uid_t>(2000000000 + ::getpid() % 100000);
    if (::setgroups(0, nullptr) != 0 ||
        ::setresgid(account, account, account) != 0 ||
        ::setresuid(account, account, account) != 0) {
      return 3;
    }
  }
  RunWithoutWorkers run{};
  run.probe = RingFsync(list.front());
  const int before = RingRequestsTaken();
  run.error = FlushTogether(list).value();
  run.taken = RingRequestsTaken() - before;
  return ::write(report, &run, sizeof run) == sizeof run ? 0 : 4;
}

class FlushTogetherTest : public DirtyFilesTest {};

// The ring's fsyncs run in io_uring's workers, threads of the process that
// the kernel starts, which count against its limit on processes. Where it can
// start none, each request completes with ECANCELED, which is no error of
// fsync: the list must then be flushed in turn, and succeed. The child's own
// ring shows first that the kernel cancels there; the dirty pages show that
// every file of the list was written back.
TEST_F(FlushTogetherTest, FlushesInTurnWhatTheRingHadNoWorkerFor) {
  const std::vector<TestFd> files = DirtyFiles("file", 5);
  const std::vector<int> list = Fds(files);
  int report[2] = {-1, -1};
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const TestFd report_read(report[0]);
  pid_t child = -1;
  {
    const TestFd report_write(report[1]);
    child = ::fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) ::_exit(FlushWithoutWorkers(list, report_write.get()));
  }
  RunWithoutWorkers run{};
  const ssize_t got = ::read(report_read.get(), &run, sizeof run);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child failed at step " << WEXITSTATUS(status);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof run));
  if (run.probe != -ECANCELED) {
    QUORVEL_SKIP_FOR_WANT_OF(
        "a ring's fsync here, under a limit of no processes, gave " +
        std::to_string(run.probe) + " where ECANCELED was expected");
  }
  EXPECT_EQ(run.taken, static_cast<int>(list.size()))
      << "the list did not go through the ring";
  EXPECT_EQ(std::error_code(run.error, std::system_category()),
            std::error_code());
  Cachestat cs{};
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE("file " + std::to_string(i) + " of the list");
    if (!Pages(list[i], cs)) {
      QUORVEL_SKIP_FOR_WANT_OF("no cachestat (Linux 6.5): " +
                               std::string(std::strerror(errno)));
    }
    EXPECT_EQ(cs.nr_dirty + cs.nr_writeback, 0U);
  }
}
#endif

// FlushAll picks the ring for btrfs alone; on this file system, whatever it
// is, it must flush the list as either way does, and fail as they do.
TEST(FlushAllTest, FlushesTheListAndTellsAFailure) {
  const quorvel_test::TempDir tmp;
  const TestFd folder(
      ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(folder.get(), 0);
  long file_system = 0;
  ASSERT_FALSE(FileSystemOf(folder.get(), file_system));
  const FlushWay way = ChooseFlushWay(file_system);
  const std::vector<int> good = {folder.get(), folder.get()};
  EXPECT_FALSE(FlushAll(good, way));
  int pipe_fds[2] = {-1, -1};
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const TestFd pipe_read(pipe_fds[0]);
  const TestFd pipe_write(pipe_fds[1]);
  const std::vector<int> bad = {folder.get(), pipe_read.get()};
  EXPECT_EQ(FlushAll(bad, way),
            std::error_code(EINVAL, std::system_category()));
}

}  // namespace
}  // namespace quorvel
