// SPDX-License-Identifier: Apache-2.0

// The command under faults: strace makes the system calls of a real run fail,
// or kills the process at them, one call at a time.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace {

namespace fs = std::filesystem;
using quorvel_test::kHeader;
using quorvel_test::ReadTree;
using quorvel_test::Result;
using quorvel_test::RunOptions;
using quorvel_test::TempDir;
using quorvel_test::Tree;
using quorvel_test::UserLayout;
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

std::string Describe(const Call& call) {
  return call.name + " #" + std::to_string(call.nth);
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    strace_ = quorvel_test::FindProgram("strace");
    if (strace_.empty()) GTEST_SKIP() << "strace is not installed";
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
    EXPECT_GT(calls.size(), 10U);
    return calls;
  }

  static void Prepare(const fs::path& cwd, bool repository_exists) {
    if (repository_exists) fs::create_directory(cwd / "users");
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
  // hidden entries in "users".
  static bool HasWholeUser(const Tree& tree) {
    const Tree layout = UserLayout("alice");
    const auto has = [&](const Tree::value_type& entry) {
      const auto found = tree.find("users/" + entry.first);
      return found != tree.end() && found->second == entry.second;
    };
    const auto belongs = [&](const Tree::value_type& entry) {
      const std::string& path = entry.first;
      return path == "users" || path.starts_with("users/.") ||
             layout.contains(path.substr(6));
    };
    return std::ranges::all_of(layout, has) &&
           std::ranges::all_of(tree, belongs);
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
  int failed = 0;
  int unflushed = 0;
  const std::vector<Call> calls = CallsOfARun(RepositoryExists());
  const size_t move = MoveOf(calls);
  for (size_t i = 0; i < calls.size(); ++i) {
    const Call& call = calls[i];
    SCOPED_TRACE(Describe(call));
    TempDir tmp;
    Prepare(tmp.path(), RepositoryExists());
    const Result result = RunFaulted(tmp.path(), call, "error=EIO");
    const Tree tree = ReadTree(tmp.path());
    if (result.exit_code == 0) {
      EXPECT_NE(call.name, "fsync") << "a failed flush was ignored";
      EXPECT_EQ(tree, WithUsers({"alice"}));
    } else if (i > move) {
      // Once in place, the user stays, and the run says it is not on disk.
      ++unflushed;
      EXPECT_EQ(call.name, "fsync");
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
  }
  EXPECT_GT(failed, 0);
  // A flush of users, and of the folder that holds it when the run made it.
  EXPECT_EQ(unflushed, RepositoryExists() ? 1 : 2);
}

TEST_P(FaultSweepTest, AKilledRunLeavesTheUserWholeOrAbsentAndARetryWorks) {
  int whole = 0;
  int absent = 0;
  for (const Call& call : CallsOfARun(RepositoryExists())) {
    SCOPED_TRACE(Describe(call));
    TempDir tmp;
    Prepare(tmp.path(), RepositoryExists());
    const Result killed = RunFaulted(tmp.path(), call, "signal=SIGKILL");
    EXPECT_NE(killed.exit_code, 0);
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

TEST_F(FaultTest, FlushesAllItMadeBeforeTheMoveAndTheMoveBeforeItEnds) {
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
  // Descriptors opened with O_SYNC, whose writes are on disk when they return.
  std::map<std::string, bool> synchronous;
  std::string staging;
  const std::vector<Call> calls = CallsOfARun(/*repository_exists=*/false);
  const size_t move = MoveOf(calls);
  for (size_t i = 0; i < calls.size(); ++i) {
    const Call& call = calls[i];
    const std::vector<std::string>& args = call.args;
    if (call.result.starts_with("-1")) continue;
    if (call.name == "openat") {
      paths[call.result] = resolve(args[0], Unquote(args[1]));
      synchronous[call.result] = args[2].find("O_SYNC") != std::string::npos;
      if (args[2].find("O_CREAT") != std::string::npos) {
        needs.push_back({paths[args[0]], i});
      }
    } else if (call.name == "mkdirat") {
      // A new folder needs the folder that holds it flushed, and itself.
      needs.push_back({paths[args[0]], i});
      needs.push_back({resolve(args[0], Unquote(args[1])), i});
    } else if (call.name == "write" && args[0] != "2" &&
               !synchronous[args[0]]) {
      needs.push_back({paths[args[0]], i});
    } else if (i == move) {
      staging = resolve(args[0], Unquote(args[1]));
      needs.push_back({paths[args[2]], i});
    } else if (call.name == "fsync") {
      flushes.insert({paths[args[0]], i});
    }
  }
  ASSERT_GE(needs.size(), 7U);
  for (const Need& need : needs) {
    SCOPED_TRACE(need.path + " after " + Describe(calls[need.after]));
    // What is in the staging folder must be on disk before the move.
    const size_t by = need.path.starts_with(staging) ? move : calls.size();
    bool flushed = false;
    const auto [first, last] = flushes.equal_range(need.path);
    for (auto flush = first; flush != last; ++flush) {
      flushed = flushed || (flush->second > need.after && flush->second < by);
    }
    EXPECT_TRUE(flushed);
  }
}

TEST_F(FaultTest, FallsBackToAPlainRenameWhereTheFileSystemCannotRefuse) {
  TempDir tmp;
  const fs::path trace = tmp.path() / "trace";
  fs::create_directory(tmp.path() / "work");
  const Result result =
      RunTraced(tmp.path() / "work",
                {"-o", trace.string(), "-e", "inject=renameat2:error=EINVAL"});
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

TEST_F(FaultTest, TheFallbackNeverReplacesAnEntryThatAppearedMeanwhile) {
  // Hiding alice from the run's first looks for her (ENOENT) stands for
  // another run that made alice while this one was building its copy.
  int look = 0;
  for (const Call& call : CallsOfARun(/*repository_exists=*/true)) {
    if (call.name == "newfstatat") {
      look = call.nth;
      break;
    }
  }
  ASSERT_GT(look, 0) << "the run never looks for an existing user";
  struct Appeared {
    const char* what;
    void (*make)(const fs::path& users);
    int hidden_looks;  // 1: only the last check sees it; 2: only the rename
  };
  const Appeared kAppeared[] = {
      {"an empty folder",
       [](const fs::path& users) { fs::create_directory(users / "alice"); }, 1},
      {"a user",
       [](const fs::path& users) {
         fs::create_directories(users / "alice/meta");
         std::ofstream(users / "alice/meta/VERSION") << "edited";
       },
       2},
      {"a plain file",
       [](const fs::path& users) { std::ofstream(users / "alice") << "x"; }, 2},
  };
  for (const Appeared& appeared : kAppeared) {
    SCOPED_TRACE(appeared.what);
    TempDir tmp;
    fs::create_directory(tmp.path() / "users");
    appeared.make(tmp.path() / "users");
    const Tree before = ReadTree(tmp.path());

    const std::string hidden =
        "inject=newfstatat:error=ENOENT:when=" + std::to_string(look) + ".." +
        std::to_string(look + appeared.hidden_looks - 1);
    const Result result =
        RunTraced(tmp.path(), {"-o", "/dev/null", "-e", hidden, "-e",
                               "inject=renameat2:error=EINVAL"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, std::string(kHeader) + "User already exists\n");
    EXPECT_EQ(ReadTree(tmp.path()), before);
  }
}

}  // namespace
