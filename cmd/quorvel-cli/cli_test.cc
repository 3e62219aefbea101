// SPDX-License-Identifier: Apache-2.0

// The command as a user runs it: a separate process in a folder of its own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace {

namespace fs = std::filesystem;
using quorvel_test::kHeader;
using quorvel_test::ReadTree;
using quorvel_test::Result;
using quorvel_test::RunOptions;
using quorvel_test::Stderr;
using quorvel_test::TempDir;
using quorvel_test::Tree;
using quorvel_test::WithUsers;

// GoogleTest builds a fresh fixture for each test, so tests share no folder. Runs within one test
// do share tmp_, which is why the loops below remove users between cases.
class CliTest : public ::testing::Test {
 protected:
  // Overwrites any cwd the caller set. A test that needs another folder, or a program in front of
  // the command, calls quorvel_test::Run itself.
  Result Run(const std::vector<std::string>& args, RunOptions options = {}) {
    std::vector<std::string> argv = {QUORVEL_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    options.cwd = tmp_.path();
    return quorvel_test::Run(argv, options);
  }

  TempDir tmp_;
};

struct Shape {
  std::vector<std::string> args;
  std::string message;  // the line after the header, if any
  int exit_code;
  // When false, the whole folder must stay empty: not even users may be left behind.
  bool makes_alice;
};

TEST_F(CliTest, AnswersEachCommandLineShape) {
  // The rows also pin the order of the checks: "list" alone is an invalid command although its
  // argument count is wrong too, so the word is judged before the count. Exit code 2 means a wrong
  // command line, 1 a name or creation that was refused.
  const Shape kShapes[] = {
      {{}, "No command given", 2, false},
      {{"new"}, "Invalid number of arguments", 2, false},
      {{"new", "alice", "bob"}, "Invalid number of arguments", 2, false},
      {{"New", "alice"}, "Invalid command", 2, false},
      {{"NEW", "alice"}, "Invalid command", 2, false},
      {{"list"}, "Invalid command", 2, false},
      {{"list", "alice"}, "Invalid command", 2, false},
      {{"--help"}, "Invalid command", 2, false},
      {{"new "}, "Invalid command", 2, false},
      {{"", "alice"}, "Invalid command", 2, false},
      {{"new", ""}, "Invalid user name", 1, false},
      {{"new", ".."}, "Invalid user name", 1, false},
      {{"new", "a/b"}, "Invalid user name", 1, false},
      // Such names are left to staging folders, which are safe to remove.
      {{"new", ".quorvel-staging-0123456789abcdef"},
       "Invalid user name",
       1,
       false},
      {{"new", "./.quorvel-staging-"}, "Invalid user name", 1, false},
      // Longer than any file name may be: refused before users is made.
      {{"new", std::string(256, 'n')},
       "Could not create user: File name too long",
       1,
       false},
      {{"new", "alice"}, "", 0, true},
      {{"new", "/alice"}, "", 0, true},
      {{"new", "./alice/"}, "", 0, true},
  };
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(::testing::PrintToString(shape.args));
    // The first case finds no users here, and remove_all accepts that.
    fs::remove_all(tmp_.path() / "users");
    const Result result = Run(shape.args);
    EXPECT_EQ(result.exit_code, shape.exit_code);
    // The header is expected on every run, successful or not. An empty message means the header
    // alone, with no blank line after it.
    EXPECT_EQ(result.err,
              kHeader + (shape.message.empty() ? std::string()
                                               : shape.message + "\n"));
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(ReadTree(tmp_.path()),
              shape.makes_alice ? WithUsers({"alice"}) : Tree());
  }
}

