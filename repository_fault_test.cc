// SPDX-License-Identifier: Apache-2.0

// The library under faults, in this process: the tests swap the entries of
// posix.h's table of system calls (SwapSystemCalls) for their own, which
// count each call of a run, can fail one of them, or change what a look
// shows. Unlike the strace sweeps of the command, this runs under
// LeakSanitizer in the sanitizer build, so that a failure that leaks is
// found too.
//
// Broken copies each test fails on:
// - the sweep: a destructor that removes nothing (`return;` in place of
//   `if (!MayRemoveByName()) return;`), which leaves a staging folder at
//   each failure after it is made;
// - the count of staging attempts: `attempt <= kStagingAttempts` (65);
// - a users that another run made meanwhile: OpenRepository returning the
//   EEXIST of its mkdir;
// - an entry that appears under the user's name before the move: a rename
//   without RENAME_NOREPLACE, which replaces an empty folder;
// - the clean-up under owner mapping: RemoveIfEmptyAndOurs asking for
//   `st.st_uid == EffectiveUser()` alone;
// - the flush after the move: CreateNewUser returning the move's error
//   before it flushes users (`if (moved) return moved;` in place of
//   `if (!tree.moved()) return moved;`).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "posix.h"
#include "repository.h"
#include "testutil/testutil.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using quorvel_test::ReadTree;
using quorvel_test::TempDir;
using quorvel_test::Tree;
using quorvel_test::WithUsers;

constexpr std::size_t IndexOf(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kSystemCallNames); ++i) {
    if (kSystemCallNames[i].name == name) return i;
  }
  return std::size(kSystemCallNames);
}

// One call of a run: which entry of the table, its first argument where that
// is a descriptor, and its path where it has one.
struct Call {
  std::size_t index;
  long first;
  std::string path;
  [[nodiscard]] std::string_view name() const {
    return kSystemCallNames[index].name;
  }
};

// What the swapped table does: records each call, and lets `fault` answer
// in place of the system, or change what a look shows, by the call's number
// in the run.
struct Plan {
  std::vector<Call> calls;
  // Returns true where the call is to fail, with errno set.
  std::function<bool(const Call&, std::size_t nth)> fault;
  // May change what a look (fstat, fstatat) shows.
  std::function<void(const Call&, std::size_t nth, struct stat&)> shown;
};
Plan* plan = nullptr;

template <typename First>
long AsLong(First first) {
  if constexpr (std::is_integral_v<First>) {
    return static_cast<long>(first);
  } else {
    return -1;
  }
}

template <typename... Rest>
std::string PathOf(int /*dir_fd*/, const char* path, Rest... /*rest*/) {
  return path;
}
template <typename... Args>
std::string PathOf(Args... /*args*/) {
  return {};
}

// The description a look fills in, where an argument is one.
template <typename Argument>
struct stat* StatOf(struct stat* found, Argument argument) {
  if constexpr (std::is_same_v<Argument, struct stat*>) {
    return argument;
  } else {
    return found;
  }
}

template <auto Member, std::size_t kIndex>
struct Interposer;

template <typename Result, typename First, typename... Rest,
          Result (*SystemCallTable::*Member)(First, Rest...),
          std::size_t kIndex>
struct Interposer<Member, kIndex> {
  static Result Call(First first, Rest... rest) {
    quorvel::Call call{kIndex, AsLong(first), PathOf(first, rest...)};
    const std::size_t nth = plan->calls.size();
    plan->calls.push_back(call);
    if (plan->fault && plan->fault(call, nth)) return static_cast<Result>(-1);
    const Result result = (SystemDefaults().*Member)(first, rest...);
    struct stat* st = nullptr;
    ((st = StatOf(st, rest)), ...);
    if (result == 0 && st != nullptr && plan->shown)
      plan->shown(call, nth, *st);
    return result;
  }
};

// Makes the library's calls through the plan for as long as it lives.
class Interposed {
 public:
  explicit Interposed(Plan& p) {
    plan = &p;
    SystemCallTable table{};
#define QUORVEL_SWAP(name, beyond_posix, result, parameters) \
  table.name = Interposer<&SystemCallTable::name, IndexOf(#name)>::Call;
    QUORVEL_SYSTEM_CALLS(QUORVEL_SWAP)
#undef QUORVEL_SWAP
    saved_ = SwapSystemCalls(table);
  }
  Interposed(const Interposed&) = delete;
  Interposed& operator=(const Interposed&) = delete;
  ~Interposed() {
    SwapSystemCalls(saved_);
    plan = nullptr;
  }

 private:
  SystemCallTable saved_{};
};

// Makes alice in the users of `root`, with the library's calls through
// `plan`.
std::error_code CreateAliceThrough(Plan& plan, const fs::path& root) {
  const Interposed interposed(plan);
  return CreateNewUser((root / "users").string(), "alice");
}

bool Is(const Call& call, std::string_view name) { return call.name() == name; }

// Whether a run may go on when this call fails: the hint to start writing
// back, the kernel's randomness (a clock stands in), the flags of users, the
// kind of file system (which only picks the way to flush and whether to
// remove by name), the look at the seccomp mode, and the closing of a
// descriptor nothing was written through. `written` holds the descriptors
// written to before it.
bool MayFailUnnoticed(const Call& call, const std::vector<long>& written) {
  if (Is(call, "sync_file_range") || Is(call, "getrandom") ||
      Is(call, "ioctl") || Is(call, "fstatfs")) {
    return true;
  }
  if (Is(call, "openat")) return call.path == "/proc/thread-self/status";
  if (Is(call, "read")) return true;  // only the seccomp mode is read
  if (Is(call, "close")) {
    return std::find(written.begin(), written.end(), call.first) ==
           written.end();
  }
  return false;
}

class InProcessFaultTest : public ::testing::TestWithParam<bool> {
 protected:
  static void Prepare(const TempDir& tmp) {
    if (GetParam()) fs::create_directory(tmp.path() / "users");
  }
};

INSTANTIATE_TEST_SUITE_P(FromEachStart, InProcessFaultTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "UsersExists" : "UsersMissing";
                         });

