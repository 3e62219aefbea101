// SPDX-License-Identifier: Apache-2.0

#include "repository.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "testutil/testutil.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using quorvel_test::ReadTree;
using quorvel_test::TempDir;
using quorvel_test::Tree;
using quorvel_test::UserLayout;

// Gives each test a temporary folder of its own and a repository path in it that does not exist
// yet. A test that wants the repository to stand beforehand makes it; in the others the first
// successful run has to make it, which exercises that path of CreateNewUser too.
class CreateNewUserTest : public ::testing::Test {
 protected:
  // The stream is a temporary, so it is flushed and closed by the end of the statement, and a
  // ReadTree that follows sees the whole content.
  static void WriteFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }

  // Must stay declared before repo_, which is built from its path: members are initialized in the
  // order of their declaration.
  TempDir tmp_;
  const fs::path repo_ = tmp_.path() / "users";
};

TEST_F(CreateNewUserTest, LaysOutTheUserFolderUnderTheUmask) {
  // Under no umask at all, the modes asked for show as they are: a folder
  // asked for with 0777 fails there alone.
  for (const mode_t mask : {022, 077, 0}) {
    SCOPED_TRACE(mask);
    // The mask also limits the mode of users, so each round has to start without it; one left from
    // the round before would keep its old mode.
    fs::remove_all(repo_);
    // The umask belongs to the whole process, so it is put back right after the run, before a
    // check can create or report anything under it. With 077, for example, folders asked for with
    // 0755 come out as 0700 and files asked for with 0644 as 0600.
    const mode_t old_mask = ::umask(mask);
    const std::error_code error = CreateNewUser(repo_, "alice");
    ::umask(old_mask);
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(ReadTree(repo_), UserLayout("alice", mask));
    EXPECT_EQ(ReadTree(tmp_.path()).at("users"),
              quorvel_test::FolderEntry(mask));
  }
}

TEST_F(CreateNewUserTest, AddsAUserBesideOthersAndLeavesThemUntouched) {
  ASSERT_FALSE(CreateNewUser(repo_, "bob"));
  // The edit makes bob's VERSION differ from the "0.0.1" that a run lays out, so a run that laid
  // bob out afresh would not go unnoticed.
  WriteFile(repo_ / "bob/meta/VERSION", "edited by bob");
  WriteFile(repo_ / "bob/public/index.html", "bob's page");
  const Tree before = ReadTree(repo_);

  ASSERT_FALSE(CreateNewUser(repo_, "alice"));

  Tree expected = before;
  // The layout's keys start with the user's name, so none of alice's collides with one of bob's;
  // merge would keep the entry already there if one did.
  expected.merge(UserLayout("alice"));
  EXPECT_EQ(ReadTree(repo_), expected);
}

TEST_F(CreateNewUserTest, UsesARepositoryReachedThroughASymbolicLink) {
  fs::create_directory(tmp_.path() / "real");
  // The target is relative, and so resolves from the folder that holds the link: users leads to
  // its neighbour real.
  fs::create_directory_symlink("real", repo_);
  ASSERT_FALSE(CreateNewUser(repo_, "alice"));
  EXPECT_EQ(ReadTree(tmp_.path() / "real"), UserLayout("alice"));
}

TEST_F(CreateNewUserTest, CleansTheRepositoryPathBeforeFollowingAnyLink) {
  // "link/.." would lead to "real" if the link were followed first.
  quorvel_test::MakeFolder(tmp_.path() / "real");
  quorvel_test::MakeFolder(tmp_.path() / "real/deep");
  fs::create_directory_symlink("real/deep", tmp_.path() / "link");
  // Cleaned as text, link/../users is users beside the link, which is repo_. Followed by the
  // system, link leads to real/deep and its parent is real, so the user would land in real/users;
  // the last check shows that real gained nothing.
  ASSERT_FALSE(CreateNewUser(tmp_.path() / "link/../users", "alice"));
  EXPECT_EQ(ReadTree(repo_), UserLayout("alice"));
  EXPECT_EQ(ReadTree(tmp_.path() / "real"),
            Tree({{"deep", quorvel_test::FolderEntry()}}));
}

