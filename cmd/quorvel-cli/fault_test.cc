// SPDX-License-Identifier: Apache-2.0

// The command under faults: strace makes the system calls of a real run fail,
// or kills the process at them, one call at a time.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "testutil/testutil.h"

namespace {

namespace fs = std::filesystem;
using quorvel_test::FolderEntry;
using quorvel_test::kHeader;
using quorvel_test::ReadTree;
using quorvel_test::Result;
using quorvel_test::RunOptions;
using quorvel_test::TempDir;
using quorvel_test::Tree;
using quorvel_test::WithUsers;

// One system call of a run: its name, which call of that name it is, and
// its arguments and result as strace shows them.
struct Call {
  std::string name;
  int nth;
  std::vector<std::string> args;
  std::string result;
};

std::vector<std::string> SplitArguments(const std::string& args) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t comma; (comma = args.find(", ", start)) != std::string::npos;
       start = comma + 2) {
    parts.push_back(args.substr(start, comma - start));
  }
  parts.push_back(args.substr(start));
  return parts;
}

std::string Unquote(const std::string& text) {
  return text.size() >= 2 && text.front() == '"'
             ? text.substr(1, text.size() - 2)
             : text;
}

// Every call in a trace that strace wrote with -o, in order. A line reads
// "name(arguments)" followed by spaces, "= " and the result.
std::vector<Call> ReadCalls(const fs::path& trace) {
  std::vector<Call> calls;
  std::map<std::string, int> seen;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    const size_t open = line.find('(');
    const size_t equals = line.rfind(" = ");
    if (open == std::string::npos || equals == std::string::npos) continue;
    const size_t close = line.find_last_not_of(' ', equals);
    if (close <= open || line[close] != ')') continue;
    const std::string name = line.substr(0, open);
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
        })) {
      continue;
    }
    calls.push_back({name, ++seen[name],
                     SplitArguments(line.substr(open + 1, close - open - 1)),
                     line.substr(equals + 3)});
  }
  return calls;
}

// Takes the hidden entries of users, such as staging folders, out of the
// tree, and returns them.
Tree TakeHidden(Tree& tree) {
  Tree hidden;
  std::erase_if(tree, [&](const Tree::value_type& entry) {
    if (!entry.first.starts_with("users/.")) return false;
    hidden.insert(entry);
    return true;
  });
  return hidden;
}