TEST_F(CliTest, RefusesAnExistingUserAndLeavesItUntouched) {
  ASSERT_EQ(Run({"new", "alice"}).exit_code, 0);
  // A content that no run writes, so that a second run that rewrote the file would show up in the
  // comparison. The temporary stream closes at the end of the statement, before the tree is read.
  std::ofstream(tmp_.path() / "users/alice/meta/VERSION") << "edited";
  const Tree before = ReadTree(tmp_.path());

  const Result result = Run({"new", "alice"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, std::string(kHeader) + "User already exists\n");
  EXPECT_EQ(ReadTree(tmp_.path()), before);
}

TEST_F(CliTest, TellsWhyTheSystemRefused) {
  // With a plain file in the place of the folder, the run meets ENOTDIR, and the file must
  // survive.
  std::ofstream(tmp_.path() / "users") << "a plain file";
  const Tree before = ReadTree(tmp_.path());
  const Result result = Run({"new", "alice"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err,
            std::string(kHeader) + "Could not create user: Not a directory\n");
  EXPECT_EQ(ReadTree(tmp_.path()), before);
}

TEST_F(CliTest, RefusesBeforeMakingAnythingWhereTheFolderCannotBeUsed) {
  // The command runs from a copy in a folder that anyone may enter, so that
  // it can be started as an unprivileged user also where the build tree lies
  // in a folder closed to others. It is the program that is copied, not the
  // script that would start the emulator on the one in the build tree.
  fs::permissions(tmp_.path(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec |
                                   fs::perms::others_read |
                                   fs::perms::others_exec);
  const fs::path cli = tmp_.path() / "quorvel-cli";
  fs::copy_file(QUORVEL_CLI_PROGRAM, cli);
  std::vector<std::string> argv = QUORVEL_CLI_EMULATOR;
  argv.insert(argv.end(), {cli, "new", "alice"});
  // Root passes over permission bits, so as root the run would succeed in both folders and test
  // nothing.
  if (::geteuid() == 0) {
    const fs::path setpriv = quorvel_test::FindProgram("setpriv");
    if (setpriv.empty()) QUORVEL_SKIP_FOR_WANT_OF("setpriv, to drop root");
    // Goes in front of everything, so that setpriv changes the ids first and then executes the
    // rest of argv under them.
    argv.insert(argv.begin(),
                {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  struct Folder {
    const char* what;
    fs::perms mode;  // the same for its owner, its group and others
  };
  const Folder kFolders[] = {
      // users cannot be made.
      {"closed to writing", static_cast<fs::perms>(0555)},
      // users could be made, but the folder that names it never flushed.
      {"write-only, as a drop box", static_cast<fs::perms>(0333)},
  };
  for (const Folder& folder : kFolders) {
    SCOPED_TRACE(folder.what);
    const fs::path work = tmp_.path() / "work";
    fs::create_directory(work);
    // Set apart from the making of the folder, since the umask would otherwise take bits away from
    // the mode.
    fs::permissions(work, folder.mode);

    RunOptions options;
    options.cwd = work;
    const Result result = quorvel_test::Run(argv, options);
    // Must come before the tree is read and removed: a test that is not root could not list a
    // folder of mode 0333, nor empty one of mode 0555.
    fs::permissions(work, fs::perms::owner_all);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, std::string(kHeader) +
                              "Could not create user: Permission denied\n");
    // Under 0333 a mkdir of users would succeed, so an empty tree shows that the run refused
    // before trying it.
    EXPECT_EQ(ReadTree(work), Tree());
    fs::remove_all(work);
  }
}

struct Limit {
  const char* limit;
  Stderr err;
  std::string message;  // what standard error holds at the end
  Tree tree;
};

class LimitTest : public CliTest {
 protected:
  void SetUp() override {
    prlimit_ = quorvel_test::FindProgram("prlimit");
    if (prlimit_.empty()) QUORVEL_SKIP_FOR_WANT_OF("prlimit, to set limits");
  }

  // prlimit sets the limit on itself and then executes the command, so the test process keeps its
  // own limits. The fixture's Run cannot serve here, as it puts the command first in argv.
  void Check(const Limit& limit) {
    SCOPED_TRACE(std::string(limit.limit) +
                 (limit.err == Stderr::kFile ? ", to a file" : ", to a pipe"));
    fs::remove_all(tmp_.path() / "users");
    RunOptions options;
    options.cwd = tmp_.path();
    options.err = limit.err;
    const Result result = quorvel_test::Run(
        {prlimit_, limit.limit, "--", QUORVEL_CLI, "new", "alice"}, options);
    // A write past the file size limit raises SIGXFSZ, which kills by default. No signal and exit
    // code 1 together show that the run got the error instead and reported it.
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, limit.message);
    EXPECT_EQ(ReadTree(tmp_.path()), limit.tree);
  }

  fs::path prlimit_;
};

TEST_F(LimitTest, FailsCleanlyPastTheLimitOnFileSize) {
  // The limit counts bytes in regular files only. The header therefore still passes through a
  // pipe, and the users folder can be made, but no file can take its content.
  const Limit kLimits[] = {
      {"--fsize=0", Stderr::kCaptured,
       kHeader + std::string("Could not create user: File too large\n"),
       WithUsers({})},
      // Every line to a file at the limit is dropped; the run goes on.
      {"--fsize=0", Stderr::kFile, "", WithUsers({})},
  };
  for (const Limit& limit : kLimits) Check(limit);
}

TEST_F(LimitTest, WritesTheHeaderUnderALimitOfFewerThanThreeOpenFiles) {
  if (QUORVEL_CLI_DYNAMIC) {
    GTEST_SKIP() << "a dynamically linked command cannot even load its "
                    "libraries under this limit";
  }
  // Lowering this limit closes nothing: it only bounds the numbers of new descriptors. Standard
  // error, already open as 2, still takes the messages, while opening a folder fails with EMFILE
  // before users is made.
  const std::string message =
      kHeader + std::string("Could not create user: Too many open files\n");
  for (const char* limit : {"--nofile=1", "--nofile=2"}) {
    Check({limit, Stderr::kCaptured, message, Tree()});
  }
}

TEST_F(CliTest, WorksAlikeWhateverStandardErrorIs) {
  struct Setup {
    const char* what;
    Stderr err;
    bool close_all;
  };
  // Standard error cannot be read back in these setups, so the checks rest on exit codes, signals
  // and the tree.
  const Setup kSetups[] = {
      {"closed", Stderr::kClosed, false},
      {"all standard descriptors closed", Stderr::kClosed, true},
      {"a pipe without reader", Stderr::kNoReader, false},
      {"a full pipe that nobody reads", Stderr::kFullPipe, false},
      {"a full disk", Stderr::kDevFull, false},
  };
  for (const Setup& setup : kSetups) {
    SCOPED_TRACE(setup.what);
    fs::remove_all(tmp_.path() / "users");
    RunOptions options;
    options.err = setup.err;
    options.close_all = setup.close_all;

    const Result created = Run({"new", "alice"}, options);
    // A run that blocked on the full pipe would show here.
    EXPECT_FALSE(created.timed_out);
    // Writing to a pipe without a reader raises SIGPIPE, which would end a run that left it at its
    // default.
    EXPECT_EQ(created.signal, 0);
    EXPECT_EQ(created.exit_code, 0);
    // With the standard descriptors closed, new files get the lowest free numbers, so a message
    // meant for 2 could land in a file of the user. Comparing contents would reveal it.
    EXPECT_EQ(ReadTree(tmp_.path()), WithUsers({"alice"}));

    const Result refused = Run({"new", "alice"}, options);
    EXPECT_FALSE(refused.timed_out);
    EXPECT_EQ(refused.signal, 0);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(ReadTree(tmp_.path()), WithUsers({"alice"}));

    EXPECT_EQ(Run({}, options).exit_code, 2);
    EXPECT_EQ(created.out + refused.out, "");
  }
}

class ConcurrentCliTest : public CliTest {
 protected:
  static constexpr int kRuns = 24;

  // Close-on-exec keeps both ends of the gate out of the commands that the children execute.
  void SetUp() override { ASSERT_EQ(::pipe2(gate_, O_CLOEXEC), 0); }

  void TearDown() override {
    ::close(gate_[0]);
    ::close(gate_[1]);
  }

  // Starts one run for each name at the same moment, and waits for them all.
  std::vector<Result> RunAtOnce(const std::vector<std::string>& names) {
    std::vector<quorvel_test::Child> children;
    RunOptions options;
    options.cwd = tmp_.path();
    options.gate_fd = gate_[0];
    children.reserve(names.size());
    for (const std::string& name : names) {
      children.push_back(
          quorvel_test::Spawn({QUORVEL_CLI, "new", name}, options));
    }
    // One byte for each run, written only after all are spawned: 24 names give 24 bytes. With
    // fewer, some run would wait at the gate.
    const std::string go(names.size(), 'x');
    // A failure here does not return early, so the children are still waited for.
    EXPECT_EQ(::write(gate_[1], go.data(), go.size()),
              static_cast<ssize_t>(go.size()));
    std::vector<Result> results;
    results.reserve(children.size());
    // Waits in the order of spawning, so results[i] belongs to names[i] whichever run ends first.
    for (quorvel_test::Child& child : children) {
      results.push_back(quorvel_test::Wait(child));
    }
    return results;
  }

  // The runs wait at its read end for a byte each.
  int gate_[2] = {-1, -1};
};

TEST_F(ConcurrentCliTest, ExactlyOneOfManyRunsForOneNameSucceeds) {
  const std::vector<Result> results =
      RunAtOnce(std::vector<std::string>(kRuns, "alice"));
  int created = 0;
  // Any run may win, so the outcomes are counted: of 24 runs, one succeeds and the other 23 must
  // report the existing user.
  for (const Result& result : results) {
    if (result.exit_code == 0) {
      ++created;
      EXPECT_EQ(result.err, kHeader);
    } else {
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_EQ(result.err, std::string(kHeader) + "User already exists\n");
    }
  }
  EXPECT_EQ(created, 1);
  // The exact match also shows that the losing runs left no staging folders behind.
  EXPECT_EQ(ReadTree(tmp_.path()), WithUsers({"alice"}));
}

TEST_F(ConcurrentCliTest, ManyRunsForDifferentNamesAllSucceed) {
  std::vector<std::string> names;
  names.reserve(kRuns);
  for (int i = 0; i < kRuns; ++i) names.push_back("user" + std::to_string(i));
  for (const Result& result : RunAtOnce(names)) {
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, kHeader);
  }
  // users is missing at the start, so the runs also race to make it, and each must cope with
  // another having been first.
  EXPECT_EQ(ReadTree(tmp_.path()), WithUsers(names));
}

}  // namespace