TEST_F(CreateNewUserTest, RefusesAnEmptyRepositoryPathBeforeMakingAnything) {
  const fs::path cwd = fs::current_path();
  // An empty path taken for the current folder would put alice there. Working from inside the
  // temporary folder makes such a stray entry show in the tree read below.
  fs::current_path(tmp_.path());
  const std::error_code error = CreateNewUser("", "alice");
  fs::current_path(cwd);
  EXPECT_EQ(error, std::errc::no_such_file_or_directory) << error.message();
  // Comparing with a std::errc looks through the category, so an ENOENT of UnflushedCategory()
  // would match as well; the category is therefore checked by its address.
  EXPECT_EQ(&error.category(), &std::system_category());
  EXPECT_EQ(ReadTree(tmp_.path()), Tree());
}

TEST_F(CreateNewUserTest, TakesNamesByteForByteUpToTheLongestFileName) {
  Tree expected;
  // The second name is not valid UTF-8, and the third has exactly NAME_MAX bytes, the longest that
  // is accepted; 256 bytes are refused in ReportsTheSystemErrorAndLeavesNothingBehind.
  for (const std::string& name :
       {std::string("a b"), std::string("\xff\xfe"), std::string(255, 'n')}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(CreateNewUser(repo_, name));
    expected.merge(UserLayout(name));
  }
  EXPECT_EQ(ReadTree(repo_), expected);
}