std::string Describe(const Call& call) {
  return call.name + " #" + std::to_string(call.nth);
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    strace_ = quorvel_test::FindProgram("strace");
    if (strace_.empty()) QUORVEL_SKIP_FOR_WANT_OF("strace");
  }

  // Runs `new alice` under strace with the given options, in `cwd`.
  Result RunTraced(const fs::path& cwd,
                   const std::vector<std::string>& strace_options) {
    std::vector<std::string> argv = {strace_, "-qq"};
    argv.insert(argv.end(), strace_options.begin(), strace_options.end());
    argv.insert(argv.end(), {QUORVEL_CLI, "new", "alice"});
    RunOptions options;
    options.cwd = cwd;
    return quorvel_test::Run(argv, options);
  }

  // Runs `new alice` in `cwd` with `fault` (such as "error=EIO") injected
  // at `call`.
  Result RunFaulted(const fs::path& cwd, const Call& call,
                    const std::string& fault) {
    return RunTraced(cwd, {"-o", "/dev/null", "-e",
                           "inject=" + call.name + ":" + fault +
                               ":when=" + std::to_string(call.nth)});
  }

  static Result Retry(const fs::path& cwd) {
    RunOptions options;
    options.cwd = cwd;
    return quorvel_test::Run({QUORVEL_CLI, "new", "alice"}, options);
  }

  // The calls that a successful run makes once the command's own code has
  // started, which it does by looking at its standard descriptors (poll);
  // what comes before is the loader's. The allocator's own calls are left
  // out: failing them tests the allocator, not the command.
  std::vector<Call> CallsOfARun(bool repository_exists) {
    TempDir tmp;
    const fs::path trace = tmp.path() / "trace";
    const fs::path work = tmp.path() / "work";
    fs::create_directory(work);
    Prepare(work, repository_exists);
    const Result result = RunTraced(work, {"-o", trace.string()});
    EXPECT_EQ(result.exit_code, 0);
    std::vector<Call> calls = ReadCalls(trace);
    const auto first =
        std::find_if(calls.begin(), calls.end(),
                     [](const Call& c) { return c.name == "poll"; });
    calls.erase(calls.begin(), first);
    std::erase_if(calls, [](const Call& c) {
      return c.name == "exit_group" || c.name == "mmap" || c.name == "munmap" ||
             c.name == "mremap" || c.name == "madvise" || c.name == "brk";
    });
    // So are the sanitizers' own: UndefinedBehaviorSanitizer tells whether
    // memory can be read by writing it to a pipe of its own, which the
    // command never makes.
    std::set<std::string> pipe_ends;
    std::erase_if(calls, [&](const Call& c) {
      // "pipe2([4, 5], 0)" reads as the arguments "[4", "5]" and "0".
      if (c.name == "pipe2" && c.result == "0" && c.args.size() == 3) {
        pipe_ends.insert(c.args[0].substr(1));
        pipe_ends.insert(c.args[1].substr(0, c.args[1].size() - 1));
        return true;
      }
      if ((c.name == "write" || c.name == "close") &&
          pipe_ends.contains(c.args[0])) {
        if (c.name == "close") pipe_ends.erase(c.args[0]);
        return true;
      }
      return false;
    });
    EXPECT_GT(calls.size(), 10U);
    return calls;
  }

  static void Prepare(const fs::path& cwd, bool repository_exists) {
    if (repository_exists) quorvel_test::MakeFolder(cwd / "users");
  }

  // Where in a run's calls the user's folder moves into place.
  static size_t MoveOf(const std::vector<Call>& calls) {
    const auto move =
        std::find_if(calls.begin(), calls.end(), [](const Call& c) {
          return (c.name == "renameat2" || c.name == "renameat") &&
                 c.result == "0";
        });
    EXPECT_NE(move, calls.end()) << "the run never moved its folder into place";
    return move - calls.begin();
  }

  static bool HasUser(const Tree& tree) { return tree.contains("users/alice"); }

  // Whether the tree holds the whole folder of alice, beside nothing but
  // hidden entries in "users", such as staging folders.
  static bool HasWholeUser(Tree tree) {
    std::erase_if(tree, [](const Tree::value_type& entry) {
      return entry.first.starts_with("users/.");
    });
    return tree == WithUsers({"alice"});
  }

  // Whether a run may go on when this call fails, as it does for the looks
  // at its standard descriptors, the signals it ignores, its messages, the
  // hint to start writing back, the kernel's randomness (a clock stands in),
  // the flags of users, the kind of file system (which only picks the way to
  // flush), and the closing of a descriptor it wrote nothing through.
  // geteuid cannot fail: the -1 that strace makes it return reads as another
  // user, and only sends the run to a probe that finds the real owner of its
  // folders. `written` holds the descriptors written to so far.
  static bool MayFailUnnoticed(const Call& call,
                               const std::set<std::string>& written) {
    static const std::set<std::string> kShrugged = {
        "poll",  "rt_sigaction", "sync_file_range", "getrandom",
        "ioctl", "fstatfs",      "geteuid"};
    if (kShrugged.contains(call.name)) return true;
    if (call.name == "write") return call.args[0] == "2";
    if (call.name == "close") return !written.contains(call.args[0]);
    return false;
  }

  fs::path strace_;
};

