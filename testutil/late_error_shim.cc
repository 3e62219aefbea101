// SPDX-License-Identifier: Apache-2.0

// A library that the tests preload into a dynamically linked command, for
// the calls whose error is not the whole story: on a network or FUSE file
// system, a call can take effect and still fail, through a lost reply, a
// timeout, or an interruption. strace's fault injection cannot show this, as
// it skips the call it fails.
//
// QUORVEL_LATE_ERROR holds rules separated by commas, each "CALL:N:ERROR:HOW",
// such as "renameat2:1:EIO:done": the Nth call of that name fails with that
// error, after the call was made for real ("done"), without making it
// ("undone"), or, for a rename, after its source was moved to a name of its
// own, the source's name with ".elsewhere" added ("elsewhere"). The calls are
// mkdirat, renameat, renameat2, and openat, of which only the calls that
// create (O_CREAT) are counted.

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>  // NOLINT(modernize-deprecated-headers): renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

namespace {

enum class How { kDone, kUndone, kElsewhere };

struct Rule {
  int nth = 0;
  int error = 0;
  How how = How::kDone;
};

int ErrorNamed(std::string_view name) {
  static const std::map<std::string_view, int> kErrors = {
      {"EIO", EIO}, {"EINTR", EINTR}, {"EINVAL", EINVAL}, {"ENOENT", ENOENT}};
  const auto found = kErrors.find(name);
  return found == kErrors.end() ? 0 : found->second;
}

// The rules by call name, read once. A rule that does not parse is dropped,
// and the test that gave it then sees the call succeed.
const std::map<std::string, Rule>& Rules() {
  static const std::map<std::string, Rule> rules = [] {
    std::map<std::string, Rule> parsed;
    const char* text = std::getenv("QUORVEL_LATE_ERROR");
    std::string_view rest = text != nullptr ? text : "";
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view rule = rest.substr(0, comma);
      rest.remove_prefix(comma == std::string_view::npos ? rest.size()
                                                         : comma + 1);
      std::string_view fields[4];
      for (std::string_view& field : fields) {
        const size_t colon = rule.find(':');
        field = rule.substr(0, colon);
        rule.remove_prefix(colon == std::string_view::npos ? rule.size()
                                                           : colon + 1);
      }
      Rule parsed_rule;
      std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(),
                      parsed_rule.nth);
      parsed_rule.error = ErrorNamed(fields[2]);
      parsed_rule.how = fields[3] == "undone"      ? How::kUndone
                        : fields[3] == "elsewhere" ? How::kElsewhere
                                                   : How::kDone;
      if (parsed_rule.nth > 0 && parsed_rule.error != 0) {
        parsed[std::string(fields[0])] = parsed_rule;
      }
    }
    return parsed;
  }();
  return rules;
}

// The rule that applies to this call of that name, if any.
const Rule* RuleFor(const std::string& call) {
  static std::map<std::string, int> counts;
  const int nth = ++counts[call];
  const auto found = Rules().find(call);
  return found != Rules().end() && found->second.nth == nth ? &found->second
                                                            : nullptr;
}

template <typename Function>
Function* Next(const char* name) {
  return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

// Makes `call`, a call that returns -1 with errno on failure, as `rule` says:
// as it is where there is none, not at all ("undone"), or for real and then
// failing with the rule's error.
template <typename Call>
int Late(const Rule* rule, Call call) {
  if (rule == nullptr) return call();
  if (rule->how != How::kUndone && call() < 0) return -1;
  errno = rule->error;
  return -1;
}

// A rename of `oldpath` by `rename`, or, where the rule says "elsewhere", a
// rename of it to a name of its own beside it, failing after either.
template <typename Rename>
int LateRename(const Rule* rule, int olddirfd, const char* oldpath,
               Rename rename) {
  if (rule == nullptr || rule->how != How::kElsewhere) {
    return Late(rule, rename);
  }
  static auto* const real_renameat =
      Next<int(int, const char*, int, const char*)>("renameat");
  const std::string elsewhere = std::string(oldpath) + ".elsewhere";
  return Late(rule, [&] {
    return real_renameat(olddirfd, oldpath, olddirfd, elsewhere.c_str());
  });
}

}  // namespace

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int renameat2(int olddirfd, const char* oldpath, int newdirfd,
                         const char* newpath, unsigned int flags) {
  static auto* const real =
      Next<int(int, const char*, int, const char*, unsigned int)>("renameat2");
  return LateRename(RuleFor("renameat2"), olddirfd, oldpath, [&] {
    return real(olddirfd, oldpath, newdirfd, newpath, flags);
  });
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int renameat(int olddirfd, const char* oldpath, int newdirfd,
                        const char* newpath) {
  static auto* const real =
      Next<int(int, const char*, int, const char*)>("renameat");
  return LateRename(RuleFor("renameat"), olddirfd, oldpath,
                    [&] { return real(olddirfd, oldpath, newdirfd, newpath); });
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int mkdirat(int dirfd, const char* path, mode_t mode) {
  static auto* const real = Next<int(int, const char*, mode_t)>("mkdirat");
  return Late(RuleFor("mkdirat"), [&] { return real(dirfd, path, mode); });
}

// The C library's own signature, variadic as it is.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int openat(int dirfd, const char* path, int flags,
                      ...) {  // NOLINT(cert-dcl50-cpp)
  static auto* const real = Next<int(int, const char*, int, ...)>("openat");
  if ((flags & O_CREAT) == 0) return real(dirfd, path, flags);
  va_list args;
  va_start(args, flags);
  const mode_t mode = va_arg(args, mode_t);
  va_end(args);
  const Rule* rule = RuleFor("openat");
  if (rule == nullptr) return real(dirfd, path, flags, mode);
  // The file is made, but the descriptor is never handed on.
  return Late(rule, [&] {
    const int fd = real(dirfd, path, flags, mode);
    return fd < 0 ? fd : ::close(fd);
  });
}