TEST_F(CreateNewUserTest, RefusesInvalidNamesBeforeMakingAnything) {
  // Joined to the repository and cleaned, "x/.." gives the repository itself, "../x" an entry
  // beside it, and "a/b" one a level too deep.
  for (const char* name : {"", ".", "..", "../x", "a/b", "x/..", "/"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(CreateNewUser(repo_, name), RepositoryError::kInvalidName);
    // Reads the folder above the repository, so that a users made before the name was refused
    // shows too.
    EXPECT_EQ(ReadTree(tmp_.path()), Tree());
  }
  // The length is given because a plain literal would end at the NUL and pass "al", a valid name.
  EXPECT_EQ(CreateNewUser(repo_, std::string("al\0ice", 6)),
            RepositoryError::kInvalidName);
  EXPECT_EQ(ReadTree(tmp_.path()), Tree());
}

TEST_F(CreateNewUserTest, RefusesAnyExistingEntryAndLeavesItUntouched) {
  struct Existing {
    const char* what;
    // A plain function pointer is enough, as none of the lambdas below captures anything.
    void (*make)(const fs::path& entry);
  };
  const Existing kExisting[] = {
      {"empty folder", [](const fs::path& e) { fs::create_directory(e); }},
      {"folder with files",
       [](const fs::path& e) {
         fs::create_directories(e / "meta");
         std::ofstream(e / "meta/VERSION") << "9.9.9";
       }},
      {"plain file",
       [](const fs::path& e) { std::ofstream(e) << "not a folder"; }},
      // The folder "outside" stands beside the repository.
      {"link to a folder",
       [](const fs::path& e) {
         fs::create_directory_symlink("../outside", e);
       }},
      {"dangling link",
       [](const fs::path& e) { fs::create_symlink("nowhere", e); }},
  };
  for (const Existing& existing : kExisting) {
    SCOPED_TRACE(existing.what);
    // A fresh folder for each case, since every case puts its own entry under the same name.
    TempDir tmp;
    const fs::path repo = tmp.path() / "users";
    fs::create_directories(repo);
    fs::create_directory(tmp.path() / "outside");
    existing.make(repo / "alice");
    // Taken from above the repository, so that it includes outside: anything written through the
    // link to it would show as a change.
    const Tree before = ReadTree(tmp.path());

    EXPECT_EQ(CreateNewUser(repo, "alice"), RepositoryError::kUserExists);
    EXPECT_EQ(ReadTree(tmp.path()), before);
  }
}

TEST_F(CreateNewUserTest, ReportsTheSystemErrorAndLeavesNothingBehind) {
  struct Failure {
    const char* what;
    fs::path repo;
    std::string name;
    std::errc error;
  };
  const Failure kFailures[] = {
      {"repository is a plain file", tmp_.path() / "file", "alice",
       std::errc::not_a_directory},
      {"repository's parent is missing", tmp_.path() / "missing/users", "alice",
       std::errc::no_such_file_or_directory},
      {"repository is a dangling link", tmp_.path() / "dangling", "alice",
       std::errc::no_such_file_or_directory},
      {"name is too long", repo_, std::string(256, 'n'),
       std::errc::filename_too_long},
      // Refused before users is made.
      {"name is too long for a new repository", tmp_.path() / "new",
       std::string(256, 'n'), std::errc::filename_too_long},
      // The system's calls would read the path only up to the NUL.
      {"repository path holds a NUL",
       (tmp_.path() / "new").string() + std::string("\0x", 2), "alice",
       std::errc::invalid_argument},
      // Cleaned first, the path would lose its NUL and name users.
      {"repository path holds a NUL that cleaning takes away",
       (tmp_.path() / "x").string() + std::string("\0/../users", 10), "alice",
       std::errc::invalid_argument},
  };
  WriteFile(tmp_.path() / "file", "a file");
  fs::create_symlink("nowhere", tmp_.path() / "dangling");
  fs::create_directory(repo_);
  // One snapshot serves every case, because each of them must leave the whole tree as it found it.
  const Tree before = ReadTree(tmp_.path());
  for (const Failure& failure : kFailures) {
    SCOPED_TRACE(failure.what);
    const std::error_code error = CreateNewUser(failure.repo, failure.name);
    EXPECT_EQ(error, failure.error) << error.message();
    EXPECT_EQ(&error.category(), &std::system_category());
    EXPECT_EQ(ReadTree(tmp_.path()), before);
  }
}

// A stop asked for before the run builds anything leaves the repository as
// it was; the steps after are the command's, swept with real signals.
TEST_F(CreateNewUserTest, StopsBeforeMakingAnythingOnceAskedTo) {
  ASSERT_FALSE(CreateNewUser(repo_, "bob"));
  // Already true when the run starts, so the run has to stop at a read that comes before it makes
  // anything for alice.
  const std::atomic<bool> stop{true};
  EXPECT_EQ(CreateNewUser(repo_, "alice", stop), RepositoryError::kInterrupted);
  EXPECT_EQ(ReadTree(repo_), UserLayout("bob"));
}

TEST_F(CreateNewUserTest, TakesTheModesOfADefaultAclInsteadOfTheUmask) {
  const fs::path setfacl = quorvel_test::FindProgram("setfacl");
  if (setfacl.empty()) QUORVEL_SKIP_FOR_WANT_OF("setfacl");
  fs::create_directory(repo_);
  // The -d sets the default ACL, which new entries inherit, and leaves the access rights of users
  // itself alone.
  const quorvel_test::Result set = quorvel_test::Run(
      {setfacl, "-d", "-m", "u::rwx,g::rx,o::-", repo_.string()}, {});
  if (set.exit_code != 0) {
    QUORVEL_SKIP_FOR_WANT_OF("a file system that keeps ACLs: " + set.err);
  }
  // Where a folder has a default ACL, that ACL and not the umask limits
  // what the modes asked for at creation become.
  const mode_t old_mask = ::umask(077);
  const std::error_code error = CreateNewUser(repo_, "alice");
  ::umask(old_mask);
  EXPECT_FALSE(error) << error.message();
  // The ACL allows 0750, so folders asked for with 0755 become 0750 and files asked for with 0644
  // become 0640, just what a umask of 027 would give. The umask of 077 set above would have given
  // 0700 and 0600, so the two cannot be confused.
  EXPECT_EQ(ReadTree(repo_), UserLayout("alice", 027));
}

TEST_F(CreateNewUserTest, PassesTheGroupOfASetgidRepositoryOn) {
  // Giving the folder a group that the process is not in takes root.
  if (::geteuid() != 0) QUORVEL_SKIP_FOR_WANT_OF("root, to give users a group");
  constexpr gid_t kGroup = 4242;
  fs::create_directory(repo_);
  // An owner of -1 leaves the owner unchanged.
  ASSERT_EQ(::chown(repo_.c_str(), static_cast<uid_t>(-1), kGroup), 0);
  ASSERT_EQ(::chmod(repo_.c_str(), 02755), 0);
  ASSERT_FALSE(CreateNewUser(repo_, "alice"));

  // Folders take the group and the setgid bit, files the group alone.
  Tree expected;
  // Taken by value, as entry is edited before it goes into expected.
  for (auto [path, entry] : UserLayout("alice")) {
    // Index 4 is the leading digit of the mode, just after "dir "; it turns from 0 into 2, the
    // setgid bit, and entries of files do not match the prefix.
    if (entry.starts_with("dir 0")) entry.replace(4, 1, "2");
    expected[path] = entry;
  }
  EXPECT_EQ(ReadTree(repo_), expected);
  for (const auto& [path, entry] : expected) {
    SCOPED_TRACE(path);
    struct stat st;
    ASSERT_EQ(::lstat((repo_ / path).c_str(), &st), 0);
    // The setgid bit in the mode does not tell which group an entry has, so the group is looked at
    // by itself.
    EXPECT_EQ(st.st_gid, kGroup);
  }
}

TEST(RepositoryCategoryTest, NamesTheRefusalsAndMatchesTheStandardConditions) {
  const std::error_code invalid = RepositoryError::kInvalidName;
  const std::error_code exists = RepositoryError::kUserExists;
  EXPECT_EQ(invalid.message(), "Invalid user name");
  EXPECT_EQ(exists.message(), "User already exists");
  // This comparison goes through the category's mapping to standard conditions, whereas one with a
  // RepositoryError needs the same value and category.
  EXPECT_EQ(invalid, std::errc::invalid_argument);
  EXPECT_EQ(exists, std::errc::file_exists);
  const std::error_code interrupted = RepositoryError::kInterrupted;
  EXPECT_EQ(interrupted.message(), "Interrupted before the user was made");
  EXPECT_EQ(interrupted, std::errc::interrupted);
}

// The run's own conditions say what happened, and none reads as a user that
// exists.
TEST(RepositoryCategoryTest, TellsTheRunsOwnConditionsApartFromAnExistingUser) {
  const struct {
    RepositoryError error;
    const char* message;
  } cases[] = {
      {RepositoryError::kStagingNamesTaken, "All staging names are taken"},
      {RepositoryError::kStagingNotOwn, "Staging folder is not this run's own"},
      {RepositoryError::kMovedOther,
       "Another entry was moved to the user's name"},
  };
  for (const auto& c : cases) {
    const std::error_code error = c.error;
    SCOPED_TRACE(c.message);
    EXPECT_EQ(error.message(), c.message);
    // A caller that tests for file_exists would otherwise report a user who is not there.
    EXPECT_NE(error, std::errc::file_exists);
    EXPECT_NE(error, RepositoryError::kUserExists);
    EXPECT_FALSE(UserInPlace(error));
  }
}

TEST(UnflushedCategoryTest, TellsTheUserWasMadeAndMatchesTheSystemsCondition) {
  const std::error_code unflushed(EIO, UnflushedCategory());
  EXPECT_EQ(unflushed.message(),
            "User created but not flushed to disk: Input/output error");
  EXPECT_EQ(unflushed, std::errc::io_error);
}

// The results that compare equal to the same standard condition are told
// apart: made but not flushed from not made, and an existing user from the
// run's own EEXIST.
TEST(UserInPlaceTest, TellsAUserInPlaceFromNoneWhereTheConditionsAgree) {
  const struct {
    std::error_code result;
    bool in_place;
  } cases[] = {
      {{}, true},
      {{EIO, UnflushedCategory()}, true},
      {{EIO, std::system_category()}, false},
      {RepositoryError::kUserExists, false},
      {{EEXIST, std::system_category()}, false},
      {RepositoryError::kInvalidName, false},
      {RepositoryError::kMovedOther, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result.message());
    EXPECT_EQ(UserInPlace(c.result), c.in_place);
  }
  // Both match std::errc::file_exists, yet they differ as codes, since two error codes are equal
  // only when value and category both agree.
  EXPECT_NE(std::error_code(RepositoryError::kUserExists),
            std::error_code(EEXIST, std::system_category()));
}

}  // namespace
}  // namespace quorvel