// The sweeps start once with "users" missing and once with it there: a run
// that makes the repository folder takes a path of calls of its own.
class FaultSweepTest : public FaultTest,
                       public ::testing::WithParamInterface<bool> {
 protected:
  static bool RepositoryExists() { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(FromEachStart, FaultSweepTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "UsersExists" : "UsersMissing";
                         });

TEST_P(FaultSweepTest, AFailingCallLeavesTheUserWholeOrAbsentWithOneMessage) {
  QUORVEL_SKIP_WHERE_TRACES_MISS_FLUSHES();
  int failed = 0;
  int unflushed = 0;
  const std::vector<Call> calls = CallsOfARun(RepositoryExists());
  const size_t move = MoveOf(calls);
  std::set<std::string> written;
  for (size_t i = 0; i < calls.size(); ++i) {
    const Call& call = calls[i];
    SCOPED_TRACE(Describe(call));
    TempDir tmp;
    Prepare(tmp.path(), RepositoryExists());
    const Result result = RunFaulted(tmp.path(), call, "error=EIO");
    const Tree tree = ReadTree(tmp.path());
    if (result.exit_code == 0) {
      EXPECT_TRUE(MayFailUnnoticed(call, written))
          << "the run ignored a failure that it must report";
      EXPECT_EQ(tree, WithUsers({"alice"}));
    } else if (i > move) {
      // Once in place, the user stays, and the run says it is not on disk:
      // where the look at what the move put under the user's name fails,
      // the run cannot tell it is its own, and says so once it has flushed
      // users.
      ++unflushed;
      EXPECT_TRUE(call.name == "fsync" || call.name == "newfstatat")
          << call.name;
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_EQ(
          result.err,
          std::string(kHeader) +
              "User created but not flushed to disk: Input/output error\n");
      EXPECT_EQ(tree, WithUsers({"alice"}));
    } else {
      ++failed;
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_EQ(result.err, std::string(kHeader) +
                                "Could not create user: Input/output error\n");
      EXPECT_TRUE(tree.empty() || tree == WithUsers({}))
          << ::testing::PrintToString(tree);
    }
    if (call.name == "write") written.insert(call.args[0]);
    if (call.name == "close") written.erase(call.args[0]);
  }
  EXPECT_GT(failed, 0);
  // Only the look at the user's name and the flush of users come after the
  // move: a run that makes users flushes the folder that holds it before it
  // builds anything.
  EXPECT_EQ(unflushed, 2);
}

TEST_P(FaultSweepTest, AnInterruptedCallIsMadeAgainOrLookedAtAndTheRunEnds) {
  for (const Call& call : CallsOfARun(RepositoryExists())) {
    SCOPED_TRACE(Describe(call));
    TempDir tmp;
    Prepare(tmp.path(), RepositoryExists());
    const Result result = RunFaulted(tmp.path(), call, "error=EINTR");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, kHeader);
    EXPECT_EQ(ReadTree(tmp.path()), WithUsers({"alice"}));
  }
}

TEST_P(FaultSweepTest, AKilledRunLeavesTheUserWholeOrAbsentAndARetryWorks) {
  int whole = 0;
  int absent = 0;
  for (const Call& call : CallsOfARun(RepositoryExists())) {
    SCOPED_TRACE(Describe(call));
    TempDir tmp;
    Prepare(tmp.path(), RepositoryExists());
    const Result killed = RunFaulted(tmp.path(), call, "signal=SIGKILL");
    // strace ends itself with the signal that ended the command, or exits
    // with 128 and its number; anything else means the run was not killed.
    EXPECT_TRUE(killed.signal == SIGKILL || killed.exit_code == 128 + SIGKILL)
        << "not killed: exit " << killed.exit_code << ", signal "
        << killed.signal;
    const Tree tree = ReadTree(tmp.path());
    const Result retry = Retry(tmp.path());
    if (HasUser(tree)) {
      ++whole;
      EXPECT_TRUE(HasWholeUser(tree)) << ::testing::PrintToString(tree);
      EXPECT_EQ(retry.exit_code, 1);
      EXPECT_EQ(retry.err, std::string(kHeader) + "User already exists\n");
    } else {
      ++absent;
      EXPECT_EQ(retry.exit_code, 0);
      EXPECT_EQ(retry.err, kHeader);
    }
    EXPECT_TRUE(HasWholeUser(ReadTree(tmp.path())));
  }
  EXPECT_GT(whole, 0);
  EXPECT_GT(absent, 0);
}