// Each call of a successful run is failed in turn with EIO. The run either
// goes on, where the call is one it may do without, or says EIO: with the
// user whole and in place where UserInPlace() says so, and otherwise with
// nothing left but users.
TEST_P(InProcessFaultTest, EachFailingCallLeavesTheUserWholeOrAbsent) {
  std::vector<Call> calls;
  {
    const TempDir tmp;
    Prepare(tmp);
    Plan counted;
    ASSERT_FALSE(CreateAliceThrough(counted, tmp.path()));
    calls = counted.calls;
    ASSERT_EQ(ReadTree(tmp.path()), WithUsers({"alice"}));
  }
  ASSERT_GT(calls.size(), 20U);
  int failed = 0;
  int in_place = 0;
  std::vector<long> written;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call& call = calls[i];
    SCOPED_TRACE(std::string(call.name()) + " " + call.path + " #" +
                 std::to_string(i));
    const TempDir tmp;
    Prepare(tmp);
    Plan faulted;
    faulted.fault = [&](const Call&, std::size_t nth) {
      if (nth != i) return false;
      errno = EIO;
      return true;
    };
    const std::error_code result = CreateAliceThrough(faulted, tmp.path());
    ASSERT_GT(faulted.calls.size(), i) << "the run took another way";
    EXPECT_EQ(faulted.calls[i].index, call.index) << "the run took another way";
    const Tree tree = ReadTree(tmp.path());
    if (!result) {
      EXPECT_TRUE(MayFailUnnoticed(call, written))
          << "the run ignored a failure that it must report";
      EXPECT_EQ(tree, WithUsers({"alice"}));
    } else if (UserInPlace(result)) {
      ++in_place;
      EXPECT_EQ(result, std::error_code(EIO, UnflushedCategory()));
      EXPECT_EQ(tree, WithUsers({"alice"}));
    } else {
      ++failed;
      EXPECT_EQ(result, Errno(EIO)) << result.message();
      EXPECT_TRUE(tree.empty() || tree == WithUsers({}))
          << ::testing::PrintToString(tree);
    }
    if (Is(call, "write")) written.push_back(call.first);
  }
  EXPECT_GT(failed, 0);
  // The look at the user's name after the move, and the flush of users.
  EXPECT_EQ(in_place, 2);
}

// Where every staging name is taken, the run tries each of its 64 names once
// and says so, in words that no user who exists would get.
TEST(InProcessFaultTest, GivesUpAfterSixtyFourTakenStagingNames) {
  const TempDir tmp;
  fs::create_directory(tmp.path() / "users");
  Plan taken;
  taken.fault = [](const Call& call, std::size_t) {
    if (!Is(call, "mkdirat") || !call.path.starts_with(".quorvel-staging-")) {
      return false;
    }
    errno = EEXIST;
    return true;
  };
  const std::error_code result = CreateAliceThrough(taken, tmp.path());
  EXPECT_EQ(result, RepositoryError::kStagingNamesTaken);
  EXPECT_EQ(result.message(), "All staging names are taken");
  EXPECT_FALSE(UserInPlace(result));
  std::size_t attempts = 0;
  for (const Call& call : taken.calls) {
    if (Is(call, "mkdirat")) ++attempts;
  }
  EXPECT_EQ(attempts, 64U);
  EXPECT_EQ(ReadTree(tmp.path()), WithUsers({}));
}

// Another run makes users between this run's look for it and its own mkdir:
// the run goes on in the folder the other made, and flushes both it and the
// folder that holds it, as the winner may not have got that far.
TEST(InProcessFaultTest, BuildsInAUsersThatAnotherRunMadeMeanwhile) {
  const TempDir tmp;
  Plan raced;
  bool made_by_other = false;
  raced.fault = [&](const Call& call, std::size_t) {
    if (!Is(call, "mkdirat") || call.path != "users" || made_by_other) {
      return false;
    }
    made_by_other = true;
    fs::create_directory(tmp.path() / "users");
    errno = EEXIST;
    return true;
  };
  const std::error_code result = CreateAliceThrough(raced, tmp.path());
  EXPECT_FALSE(result) << result.message();
  ASSERT_TRUE(made_by_other) << "the run never made users";
  EXPECT_EQ(ReadTree(tmp.path()), WithUsers({"alice"}));
  // The flushes of users and of the folder that holds it, before anything of
  // the user is made.
  std::size_t flushes = 0;
  for (const Call& call : raced.calls) {
    if (Is(call, "mkdirat") && call.path != "users") break;
    if (Is(call, "fsync")) ++flushes;
  }
  EXPECT_EQ(flushes, 2U);
}

