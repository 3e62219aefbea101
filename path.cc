// SPDX-License-Identifier: Apache-2.0

#include "path.h"

#include <cstddef>
#include <vector>

namespace quorvel {

// Reduces path texts to one clean form by text alone, and derives a user's folder name from that
// form. CleanPath splits at slashes and keeps a stack of elements, JoinPath glues its parts
// together before cleaning them once, and UserFolderName compares the joined path with the cleaned
// repository to see what the name adds.
std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view element = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size()
                                                       : slash + 1);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // A ".." that was kept cannot be cancelled by another: "../.." stays whole, while "a/.."
      // empties the stack.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
        continue;
      }
      // Above the root there is only the root.
      if (rooted) continue;
    }
    kept.push_back(element);
  }
  std::string clean = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) clean += '/';
    clean += kept[i];
  }
  return clean.empty() ? "." : clean;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (const std::string_view part : parts) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined.empty() ? joined : CleanPath(joined);
}

std::optional<std::string> UserFolderName(std::string_view repo,
                                          std::string_view name) {
  // The system's calls would read such a name only up to the NUL.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string base = CleanPath(repo);
  // For "users" the prefix is "users/", so "../x", which joins to "x", fails the test below. For
  // "/" a second slash would match no clean path.
  const std::string prefix = base == "." ? "" : base == "/" ? "/" : base + "/";
  const std::string joined = JoinPath({repo, name});
  if (!joined.starts_with(prefix)) return std::nullopt;
  std::string child = joined.substr(prefix.size());
  // With the repository "." the prefix is empty, so a joined ".." gets this far.
  if (child.empty() || child == "." || child == ".." ||
      child.find('/') != std::string::npos ||
      child.starts_with(kStagingPrefix)) {
    return std::nullopt;
  }
  return child;
}

}  // namespace quorvel