// SIGINT, SIGTERM and SIGHUP ask a run to stop: one that comes before the
// move leaves nothing of the user, and one that comes at the move or after
// it lets the run finish; either way the process then ends by that signal.
// strace delivers each at the entry of each call in turn. Before the run
// catches the signals, their default action ends it just as well, and
// nothing is made yet.
TEST_P(FaultSweepTest, AStopSignalEndsTheRunByItWithTheUserWholeOrAbsent) {
  const std::vector<Call> calls = CallsOfARun(RepositoryExists());
  const size_t move = MoveOf(calls);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    int absent = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
      const Call& call = calls[i];
      SCOPED_TRACE(Describe(call) + " " + sigabbrev_np(signal));
      TempDir tmp;
      Prepare(tmp.path(), RepositoryExists());
      const Result result = RunFaulted(
          tmp.path(), call, std::string("signal=SIG") + sigabbrev_np(signal));
      EXPECT_TRUE(result.signal == signal || result.exit_code == 128 + signal)
          << "not ended by the signal: exit " << result.exit_code << ", signal "
          << result.signal;
      EXPECT_TRUE(std::string_view(kHeader).starts_with(result.err))
          << result.err;
      const Tree tree = ReadTree(tmp.path());
      if (i < move) {
        ++absent;
        EXPECT_TRUE(tree.empty() || tree == WithUsers({}))
            << ::testing::PrintToString(tree);
      } else {
        EXPECT_EQ(tree, WithUsers({"alice"}));
      }
    }
    EXPECT_GT(absent, 0);
  }
}

// A run started with the stop signals ignored, as nohup and a shell's
// background job start it, keeps them ignored and makes the user.
TEST_F(FaultTest, AStopSignalThatTheRunWasStartedWithIgnoredStaysIgnored) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    const std::string name = sigabbrev_np(signal);
    SCOPED_TRACE(name);
    TempDir tmp;
    RunOptions options;
    options.cwd = tmp.path();
    const Result result = quorvel_test::Run(
        {"/bin/sh", "-c", "trap '' " + name + R"(; exec "$0" "$@")", strace_,
         "-qq", "-o", "/dev/null", "-e",
         "inject=fsync:signal=SIG" + name + ":when=3", QUORVEL_CLI, "new",
         "alice"},
        options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, kHeader);
    EXPECT_EQ(ReadTree(tmp.path()), WithUsers({"alice"}));
  }
}

// Whether `flushes`, the calls to fsync by the path flushed, flush `path`
// after the call `after` and before the call `by`.
bool FlushedBetween(const std::multimap<std::string, size_t>& flushes,
                    const std::string& path, size_t after, size_t by) {
  const auto [first, last] = flushes.equal_range(path);
  return std::any_of(first, last, [&](const auto& flush) {
    return flush.second > after && flush.second < by;
  });
}

bool MakesUsers(const Call& call) {
  return call.name == "mkdirat" && call.args[1] == "\"users\"";
}

// Where the first flush of `path` after the call `after` is, or past the
// end when there is none.
size_t FlushAfter(const std::multimap<std::string, size_t>& flushes,
                  const std::string& path, size_t after) {
  const auto [first, last] = flushes.equal_range(path);
  const auto found = std::find_if(
      first, last, [&](const auto& flush) { return flush.second > after; });
  return found == last ? std::numeric_limits<size_t>::max() : found->second;
}

