// SPDX-License-Identifier: Apache-2.0

// Feeds arbitrary bytes to the lexical path clean-up, the path join and the
// user name check, and stops at the first input where one of them differs
// from a reference of this file's own. An input is a repository path, a
// newline, and a name; the name may hold any byte, newlines and NULs too.
//
// The reference shares no code with the library and works another way: it
// splits a path into its elements, and then rewrites the list, one pair of an
// element and the ".." after it at a time, until no rule applies. The library
// cleans in one pass with a stack. Beside the comparison, the fuzzer checks
// properties that hold whatever the reference says: the shape of a clean
// path, and that cleaning it again changes nothing.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "path.h"

namespace {

// Stops the run with what differed; libFuzzer then keeps the input.
void Require(bool holds, const char* what) {
  if (holds) return;
  // Nothing better is left to do should the message not come out.
  static_cast<void>(std::fprintf(stderr, "path_fuzzer: %s\n", what));
  std::abort();
}

// A path as the reference sees it: whether it starts at the root, and its
// elements in order, which are views into the path's text.
struct Elements {
  bool rooted = false;
  std::vector<std::string_view> names;

  bool operator==(const Elements&) const = default;
};

// Cuts the text at every slash, one character at a time.
Elements Split(std::string_view path) {
  Elements split;
  split.rooted = !path.empty() && path[0] == '/';
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      split.names.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return split;
}

// Applies the rules of lexical clean-up to the elements until none applies:
// empty and "." elements go; an element other than ".." and the ".." that
// follows it go together; a ".." at the front of a rooted path goes.
Elements Reduce(Elements path) {
  std::erase_if(path.names, [](std::string_view name) {
    return name.empty() || name == ".";
  });
  // After a pair goes, the element before it may pair with the ".." that
  // now follows it, so the search goes on one place back.
  size_t i = 1;
  while (i < path.names.size()) {
    if (path.names[i] != ".." || path.names[i - 1] == "..") {
      ++i;
      continue;
    }
    const auto pair = path.names.begin() + static_cast<std::ptrdiff_t>(i) - 1;
    path.names.erase(pair, pair + 2);
    i = i > 1 ? i - 1 : 1;
  }
  if (path.rooted) {
    while (!path.names.empty() && path.names.front() == "..") {
      path.names.erase(path.names.begin());
    }
  }
  return path;
}

// The text of reduced elements: "/" or "." when there are none.
std::string Text(const Elements& path) {
  std::string text;
  for (const std::string_view name : path.names) {
    if (!text.empty() || path.rooted) text += '/';
    text += name;
  }
  if (text.empty()) return path.rooted ? "/" : ".";
  return text;
}

std::string ReferenceClean(std::string_view path) {
  return Text(Reduce(Split(path)));
}

// Two texts joined: the second alone after an empty first, and nothing at all
// when both are empty.
std::string ReferenceJoin(std::string_view first, std::string_view second) {
  if (first.empty() && second.empty()) return "";
  std::string joined(first);
  if (!first.empty()) joined += '/';
  joined += second;
  return ReferenceClean(joined);
}

// The name's folder when the join of the repository and the name is the
// repository's elements and one more, which is neither "." nor ".." nor a
// staging folder's name, and the name holds no NUL.
std::optional<std::string> ReferenceUserFolder(std::string_view repo,
                                               std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (repo.empty() && name.empty()) return std::nullopt;
  const Elements base = Reduce(Split(repo));
  std::string joined(repo);
  if (!repo.empty()) joined += '/';
  joined += name;
  Elements child = Reduce(Split(joined));
  if (child.rooted != base.rooted ||
      child.names.size() != base.names.size() + 1) {
    return std::nullopt;
  }
  const std::string last(child.names.back());
  child.names.pop_back();
  if (child != base || last == ".." ||
      last.starts_with(quorvel::kStagingPrefix)) {
    return std::nullopt;
  }
  return last;
}

// A cleaned path is "." or "/", or a run of elements joined by single
// slashes, none of them empty or ".", with ".." only at the front and only
// in a relative path.
void RequireClean(std::string_view path) {
  Require(!path.empty(), "a cleaned path is empty");
  if (path == "." || path == "/") return;
  Require(path.back() != '/', "a cleaned path ends in a slash");
  const bool rooted = path.front() == '/';
  if (rooted) path.remove_prefix(1);
  bool past_parents = false;
  while (true) {
    const size_t slash = path.find('/');
    const std::string_view element = path.substr(0, slash);
    Require(!element.empty() && element != ".",
            "a cleaned path holds an empty or \".\" element");
    if (element == "..") {
      Require(!rooted && !past_parents,
              "a cleaned path holds \"..\" after a name or below the root");
    } else {
      past_parents = true;
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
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
    Require(clean == ReferenceClean(path),
            "CleanPath differs from the reference");
    RequireClean(clean);
    Require(quorvel::CleanPath(clean) == clean, "CleanPath is not idempotent");
  }
  Require(quorvel::JoinPath({repo, name}) == ReferenceJoin(repo, name),
          "JoinPath differs from the reference");
  Require(quorvel::JoinPath({name, repo}) == ReferenceJoin(name, repo),
          "JoinPath differs from the reference");
  Require(
      quorvel::UserFolderName(repo, name) == ReferenceUserFolder(repo, name),
      "UserFolderName differs from the reference");
  return 0;
}
