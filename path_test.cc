// SPDX-License-Identifier: Apache-2.0

#include "path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {
namespace {

// Checks the lexical path functions against tables of inputs and expected results. Each table is
// walked by one test, which compares every row with what JoinPath or UserFolderName returns; a few
// single checks cover longer joins and the empty path.
struct JoinCase {
  std::string_view first;
  std::string_view second;
  std::string_view joined;
};

// The expected texts follow from cleaning the whole joined text, not each part. In "users/../../x"
// the first ".." removes "users", the second finds nothing to remove and stays, and the result is
// "../x".
constexpr JoinCase kJoinCases[] = {
    {"", "", ""},
    {"", "a", "a"},
    {"a", "", "a"},
    {"users", "alice", "users/alice"},
    {"users", "alice/", "users/alice"},
    {"users", "./alice", "users/alice"},
    {"users", "/alice", "users/alice"},
    {"users", "//alice//", "users/alice"},
    {"users", ".", "users"},
    {"users", "..", "."},
    {"users", "../..", ".."},
    {"users", "../../x", "../x"},
    {"users", "a/../b", "users/b"},
    {"users", "x/..", "users"},
    {"../users", "..", ".."},
    {"..", "..", "../.."},
    {"/", "..", "/"},
    {"/", "../a", "/a"},
    {"/users/", "alice", "/users/alice"},
    {"//", "", "/"},
    {".", ".", "."},
    {"./users/.", "", "users"},
    {"a b", "\xff\x01", "a b/\xff\x01"},
};

TEST(JoinPathTest, JoinsAndCleansLexically) {
  for (const JoinCase& c : kJoinCases) {
    // Every row fails at the same source line, so the trace tells which one it was.
    SCOPED_TRACE(std::string(c.first) + " + " + std::string(c.second));
    EXPECT_EQ(JoinPath({c.first, c.second}), c.joined);
  }
}

TEST(JoinPathTest, JoinsMoreThanTwoTexts) {
  EXPECT_EQ(JoinPath({"users", "alice", "meta", "VERSION"}),
            "users/alice/meta/VERSION");
  EXPECT_EQ(JoinPath({"", "", "a"}), "a");
  // The empty middle text leaves "a//b", whose double slash the clean-up takes as one.
  EXPECT_EQ(JoinPath({"a", "", "b"}), "a/b");
}

TEST(CleanPathTest, EmptyBecomesDot) { EXPECT_EQ(CleanPath(""), "."); }

struct NameCase {
  std::string_view repo;
  std::string_view name;
  // Holds nothing where the name must be refused.
  std::optional<std::string_view> folder;
};

// Leaving the repository is allowed if the path comes back: "../users/alice" joins to
// "users/alice", but "../../users/alice" gives "../users/alice", outside the prefix "users/". The
// names with a NUL carry an explicit length, since a view made from the bare literal would end at
// the NUL.
constexpr NameCase kNameCases[] = {
    {"users", "alice", "alice"},
    {"users", "alice/", "alice"},
    {"users", "./alice", "alice"},
    {"users", "/alice", "alice"},
    {"users", "../users/alice", "alice"},
    {"users", "a b", "a b"},
    {"users", "\xff\xfe", "\xff\xfe"},
    {"users", "...", "..."},
    {"users", ".hidden", ".hidden"},
    {".", "alice", "alice"},
    {"/", "alice", "alice"},
    {"..", "alice", "alice"},
    {"users", "", std::nullopt},
    {"users", ".", std::nullopt},
    {"users", "..", std::nullopt},
    {"users", "../x", std::nullopt},
    {"users", "a/b", std::nullopt},
    {"users", "x/..", std::nullopt},
    {"users", "/", std::nullopt},
    {"users", "//", std::nullopt},
    {"users", "../../users/alice", std::nullopt},
    {"users", ".quorvel-staging-0123456789abcdef", std::nullopt},
    {"users", ".quorvel-staging-", std::nullopt},
    {"users", "x/../.quorvel-staging-alice/", std::nullopt},
    {"users", ".quorvel-staging", ".quorvel-staging"},
    {"users", "quorvel-staging-x", "quorvel-staging-x"},
    {".", "..", std::nullopt},
    {"..", "..", std::nullopt},
    {"/", "..", std::nullopt},
    {"users", std::string_view("al\0ice", 6), std::nullopt},
    // A NUL that the clean-up would drop still makes the name invalid.
    {"users", std::string_view("x\0/../alice", 11), std::nullopt},
};

TEST(UserFolderNameTest, AcceptsOnlyDirectChildrenOfTheRepository) {
  for (const NameCase& c : kNameCases) {
    SCOPED_TRACE(std::string(c.repo) + " + " + std::string(c.name));
    EXPECT_EQ(UserFolderName(c.repo, c.name), c.folder);
  }
}

}  // namespace
}  // namespace quorvel