TEST_F(FaultTest, FlushesAllItMadeBeforeTheMoveAndTheMoveBeforeItEnds) {
  QUORVEL_SKIP_WHERE_TRACES_MISS_FLUSHES();
  // Follows the run's descriptors to the paths they were opened with, and
  // notes, for each entry made or written, the folder or file whose flush
  // puts it on disk.
  std::map<std::string, std::string> paths = {{"AT_FDCWD", "."}};
  const auto resolve = [&](const std::string& dir, const std::string& name) {
    return dir == "AT_FDCWD" ? name : paths[dir] + "/" + name;
  };
  struct Need {
    std::string path;
    size_t after;
  };
  std::vector<Need> needs;
  std::multimap<std::string, size_t> flushes;
  std::string staging;
  const std::vector<Call> calls = CallsOfARun(/*repository_exists=*/false);
  const size_t move = MoveOf(calls);
  // Where the first folder inside users, the staging folder, is made.
  size_t build = calls.size();
  for (size_t i = 0; i < calls.size(); ++i) {
    const Call& call = calls[i];
    const std::vector<std::string>& args = call.args;
    if (call.result.starts_with("-1")) continue;
    if (call.name == "openat") {
      paths[call.result] = resolve(args[0], Unquote(args[1]));
      if (args[2].find("O_CREAT") != std::string::npos) {
        needs.push_back({paths[args[0]], i});
      }
    } else if (call.name == "mkdirat") {
      if (paths[args[0]] == "./users" && build == calls.size()) build = i;
      // A new folder needs the folder that holds it flushed, and itself.
      needs.push_back({paths[args[0]], i});
      needs.push_back({resolve(args[0], Unquote(args[1])), i});
    } else if (call.name == "write" && args[0] != "2") {
      needs.push_back({paths[args[0]], i});
    } else if (i == move) {
      staging = resolve(args[0], Unquote(args[1]));
      needs.push_back({paths[args[2]], i});
    } else if (call.name == "fsync") {
      flushes.insert({paths[args[0]], i});
    }
  }
  ASSERT_GE(needs.size(), 7U);
  ASSERT_LT(build, move);
  for (const Need& need : needs) {
    SCOPED_TRACE(need.path + " after " + Describe(calls[need.after]));
    // What is in the staging folder must be on disk before the move, and
    // the new users before anything is built in it.
    const size_t by = need.path.starts_with(staging) ? move
                      : need.path == "."             ? build
                                                     : calls.size();
    EXPECT_TRUE(FlushedBetween(flushes, need.path, need.after, by));
  }
  // A new users must be on disk itself before the folder that holds it names
  // it, so before the holder's flush.
  const size_t made =
      std::find_if(calls.begin(), calls.end(), MakesUsers) - calls.begin();
  EXPECT_TRUE(
      FlushedBetween(flushes, "./users", made, FlushAfter(flushes, ".", made)));
}

