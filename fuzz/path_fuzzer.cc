// SPDX-License-Identifier: Apache-2.0

// Feeds arbitrary bytes to the lexical path clean-up and to the user name
// check, and stops at the first input that breaks one of their properties.
// An input is a repository path, a newline, and a name; the name may hold
// any byte, newlines and NULs too.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "repository.h"

namespace {

void Require(bool holds) {
  if (!holds) std::abort();
}

// A cleaned path is "." or "/", or a run of elements joined by single
// slashes, none of them empty or ".", with ".." only at the front and only
// in a relative path.
void RequireClean(std::string_view path) {
  Require(!path.empty());
  if (path == "." || path == "/") return;
  Require(path.back() != '/');
  const bool rooted = path.front() == '/';
  if (rooted) path.remove_prefix(1);
  bool past_parents = false;
  while (true) {
    const size_t slash = path.find('/');
    const std::string_view element = path.substr(0, slash);
    Require(!element.empty() && element != ".");
    if (element == "..") {
      Require(!rooted && !past_parents);
    } else {
      past_parents = true;
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
}

// A cleaned path split at its last slash: the folder it stands in, and the
// element that it names there.
struct Split {
  std::string parent;
  std::string last;
};

Split SplitLast(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string_view repo = input.substr(0, newline);
  const std::string_view name =
      newline == std::string_view::npos ? "" : input.substr(newline + 1);

  for (const std::string_view path : {repo, name, input}) {
    const std::string clean = quorvel::CleanPath(path);
    RequireClean(clean);
    Require(quorvel::CleanPath(clean) == clean);
  }

  // A name is a user's when it holds no NUL and joins to an entry of its own
  // directly inside the repository, one that no staging folder could be.
  const std::string joined = quorvel::JoinPath({repo, name});
  const auto [parent, last] = SplitLast(joined);
  std::optional<std::string> child;
  if (!joined.empty() && name.find('\0') == std::string_view::npos &&
      parent == quorvel::CleanPath(repo) && !last.empty() && last != "." &&
      last != ".." && !last.starts_with(".quorvel-staging-")) {
    child = last;
  }
  Require(quorvel::UserFolderName(repo, name) == child);
  return 0;
}
