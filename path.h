// SPDX-License-Identifier: Apache-2.0

// The lexical handling of path texts: cleaning, joining, and the check that
// a user's name gives a folder directly inside the repository. Not
// installed: only the library, its tests and its fuzzer use it.

#ifndef QUORVEL_PATH_H_
#define QUORVEL_PATH_H_

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// Cleans a slash-separated path lexically, without looking at the file system:
// runs of "/" count as one, "." elements are dropped, and ".." removes the
// element before it, or is dropped at the root of an absolute path and kept
// at the front of a relative one. The result ends in "/" only when it is "/",
// and an empty result becomes ".".
std::string CleanPath(std::string_view path);

// Joins path texts with "/" and cleans the result as CleanPath does. An empty
// text at the front adds nothing, a later one adds only a "/", and when every
// text is empty the result is empty.
std::string JoinPath(std::initializer_list<std::string_view> parts);

// The prefix of the names of staging folders, and of the run's probe. No
// user's folder may begin with it, so that removing every entry that does
// never touches a user that was made under its own name.
inline constexpr std::string_view kStagingPrefix = ".quorvel-staging-";

// Returns the name of the folder that `name` gives directly inside `repo`: the
// last element of JoinPath({repo, name}) when that path is a child of
// CleanPath(repo) that is neither "." nor ".." and does not begin with
// kStagingPrefix. Returns nothing for every other name, such as "", ".", "..",
// "a/b", "../x" or ".quorvel-staging-1", and for a name that holds a NUL byte.
std::optional<std::string> UserFolderName(std::string_view repo,
                                          std::string_view name);

}  // namespace quorvel

#endif  // QUORVEL_PATH_H_