TEST_F(FaultTest, ARunThatMakesUsersAndThenFailsHasFlushedWhatHoldsIt) {
  TempDir tmp;
  const fs::path trace = tmp.path() / "trace";
  const fs::path work = tmp.path() / "work";
  fs::create_directory(work);
  // The second folder made is the staging folder, inside the new users.
  const Result result = RunTraced(
      work, {"-o", trace.string(), "-e", "inject=mkdirat:error=EIO:when=2"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(ReadTree(work), WithUsers({}));

  std::string parent;  // the descriptor of the folder that holds users
  std::string users;   // and of users
  bool users_flushed = false;
  bool flushed = false;
  for (const Call& call : ReadCalls(trace)) {
    if (call.name == "mkdirat" && call.args[1] == "\"users\"" &&
        call.result == "0") {
      parent = call.args[0];
    }
    if (!parent.empty() && call.name == "openat" && call.args[0] == parent &&
        call.args[1] == "\"users\"") {
      users = call.result;
    }
    const bool flush = call.name == "fsync" && call.result == "0";
    users_flushed =
        users_flushed || (!users.empty() && flush && call.args[0] == users);
    // users itself comes first: until then a disk may keep the entry without
    // the folder it names.
    flushed = flushed || (users_flushed && !parent.empty() && flush &&
                          call.args[0] == parent);
  }
  EXPECT_FALSE(parent.empty()) << "the run never made users";
  EXPECT_TRUE(users_flushed);
  EXPECT_TRUE(flushed);
}

TEST_F(FaultTest, FallsBackToAPlainRenameWhereTheFileSystemCannotRefuse) {
  // EINVAL as from NFS, ENOSYS as from an old kernel or a seccomp filter.
  for (const char* refusal : {"EINVAL", "ENOSYS"}) {
    SCOPED_TRACE(refusal);
    TempDir tmp;
    const fs::path trace = tmp.path() / "trace";
    fs::create_directory(tmp.path() / "work");
    const Result result =
        RunTraced(tmp.path() / "work",
                  {"-o", trace.string(), "-e",
                   std::string("inject=renameat2:error=") + refusal});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, kHeader);
    EXPECT_EQ(ReadTree(tmp.path() / "work"), WithUsers({"alice"}));

    bool renamed = false;
    for (const Call& call : ReadCalls(trace)) {
      renamed =
          renamed || (call.name == "renameat" &&
                      call.args.back() == "\"alice\"" && call.result == "0");
    }
    EXPECT_TRUE(renamed) << "the plain rename was not used";
  }
}

TEST_F(FaultTest, TheFallbackNeverReplacesAnEntryThatAppearedMeanwhile) {
  // Hiding alice from the run's first looks at her (ENOENT) stands for
  // another run that made alice while this one was building its copy. Only
  // the calls whose path is "alice" (strace -P matches the text of a path
  // relative to a descriptor as it stands) are counted and faulted, so the
  // looks at the staging folder are left as they are.
  struct Appeared {
    const char* what;
    void (*make)(const fs::path& users);
    const char* hidden;  // 1: only the last check sees it; 1..2: the rename
  };
  const Appeared kAppeared[] = {
      {"an empty folder",
       [](const fs::path& users) { fs::create_directory(users / "alice"); },
       "1"},
      {"a user",
       [](const fs::path& users) {
         fs::create_directories(users / "alice/meta");
         std::ofstream(users / "alice/meta/VERSION") << "edited";
       },
       "1..2"},
      {"a plain file",
       [](const fs::path& users) { std::ofstream(users / "alice") << "x"; },
       "1..2"},
  };
  for (const Appeared& appeared : kAppeared) {
    SCOPED_TRACE(appeared.what);
    TempDir tmp;
    fs::create_directory(tmp.path() / "users");
    appeared.make(tmp.path() / "users");
    const Tree before = ReadTree(tmp.path());
    // Outside the repository, so that it is no part of the tree compared.
    TempDir outside;
    const fs::path trace = outside.path() / "trace";

    const Result result = RunTraced(
        tmp.path(),
        {"-o", trace.string(), "-P", "alice", "-e",
         std::string("inject=newfstatat:error=ENOENT:when=") + appeared.hidden,
         "-e", "inject=renameat2:error=EINVAL"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, std::string(kHeader) + "User already exists\n");
    EXPECT_EQ(ReadTree(tmp.path()), before);
    // Where the looks were not faulted, the first one ends the run early,
    // and nothing of the above is tested.
    const std::vector<Call> calls = ReadCalls(trace);
    EXPECT_TRUE(std::ranges::any_of(calls, [](const Call& call) {
      return call.name == "renameat2";
    })) << "the run never reached the move";
  }
}

TEST_F(FaultTest, AFailingProbeOfTheOwnerLeavesNoPartOfTheUser) {
  // geteuid made to say 4242 has the run see its own staging folder as
  // another owner's, as on a mount that maps owners, so that it makes its
  // probe. Each call from the probe's making to the look at the staging
  // folder's entries then fails in turn.
  const std::string euid = "inject=geteuid:retval=4242";
  TempDir tmp;
  const fs::path trace = tmp.path() / "trace";
  fs::create_directory(tmp.path() / "work");
  quorvel_test::MakeFolder(tmp.path() / "work/users");
  const Result traced =
      RunTraced(tmp.path() / "work", {"-o", trace.string(), "-e", euid});
  ASSERT_EQ(traced.exit_code, 0) << traced.err;
  EXPECT_EQ(ReadTree(tmp.path() / "work"), WithUsers({"alice"}));
  const std::vector<Call> calls = ReadCalls(trace);
  const auto probe =
      std::find_if(calls.begin(), calls.end(), [](const Call& c) {
        return c.name == "openat" &&
               c.args[1].starts_with("\".quorvel-staging-") &&
               c.args[2].find("O_CREAT") != std::string::npos;
      });
  ASSERT_NE(probe, calls.end()) << "the run made no probe";
  const auto listed = std::find_if(
      probe, calls.end(), [](const Call& c) { return c.name == "getdents64"; });
  ASSERT_NE(listed, calls.end());
  for (auto call = probe; call != listed; ++call) {
    SCOPED_TRACE(Describe(*call));
    TempDir run;
    quorvel_test::MakeFolder(run.path() / "users");
    const Result result = RunTraced(
        run.path(), {"-o", "/dev/null", "-e", euid, "-e",
                     "inject=" + call->name +
                         ":error=EIO:when=" + std::to_string(call->nth)});
    Tree tree = ReadTree(run.path());
    const Tree hidden = TakeHidden(tree);
    // Past the making of the probe and the look at its owner, only its
    // removal is left, whose failure leaves it, an empty file, and no more.
    if (call - probe >= 2) {
      EXPECT_EQ(result.exit_code, 0);
      EXPECT_EQ(tree, WithUsers({"alice"}));
      for (const auto& [path, entry] : hidden) EXPECT_EQ(entry, "file 0000 ");
      continue;
    }
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(
        result.err,
        kHeader + std::string("Could not create user: Input/output error\n"));
    EXPECT_EQ(tree, WithUsers({}));
    // The staging folder was never shown to be the run's, and is not its
    // user's, so it stays, empty; so may the probe.
    for (const auto& [path, entry] : hidden) {
      EXPECT_TRUE(entry == FolderEntry() || entry == "file 0000 ") << path;
    }
  }
}

TEST_F(FaultTest, TriesAnotherStagingNameWhereOneIsTaken) {
  // getrandom made to return at once leaves the run's bits zero, and so the
  // name below, which another run's staging folder already has. The C
  // library asks for randomness of its own at start, so the run's first
  // call is found in a trace.
  int first = 0;
  for (const Call& call : CallsOfARun(/*repository_exists=*/true)) {
    if (call.name == "getrandom") {
      first = call.nth;
      break;
    }
  }
  ASSERT_GT(first, 0) << "the run never asks for randomness";
  const std::string taken = "users/.quorvel-staging-0000000000000000";
  struct Clash {
    const char* what;
    std::string when;  // which of the calls to getrandom return zeros
    int exit_code;
    std::string message;
    Tree tree;
  };
  Tree whole = WithUsers({"alice"});
  whole[taken] = FolderEntry();
  const Clash kClashes[] = {
      {"once", std::to_string(first), 0, "", whole},
      {"on every attempt", std::to_string(first) + "+", 1,
       "All staging names are taken\n",
       Tree({{"users", FolderEntry()}, {taken, FolderEntry()}})},
  };
  for (const Clash& clash : kClashes) {
    SCOPED_TRACE(clash.what);
    TempDir tmp;
    quorvel_test::MakeFolder(tmp.path() / "users");
    quorvel_test::MakeFolder(tmp.path() / taken);
    const Result result =
        RunTraced(tmp.path(), {"-o", "/dev/null", "-e",
                               "inject=getrandom:retval=8:when=" + clash.when});
    EXPECT_EQ(result.exit_code, clash.exit_code);
    EXPECT_EQ(result.err, kHeader + clash.message);
    EXPECT_EQ(ReadTree(tmp.path()), clash.tree);
  }
}

TEST_F(FaultTest, AFailedRunLeavesItsTreeWhereAnotherMovedItToAUsersName) {
  // The first flush is held for two seconds and then fails, so that the run
  // fails once its tree is built; meanwhile the tree is moved, as another
  // process may, to bob's name. The run's clean-up must then leave bob as he
  // is, though its descriptors still reach his files; a clean-up without its
  // look that the tree still stands under the staging name empties him
  // (mutations/clean-up-without-look.patch).
  QUORVEL_SKIP_WHERE_TRACES_MISS_FLUSHES();
  TempDir tmp;
  const fs::path users = tmp.path() / "users";
  fs::create_directory(users);
  RunOptions options;
  options.cwd = tmp.path();
  quorvel_test::Child child =
      quorvel_test::Spawn({strace_, "-qq", "-o", "/dev/null", "-e",
                           "inject=fsync:delay_enter=2000000:error=EIO:when=1",
                           QUORVEL_CLI, "new", "alice"},
                          options);
  const std::string base_page =
      WithUsers({"bob"}).at("users/bob/meta/base.html");
  bool moved = false;
  for (int tries = 0; tries < 150 && !moved; ++tries) {
    for (const auto& entry : fs::directory_iterator(users)) {
      const fs::path& staging = entry.path();
      if (!staging.filename().string().starts_with(".quorvel-staging-")) {
        continue;
      }
      const Tree tree = ReadTree(staging);
      const auto page = tree.find("meta/base.html");
      if (page == tree.end() || page->second != base_page) continue;
      fs::rename(staging, users / "bob");
      moved = true;
      break;
    }
    if (!moved) ::usleep(10000);
  }
  const Result result = quorvel_test::Wait(child);
  ASSERT_TRUE(moved) << "the run's tree was never seen built: " << result.err;
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(
      result.err,
      kHeader + std::string("Could not create user: Input/output error\n"));
  EXPECT_EQ(ReadTree(tmp.path()), WithUsers({"bob"}));
}

// Calls that take effect and still fail, as on a network or FUSE file
// system: a library preloaded into a dynamically linked copy of the command
// makes the call (or not) and then returns an error. However the error
// came, the user is whole where the run says it was made, and nothing that
// was moved is emptied.
TEST(LateErrorTest, ARunLooksAtWhatAFailedCallLeftBeforeItActs) {
  enum class Left {
    kUser,            // alice whole, nothing else
    kUserAndStaging,  // alice whole, beside one empty staging folder
    kTreeElsewhere,   // no alice; the tree whole under another name
  };
  struct Case {
    const char* what;
    const char* rules;
    bool users_exists;
    int exit_code;
    std::string message;
    Left left;
  };
  const Case kCases[] = {
      {"the move happened, then EIO", "renameat2:1:EIO:done", true, 0, "",
       Left::kUser},
      {"the move happened, then EINTR", "renameat2:1:EINTR:done", true, 0, "",
       Left::kUser},
      {"the move was interrupted before it happened",
       "renameat2:1:EINTR:undone", true, 0, "", Left::kUser},
      {"the fallback's move happened, then EIO",
       "renameat2:1:EINVAL:undone,renameat:1:EIO:done", true, 0, "",
       Left::kUser},
      {"the tree went under neither name, then EIO",
       "renameat2:1:EIO:elsewhere", true, 1,
       "Could not create user: Input/output error\n", Left::kTreeElsewhere},
      {"users was made, then EINTR", "mkdirat:1:EINTR:done", false, 0, "",
       Left::kUser},
      // Nobody can tell whose folder that is, so another name is taken.
      {"the staging folder was made, then EINTR", "mkdirat:1:EINTR:done", true,
       0, "", Left::kUserAndStaging},
      {"meta was made, then EINTR", "mkdirat:2:EINTR:done", true, 0, "",
       Left::kUser},
      {"VERSION was made, then EINTR", "openat:1:EINTR:done", true, 0, "",
       Left::kUser},
  };
  const fs::path env = quorvel_test::FindProgram("env");
  ASSERT_FALSE(env.empty());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    if (c.users_exists) quorvel_test::MakeFolder(tmp.path() / "users");
    RunOptions options;
    options.cwd = tmp.path();
    // The sanitizers' runtime wants to be loaded first, and cannot be here.
    const Result result = quorvel_test::Run(
        {env, std::string("LD_PRELOAD=") + QUORVEL_LATE_ERROR_SHIM,
         std::string("QUORVEL_LATE_ERROR=") + c.rules,
         "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
         QUORVEL_CLI_DYNAMIC_COPY, "new", "alice"},
        options);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.err, kHeader + c.message);

    Tree tree = ReadTree(tmp.path());
    const Tree hidden = TakeHidden(tree);
    const std::string staging =
        hidden.empty() ? "" : hidden.begin()->first.substr(6);
    switch (c.left) {
      case Left::kUser:
        EXPECT_EQ(tree, WithUsers({"alice"}));
        EXPECT_EQ(hidden, Tree());
        break;
      case Left::kUserAndStaging:
        EXPECT_EQ(tree, WithUsers({"alice"}));
        EXPECT_EQ(hidden, Tree({{"users/" + staging, FolderEntry()}}));
        break;
      case Left::kTreeElsewhere: {
        EXPECT_EQ(tree, WithUsers({}));
        Tree elsewhere;
        for (const auto& [path, entry] : quorvel_test::UserLayout(staging)) {
          elsewhere["users/" + path] = entry;
        }
        EXPECT_EQ(hidden, elsewhere);
        break;
      }
    }
  }
}

}  // namespace