// Another run puts an entry under the user's name after this run looked
// there and before it moves its tree: the move refuses to replace it,
// whatever it is, and the run says the user exists, with the other entry
// as it was and nothing of its own left.
TEST(InProcessFaultTest, NeverReplacesAnEntryThatAppearsJustBeforeTheMove) {
  const struct {
    const char* what;
    std::vector<std::string> folders;  // made in turn, from users
  } cases[] = {
      {"an empty folder", {"alice"}},
      {"a folder with an entry", {"alice", "alice/theirs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir tmp;
    const fs::path users = tmp.path() / "users";
    fs::create_directory(users);
    Tree expected = WithUsers({});
    for (const std::string& folder : c.folders) {
      expected["users/" + folder] = quorvel_test::FolderEntry();
    }
    Plan raced;
    bool made = false;
    raced.fault = [&](const Call& call, std::size_t) {
      if ((Is(call, "renameat2") || Is(call, "renameat")) && !made) {
        made = true;
        for (const std::string& folder : c.folders) {
          quorvel_test::MakeFolder(users / folder);
        }
      }
      return false;
    };
    const std::error_code result = CreateAliceThrough(raced, tmp.path());
    ASSERT_TRUE(made) << "the run never moved its tree";
    EXPECT_EQ(result, RepositoryError::kUserExists) << result.message();
    EXPECT_EQ(ReadTree(tmp.path()), expected);
  }
}

// A file system that maps owners (root squashing, a forced owner) gives the
// run's entries another owner than the run's effective user; here every look
// shows one. A run that fails once its staging folder is made, before the
// folder is shown to be its own, still removes it, as the owner its probe
// found is the one the folder has.
TEST(InProcessFaultTest, RemovesItsStagingFolderWhereTheFileSystemMapsOwners) {
  const TempDir tmp;
  fs::create_directory(tmp.path() / "users");
  constexpr uid_t kMapped = 4242;
  Plan mapped;
  mapped.shown = [](const Call&, std::size_t, struct stat& st) {
    st.st_uid = kMapped;
  };
  // The open of the staging folder, just after it was made.
  bool made = false;
  mapped.fault = [&](const Call& call, std::size_t) {
    if (Is(call, "mkdirat") && call.path.starts_with(".quorvel-staging-")) {
      made = true;
      return false;
    }
    if (!made || !Is(call, "openat")) return false;
    made = false;
    errno = EIO;
    return true;
  };
  const std::error_code result = CreateAliceThrough(mapped, tmp.path());
  EXPECT_EQ(result, Errno(EIO));
  EXPECT_EQ(ReadTree(tmp.path()), WithUsers({}));
}

// Whatever the look after the move shows, the move changed users, which is
// flushed before the run ends.
TEST(InProcessFaultTest, FlushesUsersAfterTheMoveWhateverTheLookSaid) {
  enum class Look { kFails, kShowsAnother };
  const struct {
    const char* what;
    Look look;
    std::error_code result;
  } cases[] = {
      {"the look fails", Look::kFails, {EIO, UnflushedCategory()}},
      {"the look shows another entry", Look::kShowsAnother,
       RepositoryError::kMovedOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir tmp;
    fs::create_directory(tmp.path() / "users");
    Plan plan;
    std::size_t move = 0;
    long repo_fd = -1;
    auto after_move = [&](const Call& call, std::size_t nth) {
      if (Is(call, "renameat2") && move == 0) {
        move = nth;
        repo_fd = call.first;
      }
      return move != 0 && nth == move + 1 && Is(call, "fstatat");
    };
    plan.fault = [&](const Call& call, std::size_t nth) {
      if (!after_move(call, nth) || c.look != Look::kFails) return false;
      errno = EIO;
      return true;
    };
    plan.shown = [&](const Call& call, std::size_t nth, struct stat& st) {
      if (move != 0 && nth == move + 1 && Is(call, "fstatat") &&
          c.look == Look::kShowsAnother) {
        st.st_ino += 1;
      }
    };
    const std::error_code result = CreateAliceThrough(plan, tmp.path());
    EXPECT_EQ(result, c.result) << result.message();
    ASSERT_NE(move, 0U) << "the run never moved its tree";
    bool flushed = false;
    for (std::size_t i = move + 1; i < plan.calls.size(); ++i) {
      flushed = flushed ||
                (Is(plan.calls[i], "fsync") && plan.calls[i].first == repo_fd);
    }
    EXPECT_TRUE(flushed) << "users is not flushed after the move";
  }
}

}  // namespace
}  // namespace quorvel
