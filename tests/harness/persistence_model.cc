// SPDX-License-Identifier: Apache-2.0

#include "tests/harness/persistence_model.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "path.h"
#include "testutil/testutil.h"

namespace quorvel_test::persistence {
namespace {

// Thrown inside the replay where a call cannot be modelled; Replay turns it
// into Trace::refusal.
class Refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Being [[noreturn]], it can end a branch of a function that must return a value. Handle catches
// the exception once to add the process and the text of the call, and throws it on to Replay.
[[noreturn]] void Refuse(const std::string& why) { throw Refusal(why); }

// Arguments are compared as numbers, and Number refuses text that has none at its start, so the
// trace must show flags and descriptors raw and not by symbolic name. The values below are those
// of the Linux ABI that the trace was taken on.
constexpr int kAtFdcwd = -100;
constexpr int kAtRemovedir = 0x200;
constexpr int kRenameNoreplace = 1;
constexpr long kOCreat = 0100;
constexpr long kOExcl = 0200;
constexpr long kOTrunc = 01000;
constexpr long kOAppend = 02000;
constexpr long kODsync = 010000;
// This is the one bit that sets O_TMPFILE apart. The full flag also holds O_DIRECTORY, so testing
// the full mask for a nonzero result would also match a plain open of a folder.
constexpr long kOTmpfileOnly = 020000000;
constexpr long kOCloexec = 02000000;
constexpr long kCloneFiles = 0x400;
constexpr unsigned long kGetFlags = 0x80086601;

// One call as strace wrote it, once its two halves are joined.
struct Call {
  int pid = 0;
  std::string name;
  std::vector<std::string> args{};
  // The number after " = ", or -1 where the call failed. Handlers that use it as a descriptor, a
  // length or an offset must look at `failed` first.
  long long result = 0;
  bool failed = false;
  // The whole joined line, result included. It serves the messages of a refusal, and OpenIn reads
  // from it the path that strace shows after the new descriptor.
  std::string text;
};

// Splits "a, {b, c}, "d,e"" at the commas outside brackets and strings, and
// outside the path that -y puts after a descriptor.
std::vector<std::string> SplitArguments(std::string_view text) {
  // One pass with three states: inside a string, inside a shown path, or at some bracket depth.
  // For example, `3</r/a,b>, "x, y", {1, 2}` gives three arguments, as the commas in the path, the
  // string and the braces do not split.
  std::vector<std::string> args{};
  std::string current;
  int depth = 0;
  bool quoted = false;
  bool path = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // An escaped character is copied together with its backslash, so that `\"` does not end the
      // string. The text stays escaped here; String undoes the escapes later.
      if (c == '\\' && i + 1 < text.size()) {
        current += c;
        current += text[++i];
        continue;
      }
      quoted = c != '"';
    } else if (path) {
      path = c != '>';
    } else if (c == '"') {
      // A '<' opens a path just where a digit stands before it, as in `3</r/a>`. Elsewhere it is
      // an ordinary character and must not hide the commas that follow.
      quoted = true;
    } else if (c == '<' && !current.empty() &&
               std::isdigit(static_cast<unsigned char>(current.back())) != 0) {
      path = true;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      args.push_back(current);
      current.clear();
      // The space after a comma is dropped, so that an argument starts with its own first
      // character; callers test for a leading quote or "flags=".
      if (i + 1 < text.size() && text[i + 1] == ' ') ++i;
      continue;
    }
    current += c;
  }
  // An empty argument list gives no arguments at all, not one empty argument.
  if (!current.empty()) args.push_back(current);
  return args;
}

// The end of the call's argument list: the parenthesis that closes the one
// at `open`, or npos.
size_t CloseOf(std::string_view text, size_t open) {
  // The count starts at the parenthesis at `open` itself, so depth falls back to 0 at its partner.
  // In `f(a(b), ")")` the inner pair takes it to 2 and back to 1, the quoted one is skipped, and
  // the last one is returned.
  int depth = 0;
  bool quoted = false;
  for (size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

// A string argument, unescaped; a string that strace cut is refused.
std::string String(const std::string& arg) {
  // The loop leaves `i` on the closing quote, so what follows it can be tested for the "..." that
  // strace adds to a string it shortened. Cut data would leave a file's content wrong in the
  // model, hence the refusal.
  if (arg.size() < 2 || arg.front() != '"') Refuse("not a string: " + arg);
  std::string out;
  size_t i = 1;
  for (; i < arg.size() && arg[i] != '"'; ++i) {
    if (arg[i] != '\\') {
      out += arg[i];
      continue;
    }
    const char e = arg[++i];
    static constexpr std::string_view kFrom = "ntrvfab\\\"";
    static constexpr std::string_view kTo = "\n\t\r\v\f\a\b\\\"";
    // The two tables pair up by position: the letter found at index k in kFrom stands for the byte
    // at index k in kTo.
    if (const size_t k = kFrom.find(e); k != std::string_view::npos) {
      out += kTo[k];
    } else if (e == 'x') {
      out += static_cast<char>(std::stoi(arg.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      // An octal escape has one to three digits, and strace may write fewer than three. `\12x`
      // takes two digits, giving the byte 10, and `i` moves on by one so that the loop's own step
      // lands on the x. A character that is no octal digit leaves nothing to convert, and
      // std::stoi throws, which Replay also turns into a refusal.
      size_t len = 0;
      while (len < 3 && i + len < arg.size() && arg[i + len] >= '0' &&
             arg[i + len] <= '7') {
        ++len;
      }
      out += static_cast<char>(std::stoi(arg.substr(i, len), nullptr, 8));
      i += len - 1;
    }
  }
  if (arg.substr(i + 1).starts_with("...")) Refuse("a string strace cut");
  return out;
}

// The number that `text` starts with at `at`, as strace writes it.
long long Leading(const std::string& text, size_t at = 0) {
  // Unlike Number, this reads decimal only and gives 0 where there is no number. A result such as
  // `3</r/a>` gives 3, and a mapped address such as 0x7f00 gives 0, which does no harm as Mmap
  // does not use its result.
  return std::strtoll(text.c_str() + at, nullptr, 10);
}

long long Number(const std::string& arg) {
  char* end = nullptr;
  // Base 0 takes decimal, octal with a leading 0 and hexadecimal with 0x, all of which raw strace
  // arguments use. Reading stops at the first character that does not fit, so `3</r/a>` is 3.
  const long long value = std::strtoll(arg.c_str(), &end, 0);
  if (end == arg.c_str()) Refuse("not a number: " + arg);
  return value;
}

// The path that -y shows after a descriptor, or "".
std::string ShownPath(const std::string& arg) {
  // For `3</r/a>` this returns "/r/a". Callers take "" to mean that nothing is known, and skip the
  // comparison with the model's own path.
  const size_t open = arg.find('<');
  if (open == std::string::npos || arg.back() != '>') return "";
  return arg.substr(open + 1, arg.size() - open - 2);
}

// Each path component that starts with the staging prefix becomes one fixed word, so that the rest
// of such a name, which may differ from run to run, does not show in an event's label.
std::string StagingLabel(const std::string& path) {
  std::string out;
  std::istringstream parts(path);
  for (std::string part; std::getline(parts, part, '/');) {
    if (!out.empty()) out += '/';
    out += part.starts_with(quorvel::kStagingPrefix) ? "<staging>" : part;
  }
  return out;
}

// What one open file description refers to.
struct OpenFile {
  int inode = -1;  // -1: outside the root, of no concern to the model
  // Where the next read or write without an offset of its own takes place. WriteAt, Read and Lseek
  // keep it up to date for files in the root.
  uint64_t offset = 0;
  // The flags given at the open. F_SETFL later changes just the append bit here, and WriteAt reads
  // that bit and the O_DSYNC one.
  long flags = 0;
};

struct Descriptor {
  // Shared, as in the kernel: descriptors made by dup, fcntl or a clone refer to one open file, so
  // a write through one moves the offset for the others. Close-on-exec belongs to the single
  // descriptor and is therefore kept beside it.
  std::shared_ptr<OpenFile> file;
  bool cloexec = false;
};

// A path as a call names it: the descriptor argument of its folder, and the
// path from there.
struct Named {
  std::string dir;
  std::string path;
};

struct Process {
  std::map<int, Descriptor> fds;
  // An inode, 0 being the root. No handler changes it, and chdir is not in the table of handlers,
  // so a trace with a chdir in it is refused.
  int cwd = 0;
  // The index in Trace::runs of the run this process carries out, or -1. Execve sets it, and each
  // operation and event the process makes is stamped with it.
  int run = -1;
};

// The live namespace, as the calls change it, and the operations they make.
class Replayer {
 public:
  struct Setting {
    std::string root;
    std::string command;
    Options options;
  };
  Replayer(Setting setting, Trace& trace)
      : root_(std::move(setting.root)),
        command_(std::move(setting.command)),
        options_(setting.options),
        trace_(trace) {}

  // Builds inode 0 as the root and then each entry beneath it, in both views: the trace's inodes
  // keep the starting disk, which Build later replays onto, and the live arrays follow the calls.
  // live_ and content_ already hold the root's element, so here the root is added just to the
  // other arrays.
  void Start(const StartTree& start) {
    trace_.inodes.push_back({.folder = true, .initial = true});
    parent_.push_back(-1);
    name_.emplace_back();
    for (const auto& [path, entry] : start) {
      const size_t slash = path.rfind('/');
      // A path without a slash lies in the root; otherwise "users/ann" looks up "users" and adds
      // the name "ann" to it. The folder must have been entered before what is in it.
      const int dir =
          slash == std::string::npos ? 0 : Lookup(path.substr(0, slash));
      if (dir < 0) Refuse("a start tree out of order at " + path);
      // Marked initial, the inode is on disk in every crash state, whatever operations are kept.
      Inode inode{.initial = true};
      if (entry.starts_with("dir ")) {
        inode.folder = true;
      } else if (entry.starts_with("file ")) {
        // The entry reads "file MODE CONTENT", and the mode is dropped: for "file 644 hi" the
        // search from index 5 finds the space at 8, and the content is "hi". Content may itself
        // hold spaces.
        inode.content = entry.substr(entry.find(' ', 5) + 1);
      } else {
        Refuse("a start tree entry it cannot read at " + path);
      }
      const int id = NewInode(std::move(inode));
      const std::string name =
          slash == std::string::npos ? path : path.substr(slash + 1);
      trace_.inodes[static_cast<size_t>(dir)].entries[name] = id;
      LinkLive(dir, name, id);
    }
  }

  void Feed(const std::string& text);

 private:
  using Handler = void (Replayer::*)(Process&, const Call&);
  static const std::map<std::string, Handler, std::less<>>& Handlers();

  // An inode's number is its index in trace_.inodes, parent_, name_, live_ and content_ alike, so
  // each of them must grow here together. The content is copied before the inode is moved away.
  int NewInode(Inode inode) {
    content_.push_back(inode.content);
    trace_.inodes.push_back(std::move(inode));
    parent_.push_back(-1);
    name_.emplace_back();
    live_.emplace_back();
    return static_cast<int>(trace_.inodes.size()) - 1;
  }
  // One parent and one name per inode are enough, because a call that makes a second hard link is
  // not in the table of handlers and is refused. A caller replacing a name must unlink the old
  // inode first, or that inode would keep its parent.
  void LinkLive(int dir, const std::string& name, int inode) {
    live_.resize(trace_.inodes.size());
    live_[static_cast<size_t>(dir)][name] = inode;
    parent_[static_cast<size_t>(inode)] = dir;
    name_[static_cast<size_t>(inode)] = name;
  }
  void UnlinkLive(int dir, const std::string& name) {
    auto& entries = live_[static_cast<size_t>(dir)];
    const int inode = entries.at(name);
    entries.erase(name);
    // With no parent the inode has no path any more, and PathOf returns "". Open descriptors may
    // still refer to it, so its number and content stay.
    parent_[static_cast<size_t>(inode)] = -1;
  }
  [[nodiscard]] int Lookup(const std::string& path) const {
    int at = 0;
    std::istringstream parts(path);
    for (std::string part; std::getline(parts, part, '/');) {
      if (static_cast<size_t>(at) >= live_.size()) return -1;
      const auto& entries = live_[static_cast<size_t>(at)];
      const auto found = entries.find(part);
      if (found == entries.end()) return -1;
      at = found->second;
    }
    return at;
  }
  [[nodiscard]] std::string PathOf(int inode) const {
    std::string path;
    // Walks from the inode up to the root and puts each name in front of the path so far. An inode
    // that was removed meets a parent of -1 on the way and has no path.
    for (int at = inode; at != 0; at = parent_[static_cast<size_t>(at)]) {
      if (at < 0) return "";
      path.insert(0, name_[static_cast<size_t>(at)]);
      path.insert(0, "/");
    }
    return root_ + path;
  }

  // The process of `pid`, which a clone made from its parent's, or which
  // started in the root with no descriptor of it.
  Process& ProcessOf(int pid) {
    const auto found = processes_.find(pid);
    if (found != processes_.end()) return found->second;
    const auto parent = parents_.find(pid);
    Process process;
    if (parent != parents_.end() && processes_.contains(parent->second)) {
      process = processes_.at(parent->second);
      process.run = -1;
    }
    return processes_[pid] = process;
  }

  // The inode of descriptor `arg` (-1 outside the root), checked against
  // the path that strace showed. A descriptor from before the trace may only
  // be outside the root.
  int InodeOf(Process& process, const std::string& arg) {
    // A descriptor the model has not seen is entered as one outside the root, so that later
    // lookups in `fds` find it. The shown path is then the test of that guess: if it lies in the
    // root, the model has missed something and the trace is refused.
    const int fd = static_cast<int>(Number(arg));
    const std::string shown = ShownPath(arg);
    int inode = -1;
    if (fd == kAtFdcwd) {
      inode = process.cwd;
    } else if (const auto found = process.fds.find(fd);
               found != process.fds.end()) {
      inode = found->second.file->inode;
    } else {
      process.fds[fd] = {std::make_shared<OpenFile>(), false};
    }
    const std::string modelled = inode < 0 ? "" : PathOf(inode);
    // The slash matters: with the root "/tmp/r", the path "/tmp/r2/a" starts with the same text
    // but is outside.
    const bool shown_inside = shown == root_ || shown.starts_with(root_ + "/");
    // A removed inode has no path in the model, and strace may show none, so the two are compared
    // only where both are known.
    if (inode < 0
            ? shown_inside
            : (!modelled.empty() && !shown.empty() && shown != modelled)) {
      Refuse("descriptor " + arg + " is " +
             (modelled.empty() ? "outside the root" : modelled) +
             " in the model");
    }
    return inode;
  }

  // The folder and last name that a path names from its folder, or a folder
  // of -1 for a path outside the root.
  std::pair<int, std::string> Resolve(Process& process, const Named& named) {
    // Every call that takes a path comes through here. With a root of "/r", both "/r/users/ann"
    // and "users//./ann" from the root's descriptor give the folder users and the name "ann". Only
    // the last name may be missing, since the caller decides whether it should exist.
    const std::string& path = named.path;
    int at = 0;
    std::string rest = path;
    if (path.starts_with("/")) {
      if (path != root_ && !path.starts_with(root_ + "/")) return {-1, ""};
      rest = path.substr(root_.size());
    } else {
      at = InodeOf(process, named.dir);
      // A relative path from a folder outside the root is taken to stay outside, and callers then
      // leave the model as it is.
      if (at < 0) return {-1, ""};
    }
    std::vector<std::string> parts;
    std::istringstream split(rest);
    for (std::string part; std::getline(split, part, '/');) {
      if (!part.empty() && part != ".") parts.push_back(part);
    }
    // The path names the starting folder itself. "." stands for it, and Child turns that back into
    // the folder's own inode.
    if (parts.empty()) return {at, "."};
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      if (parts[i] == "..") Refuse("a path with ..: " + path);
      const auto& entries = live_[static_cast<size_t>(at)];
      const auto found = entries.find(parts[i]);
      // The callers resolve paths of calls that succeeded, so the kernel did find this folder. A
      // folder missing here means that the model and the real tree have parted, and going on would
      // give wrong crash states.
      if (found == entries.end()) Refuse("a path the model lacks: " + path);
      at = found->second;
    }
    if (parts.back() == "..") Refuse("a path with ..: " + path);
    return {at, parts.back()};
  }
  [[nodiscard]] int Child(int dir, const std::string& name) const {
    if (name == ".") return dir;
    const auto& entries = live_[static_cast<size_t>(dir)];
    const auto found = entries.find(name);
    return found == entries.end() ? -1 : found->second;
  }

  void AddOp(Op op, int run) {
    op.run = run;
    trace_.ops.push_back(std::move(op));
  }
  // An event holds no operations, only how many came before it: with ops_before at 7, operations 0
  // to 6 are those this flush can make durable. A write that flushes itself must therefore add its
  // operation before it calls this.
  void Barrier(int run, int inode) {
    Event event{.kind = Event::Kind::kBarrier,
                .run = run,
                .ops_before = trace_.ops.size(),
                .inode = inode};
    // Collects the folders above the inode up to and including the first one that was there at the
    // start. For a new file f in a new folder ann in an initial users, the parents are ann and
    // users; for an inode that is itself initial there are none. They are taken now, since a later
    // rename may move the inode.
    for (int at = inode; !trace_.inodes[static_cast<size_t>(at)].initial;) {
      at = parent_[static_cast<size_t>(at)];
      if (at < 0) break;
      event.parents.push_back(at);
    }
    const std::string path = PathOf(inode);
    event.label =
        path == root_ ? "." : StagingLabel(path.substr(root_.size() + 1));
    trace_.events.push_back(std::move(event));
  }

  void Execve(Process& process, const Call& call);
  void Clone(Process& process, const Call& call);
  void Open(Process& process, const Call& call);
  void Openat(Process& process, const Call& call);
  void OpenIn(Process& process, const Call& call, const std::string& dir,
              size_t path_arg);
  void Mkdirat(Process& process, const Call& call);
  void MkdirIn(Process& process, const Named& named);
  void Mkdir(Process& process, const Call& call);
  void Unlinkat(Process& process, const Call& call);
  void UnlinkIn(Process& process, const Named& named, bool folder);
  void Unlink(Process& process, const Call& call);
  void Rmdir(Process& process, const Call& call);
  void Renameat2(Process& process, const Call& call);
  void Renameat(Process& process, const Call& call);
  void Rename(Process& process, const Call& call);
  void RenameIn(Process& process, const std::pair<Named, Named>& move,
                long flags);
  void Write(Process& process, const Call& call);
  void Pwrite(Process& process, const Call& call);
  void WriteAt(Process& process, const Call& call, std::optional<uint64_t> at);
  void Read(Process& process, const Call& call);
  void Lseek(Process& process, const Call& call);
  void Fsync(Process& process, const Call& call);
  void Close(Process& process, const Call& call);
  void Dup(Process& process, const Call& call);
  void Dup2(Process& process, const Call& call);
  void Fcntl(Process& process, const Call& call);
  void Pipe(Process& process, const Call& call);
  void Mmap(Process& process, const Call& call);
  void Ioctl(Process& process, const Call& call);
  void OnDescriptor(Process& process, const Call& call);
  // Serves the calls that are known and leave the model alone. Having them in the table is what
  // lets Handle refuse every other call.
  void NoOp(Process& /*process*/, const Call& /*call*/) {}

  void Handle(const Call& call);
  void Ended(int pid, const std::string& how);
  void NoteParents(const std::vector<std::string>& lines);
  std::optional<Call> Join(int pid, std::string rest);

  const std::string root_;
  const std::string command_;
  const Options options_;
  Trace& trace_;
  // For each inode, the names a folder holds at this point of the trace. The one element made here
  // is the root's.
  std::vector<std::map<std::string, int>> live_{1};
  std::vector<int> parent_;
  std::vector<std::string> name_;
  // Each file's content as the calls left it.
  std::vector<std::string> content_{1};
  std::map<int, Process> processes_;
  // Child process to parent, filled from the text before any of its calls are replayed, for
  // children whose first call comes before their clone returns.
  std::map<int, int> parents_;
  // The first half of an unfinished call, by process. A process waits in one call at a time, so
  // one string each is enough.
  std::map<int, std::string> pending_;
};

void Replayer::Execve(Process& process, const Call& call) {
  if (call.failed) return;
  // A successful exec closes these descriptors and keeps the others, so the new program goes on
  // with the rest of the table.
  std::erase_if(process.fds, [](const auto& fd) { return fd.second.cloexec; });
  // strace writes the argument vector as one bracketed list, `["cmd", "new", "ann"]`. The brackets
  // are cut off, and the inside splits like any argument list.
  const std::vector<std::string> argv = SplitArguments(
      std::string_view(call.args.at(1)).substr(1, call.args[1].size() - 2));
  // A run is an exec of the command with exactly the arguments "new NAME". Other programs, and
  // other uses of the command, are followed too, but start no run of their own.
  if (String(call.args[0]) == command_ && argv.size() == 3 &&
      String(argv[1]) == "new") {
    process.run = static_cast<int>(trace_.runs.size());
    trace_.runs.push_back({call.pid, String(argv[2])});
  }
}

void Replayer::Clone(Process& process, const Call& call) {
  if (call.failed) return;
  for (const std::string& arg : call.args) {
    if (arg.starts_with("flags=") &&
        (std::strtol(arg.c_str() + 6, nullptr, 0) & kCloneFiles) != 0) {
      // Each Process has a descriptor table of its own. Threads sharing one would need an open or
      // close in either to show in both, which this model does not do.
      Refuse("a clone that shares descriptors");
    }
  }
  Process child = process;
  child.run = -1;
  processes_[static_cast<int>(call.result)] = child;
}

void Replayer::Open(Process& process, const Call& call) {
  OpenIn(process, call, std::to_string(kAtFdcwd), 0);
}
void Replayer::Openat(Process& process, const Call& call) {
  OpenIn(process, call, call.args.at(0), 1);
}

void Replayer::OpenIn(Process& process, const Call& call,
                      const std::string& dir, size_t path_arg) {
  // A failed open leaves no descriptor and changes no name, so there is nothing to model.
  if (call.failed) return;
  const long flags = static_cast<long>(Number(call.args.at(path_arg + 1)));
  const auto [folder, name] =
      Resolve(process, {dir, String(call.args[path_arg])});
  auto file = std::make_shared<OpenFile>(OpenFile{.flags = flags});
  if (folder >= 0) {
    if ((flags & kOTmpfileOnly) != 0) Refuse("O_TMPFILE");
    file->inode = Child(folder, name);
    if (file->inode >= 0 &&
        (flags & (kOCreat | kOExcl)) == (kOCreat | kOExcl)) {
      Refuse("an exclusive create of a name the model holds: " + call.text);
    }
    // A new file is two operations, the inode and its name in the folder, so that a crash state
    // can hold the one without the other. The live tree changes at once, because the calls that
    // follow see the new name straight away.
    if (file->inode < 0) {
      if ((flags & kOCreat) == 0) Refuse("an open of a name the model lacks");
      file->inode = NewInode({});
      AddOp({.kind = Op::Kind::kCreate, .inode = file->inode}, process.run);
      LinkLive(folder, name, file->inode);
      AddOp({.kind = Op::Kind::kLink,
             .inode = file->inode,
             .dir = folder,
             .name = name},
            process.run);
    } else if ((flags & kOTrunc) != 0 &&
               !content_[static_cast<size_t>(file->inode)].empty()) {
      // There is no operation for cutting a file short, so dropping content cannot be replayed.
      // Truncating a file that is already empty changes nothing and is let through.
      Refuse("a truncating open");
    }
  }
  const int fd = static_cast<int>(call.result);
  // Entered even for a file outside the root, with inode -1, so that a stale descriptor of the
  // same number is replaced.
  process.fds[fd] = {file, (flags & kOCloexec) != 0};
  // Here the path comes from the result, as in ` = 5</r/a>`, and gives a second check that the
  // name was resolved to the inode the kernel opened.
  const std::string shown = ShownPath(call.text.substr(call.text.rfind(" = ")));
  if (file->inode >= 0 && !shown.empty() && shown != PathOf(file->inode)) {
    Refuse("an open that strace shows as " + shown);
  }
}

void Replayer::Mkdirat(Process& process, const Call& call) {
  if (!call.failed)
    MkdirIn(process, {call.args.at(0), String(call.args.at(1))});
}
void Replayer::Mkdir(Process& process, const Call& call) {
  if (!call.failed) {
    MkdirIn(process, {std::to_string(kAtFdcwd), String(call.args.at(0))});
  }
}
// As for a new file, the folder and its entry are separate operations. A crash that keeps just the
// second leaves a name that leads to nothing, which Describe writes as "".
void Replayer::MkdirIn(Process& process, const Named& named) {
  const auto [folder, name] = Resolve(process, named);
  if (folder < 0) return;
  if (Child(folder, name) >= 0) Refuse("a mkdir of a name the model holds");
  const int inode = NewInode({.folder = true});
  AddOp({.kind = Op::Kind::kCreate, .inode = inode}, process.run);
  LinkLive(folder, name, inode);
  AddOp({.kind = Op::Kind::kLink, .inode = inode, .dir = folder, .name = name},
        process.run);
}

void Replayer::Unlinkat(Process& process, const Call& call) {
  if (call.failed) return;
  const long long flags = Number(call.args.at(2));
  if (flags != 0 && flags != kAtRemovedir)
    Refuse("unlinkat flags " + call.args[2]);
  UnlinkIn(process, {call.args[0], String(call.args[1])}, flags != 0);
}
void Replayer::Unlink(Process& process, const Call& call) {
  if (!call.failed) {
    UnlinkIn(process, {std::to_string(kAtFdcwd), String(call.args.at(0))},
             false);
  }
}
void Replayer::Rmdir(Process& process, const Call& call) {
  if (!call.failed) {
    UnlinkIn(process, {std::to_string(kAtFdcwd), String(call.args.at(0))},
             true);
  }
}
void Replayer::UnlinkIn(Process& process, const Named& named, bool folder) {
  const auto [at, name] = Resolve(process, named);
  if (at < 0) return;
  const int inode = Child(at, name);
  // The kernel let this removal succeed, so a missing name, the wrong kind of inode, or a folder
  // that is not empty shows that the model is out of step.
  if (inode < 0 || name == "." ||
      trace_.inodes[static_cast<size_t>(inode)].folder != folder ||
      (folder && !live_[static_cast<size_t>(inode)].empty())) {
    Refuse("a removal the model cannot make: " + named.path);
  }
  UnlinkLive(at, name);
  // Just the folder's entry goes. The inode and its data stay in the trace, as a crash state may
  // still hold the old name, and then needs what it led to.
  AddOp({.kind = Op::Kind::kUnlink, .inode = inode, .dir = at, .name = name},
        process.run);
}

void Replayer::Renameat2(Process& process, const Call& call) {
  if (!call.failed) {
    RenameIn(process,
             {{call.args.at(0), String(call.args.at(1))},
              {call.args.at(2), String(call.args.at(3))}},
             static_cast<long>(Number(call.args.at(4))));
  }
}
void Replayer::Renameat(Process& process, const Call& call) {
  if (!call.failed) {
    RenameIn(process,
             {{call.args.at(0), String(call.args.at(1))},
              {call.args.at(2), String(call.args.at(3))}},
             0);
  }
}
void Replayer::Rename(Process& process, const Call& call) {
  if (!call.failed) {
    const std::string cwd = std::to_string(kAtFdcwd);
    RenameIn(process,
             {{cwd, String(call.args.at(0))}, {cwd, String(call.args.at(1))}},
             0);
  }
}
void Replayer::RenameIn(Process& process, const std::pair<Named, Named>& move,
                        long flags) {
  if (flags != 0 && flags != kRenameNoreplace) {
    Refuse("a rename with flags " + std::to_string(flags));
  }
  const auto [sd, sn] = Resolve(process, move.first);
  const auto [dd, dn] = Resolve(process, move.second);
  // A move wholly outside the root is of no concern. One with a single end inside would bring in
  // or take away a tree that the model cannot follow, and is refused below.
  if (sd < 0 && dd < 0) return;
  const int inode = sd < 0 ? -1 : Child(sd, sn);
  if (sd < 0 || dd < 0 || inode < 0) Refuse("a rename across the root");
  if (const int old = Child(dd, dn); old >= 0) {
    // Renaming a file onto itself succeeds in the kernel and changes nothing, so no operation is
    // recorded.
    if (old == inode) return;
    if (flags != 0 || (trace_.inodes[static_cast<size_t>(old)].folder &&
                       !live_[static_cast<size_t>(old)].empty())) {
      Refuse("a rename over a name the model holds");
    }
    // The replaced name gets no unlink operation: when Build applies the link or the rename it
    // overwrites the entry, so the old target and the new one never both miss from that step
    // alone.
    UnlinkLive(dd, dn);
  }
  UnlinkLive(sd, sn);
  LinkLive(dd, dn, inode);
  if (options_.split_rename) {
    // As two operations, a crash can keep the link alone, which shows the inode under both names,
    // or in the models without a journal the unlink alone, which loses it from both. The single
    // kRename below is kept or lost as a whole.
    AddOp({.kind = Op::Kind::kLink, .inode = inode, .dir = dd, .name = dn},
          process.run);
    AddOp({.kind = Op::Kind::kUnlink, .inode = inode, .dir = sd, .name = sn},
          process.run);
  } else {
    AddOp({.kind = Op::Kind::kRename,
           .inode = inode,
           .dir = sd,
           .name = sn,
           .to_dir = dd,
           .to_name = dn},
          process.run);
  }
}

void Replayer::Write(Process& process, const Call& call) {
  if (!call.failed) {
    WriteAt(process, call, std::nullopt);
  }
}
void Replayer::Pwrite(Process& process, const Call& call) {
  if (!call.failed) {
    WriteAt(process, call, static_cast<uint64_t>(Number(call.args.at(3))));
  }
}
void Replayer::WriteAt(Process& process, const Call& call,
                       std::optional<uint64_t> at) {
  const std::string& fd_arg = call.args.at(0);
  if (InodeOf(process, fd_arg) < 0) return;
  OpenFile& file = *process.fds.at(static_cast<int>(Number(fd_arg))).file;
  if (trace_.inodes[static_cast<size_t>(file.inode)].folder) {
    Refuse("a write to a folder");
  }
  std::string& content = content_[static_cast<size_t>(file.inode)];
  // A write without an offset of its own goes to the end of the file where the descriptor appends,
  // and otherwise to the shared offset.
  const uint64_t offset = at                             ? *at
                          : (file.flags & kOAppend) != 0 ? content.size()
                                                         : file.offset;
  // Cut to what the call returned, since a write may take less than it was given: `write(3,
  // "hello", 5) = 3` stores "hel".
  const std::string bytes =
      String(call.args.at(1)).substr(0, static_cast<size_t>(call.result));
  if (content.size() < offset + bytes.size()) {
    // Writing past the end leaves a gap, and resize fills it with zero bytes, as a sparse file
    // reads.
    content.resize(offset + bytes.size());
  }
  content.replace(offset, bytes.size(), bytes);
  // pwrite leaves the offset where it was; a plain write, appending or not, moves it to the end of
  // the bytes written.
  if (!at) file.offset = offset + bytes.size();
  AddOp({.kind = Op::Kind::kWrite,
         .inode = file.inode,
         .offset = offset,
         .data = bytes},
        process.run);
  // O_SYNC includes the O_DSYNC bit, so a descriptor opened with either makes each of its writes a
  // flush of the file. The operation was added first and is therefore covered.
  if ((file.flags & kODsync) != 0) Barrier(process.run, file.inode);
}

void Replayer::Read(Process& process, const Call& call) {
  if (!call.failed && InodeOf(process, call.args.at(0)) >= 0) {
    // Only the offset matters, so that a later write lands in the right place. pread64 does not
    // move it and is handled by OnDescriptor.
    process.fds.at(static_cast<int>(Number(call.args[0]))).file->offset +=
        static_cast<uint64_t>(call.result);
  }
}
void Replayer::Lseek(Process& process, const Call& call) {
  if (!call.failed && InodeOf(process, call.args.at(0)) >= 0) {
    // The result of lseek is the new offset from the start of the file, whichever way it was asked
    // for, so the arguments need not be worked out.
    process.fds.at(static_cast<int>(Number(call.args[0]))).file->offset =
        static_cast<uint64_t>(call.result);
  }
}

void Replayer::Fsync(Process& process, const Call& call) {
  // The descriptor is checked against the shown path even when the flush failed, but a failed
  // flush promises nothing and makes no barrier. fdatasync comes here too and is treated alike.
  const int inode = InodeOf(process, call.args.at(0));
  if (!call.failed && inode >= 0) Barrier(process.run, inode);
}

void Replayer::Close(Process& process, const Call& call) {
  static_cast<void>(InodeOf(process, call.args.at(0)));
  // Erased whether or not the call reported an error, as Linux frees the descriptor early in a
  // close. The open file lives on while another descriptor shares it.
  process.fds.erase(static_cast<int>(Number(call.args[0])));
}

void Replayer::Dup(Process& process, const Call& call) {
  static_cast<void>(InodeOf(process, call.args.at(0)));
  if (call.failed) return;
  // The copy shares the open file, offset included, and starts without close-on-exec. InodeOf
  // above has entered the descriptor if it was unknown, so the lookup cannot fail.
  Descriptor copy = process.fds.at(static_cast<int>(Number(call.args[0])));
  copy.cloexec = false;
  process.fds[static_cast<int>(call.result)] = copy;
}
void Replayer::Dup2(Process& process, const Call& call) {
  Dup(process, call);
  // dup3 alone has a third argument, its flags, and so can ask for close-on-exec on the new
  // descriptor.
  if (call.args.size() > 2 && !call.failed) {
    process.fds[static_cast<int>(call.result)].cloexec =
        (Number(call.args[2]) & kOCloexec) != 0;
  }
}

void Replayer::Fcntl(Process& process, const Call& call) {
  const int inode = InodeOf(process, call.args.at(0));
  if (call.failed) return;
  const long long command = Number(call.args.at(1));
  // The reference stays valid while the branch below adds the new descriptor, because inserting
  // into a std::map does not move its other elements.
  Descriptor& fd = process.fds.at(static_cast<int>(Number(call.args[0])));
  if (command == 0 || command == 1030) {  // F_DUPFD, F_DUPFD_CLOEXEC
    process.fds[static_cast<int>(call.result)] = {fd.file, command == 1030};
  } else if (command == 2) {  // F_SETFD
    fd.cloexec = (Number(call.args.at(2)) & 1) != 0;
  } else if (command == 4) {  // F_SETFL
    // Of the status flags that can be changed on an open file, the model uses just the append bit,
    // so the others are left as they were at the open.
    fd.file->flags =
        (fd.file->flags & ~kOAppend) | (Number(call.args.at(2)) & kOAppend);
  } else if (command != 1 && command != 3 && inode >= 0) {
    Refuse("fcntl " + call.args[1]);
  }
}

// NOLINTNEXTLINE(readability-convert-member-functions-to-static): a handler
void Replayer::Pipe(Process& process, const Call& call) {
  if (call.failed) return;
  for (const std::string& fd :
       SplitArguments(std::string_view(call.args.at(0))
                          .substr(1, call.args[0].size() - 2))) {
    // Each end gets an open file of its own with inode -1, so that writes to the pipe make no
    // operations.
    process.fds[static_cast<int>(Number(fd))] = {
        std::make_shared<OpenFile>(),
        call.args.size() > 1 && (Number(call.args[1]) & kOCloexec) != 0};
  }
}

void Replayer::Mmap(Process& process, const Call& call) {
  // The descriptor is the fifth argument, and negative for an anonymous mapping. Stores through a
  // mapped file make no system call, so the trace could not show them.
  const std::string& fd = call.args.at(4);
  if (Number(fd) >= 0 && InodeOf(process, fd) >= 0) {
    Refuse("an mmap of a file in the root");
  }
}

void Replayer::Ioctl(Process& process, const Call& call) {
  // Reading the inode flags is the one ioctl on a file in the root that is let through; another
  // might change what the model follows.
  if (InodeOf(process, call.args.at(0)) >= 0 &&
      static_cast<unsigned long>(Number(call.args.at(1))) != kGetFlags) {
    Refuse("ioctl " + call.args[1]);
  }
}

void Replayer::OnDescriptor(Process& process, const Call& call) {
  // Nothing changes in the model, but the descriptor is still checked against the path that strace
  // shows, which finds a slip earlier than the next write would.
  static_cast<void>(InodeOf(process, call.args.at(0)));
}

const std::map<std::string, Replayer::Handler, std::less<>>&
Replayer::Handlers() {
  // Built on first use and kept until the program ends. A call that is in neither list, such as
  // chdir, link or ftruncate, is refused by Handle, so add a name here only with a handler that
  // models all its effects on the root.
  static const auto* const handlers = [] {
    auto* map = new std::map<std::string, Handler, std::less<>>{
        {"execve", &Replayer::Execve},
        {"clone", &Replayer::Clone},
        {"clone3", &Replayer::Clone},
        {"fork", &Replayer::Clone},
        {"vfork", &Replayer::Clone},
        {"open", &Replayer::Open},
        {"openat", &Replayer::Openat},
        {"mkdir", &Replayer::Mkdir},
        {"mkdirat", &Replayer::Mkdirat},
        {"unlink", &Replayer::Unlink},
        {"unlinkat", &Replayer::Unlinkat},
        {"rmdir", &Replayer::Rmdir},
        {"rename", &Replayer::Rename},
        {"renameat", &Replayer::Renameat},
        {"renameat2", &Replayer::Renameat2},
        {"write", &Replayer::Write},
        {"pwrite64", &Replayer::Pwrite},
        {"read", &Replayer::Read},
        {"lseek", &Replayer::Lseek},
        {"fsync", &Replayer::Fsync},
        {"fdatasync", &Replayer::Fsync},
        {"close", &Replayer::Close},
        {"dup", &Replayer::Dup},
        {"dup2", &Replayer::Dup2},
        {"dup3", &Replayer::Dup2},
        {"fcntl", &Replayer::Fcntl},
        {"pipe", &Replayer::Pipe},
        {"pipe2", &Replayer::Pipe},
        {"mmap", &Replayer::Mmap},
        {"ioctl", &Replayer::Ioctl},
        {"sync_file_range", &Replayer::OnDescriptor},
        {"fstat", &Replayer::OnDescriptor},
        {"getdents64", &Replayer::OnDescriptor},
        {"fstatfs", &Replayer::OnDescriptor},
        {"pread64", &Replayer::OnDescriptor},
    };
    // Calls that change nothing that the model holds.
    for (const char* name : {"newfstatat",
                             "statx",
                             "stat",
                             "lstat",
                             "access",
                             "faccessat",
                             "faccessat2",
                             "statfs",
                             "getrandom",
                             "readlink",
                             "readlinkat",
                             "poll",
                             "ppoll",
                             "brk",
                             "arch_prctl",
                             "set_tid_address",
                             "set_robust_list",
                             "rseq",
                             "prlimit64",
                             "getrlimit",
                             "mprotect",
                             "munmap",
                             "madvise",
                             "rt_sigaction",
                             "rt_sigprocmask",
                             "rt_sigreturn",
                             "rt_sigsuspend",
                             "sigaltstack",
                             "getpid",
                             "getppid",
                             "gettid",
                             "getuid",
                             "geteuid",
                             "getgid",
                             "getegid",
                             "getpgrp",
                             "getpgid",
                             "setpgid",
                             "uname",
                             "getcwd",
                             "wait4",
                             "waitid",
                             "clock_gettime",
                             "clock_nanosleep",
                             "nanosleep",
                             "futex",
                             "exit",
                             "exit_group",
                             "umask",
                             "sched_getaffinity",
                             "sched_yield",
                             "getrusage",
                             "sysinfo",
                             "kill",
                             "tgkill",
                             "gettimeofday",
                             "getresuid",
                             "getresgid",
                             "prctl",
                             "restart_syscall"}) {
      map->emplace(name, &Replayer::NoOp);
    }
    return map;
  }();
  return *handlers;
}

void Replayer::Handle(const Call& call) {
  // The lookup comes before any look at the result, so an unknown call stops the replay even where
  // it failed.
  const auto handler = Handlers().find(call.name);
  if (handler == Handlers().end())
    Refuse("a call it cannot model: " + call.name);
  try {
    (this->*handler->second)(ProcessOf(call.pid), call);
  } catch (const Refusal& refusal) {
    // Handlers say what is wrong but not where. Other exceptions, such as a missing argument from
    // at(), pass by this and are caught in Replay.
    Refuse(std::string(refusal.what()) + ", at " + std::to_string(call.pid) +
           " " + call.text);
  }
}

void Replayer::Ended(int pid, const std::string& how) {
  constexpr std::string_view kExited = "+++ exited with ";
  const Process& process = ProcessOf(pid);
  // "+++ exited with 0 +++" gives status 0, and an end by a signal gives -1, so that a killed run
  // does not count as a success. A process that carries out no run makes an event too, with run
  // -1.
  trace_.events.push_back(
      {.kind = Event::Kind::kExit,
       .run = process.run,
       .ops_before = trace_.ops.size(),
       .status = how.starts_with(kExited)
                     ? static_cast<int>(Leading(how, kExited.size()))
                     : -1});
  // This comes last, since `process` refers to the element being erased. A later process with the
  // same number then starts anew.
  processes_.erase(pid);
}

// A child may be seen before the clone that made it returns.
void Replayer::NoteParents(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    const size_t equals = line.rfind(") = ");
    if (equals != std::string::npos &&
        (line.find(" clone") != std::string::npos ||
         line.find(" <... clone") != std::string::npos ||
         line.find(" vfork") != std::string::npos ||
         line.find(" fork") != std::string::npos)) {
      // For `12 clone(...) = 15` the number after ") = " is the child, 15, and the one that starts
      // the line is its parent, 12.
      parents_[static_cast<int>(Leading(line, equals + 4))] =
          static_cast<int>(Leading(line));
    }
  }
}

// The call of a line, once both halves of a call that another process's
// calls interrupted have been read; nothing for a first half or a signal.
std::optional<Call> Replayer::Join(int pid, std::string rest) {
  if (rest.starts_with("---")) return std::nullopt;
  if (rest.starts_with("<... ")) {
    const size_t resumed = rest.find(" resumed>");
    if (resumed == std::string::npos || !pending_.contains(pid)) {
      Refuse("a resumed call without its start: " + rest);
    }
    // Joins the halves into the line strace would have written without the interruption: `read(3,
    // ` and `<... read resumed>"ab", 2) = 2` give `read(3, "ab", 2) = 2`. The 9 is the length of "
    // resumed>". The call thus takes effect where it returned, not where it began.
    rest = pending_[pid] + rest.substr(resumed + 9);
    pending_.erase(pid);
  }
  if (constexpr std::string_view kUnfinished = " <unfinished ...>";
      rest.ends_with(kUnfinished)) {
    pending_[pid] = rest.substr(0, rest.size() - kUnfinished.size());
    return std::nullopt;
  }
  const size_t open = rest.find('(');
  const size_t close = open == std::string::npos ? open : CloseOf(rest, open);
  // Searched from the closing parenthesis on, so that an " = " inside an argument is not taken for
  // the result.
  const size_t equals = rest.find(" = ", close);
  if (close == std::string::npos || equals == std::string::npos) {
    Refuse("a line it cannot read: " + rest);
  }
  Call call{.pid = pid, .name = rest.substr(0, open), .text = rest};
  call.args =
      SplitArguments(std::string_view(rest).substr(open + 1, close - open - 1));
  const std::string result = rest.substr(equals + 3);
  // strace writes "-1 " and an error name for a failure, and "?" where a call has no result to
  // show, as for exit_group. Both leave the model unchanged in most handlers.
  call.failed = result.starts_with("-1 ") || result.starts_with("?");
  call.result = call.failed ? -1 : Leading(result);
  for (const std::string& arg : call.args) {
    // Unescaped only for its refusals: a cut string stops the replay even in a call whose handler
    // does not read that argument.
    if (arg.starts_with("\"")) static_cast<void>(String(arg));
  }
  return call;
}

void Replayer::Feed(const std::string& text) {
  std::istringstream split(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(split, line);) lines.push_back(line);
  // The whole text is searched for clones before the first call is replayed, since the line that
  // names a child's parent may come after the child's own first lines.
  NoteParents(lines);
  for (const std::string& line : lines) {
    const size_t space = line.find(' ');
    if (space == std::string::npos) Refuse("a line without a process: " + line);
    const int pid = static_cast<int>(Leading(line));
    // strace may pad the process number with more than one space.
    const size_t start = line.find_first_not_of(' ', space);
    const std::string rest =
        start == std::string::npos ? "" : line.substr(start);
    if (rest.starts_with("+++ ")) {
      Ended(pid, rest);
    } else if (const std::optional<Call> call = Join(pid, rest)) {
      Handle(*call);
    }
  }
}

// What a disk keeps in a crash state.
struct Disk {
  // Whether the inode itself reached the disk. It is kept apart from the entries because a name
  // can persist while the inode it leads to does not.
  std::vector<bool> present;
  std::vector<std::map<std::string, int>> entries;
  std::vector<std::string> data;
};

// Starts from the tree as it was before the trace and applies the kept operations in the order
// they were made. `kept` needs an element for each operation of the trace, even past the crash
// point.
Disk Build(const Trace& trace, const std::vector<bool>& kept) {
  Disk disk;
  for (const Inode& inode : trace.inodes) {
    disk.present.push_back(inode.initial);
    disk.entries.push_back(inode.entries);
    disk.data.push_back(inode.content);
  }
  for (size_t i = 0; i < trace.ops.size(); ++i) {
    if (!kept[i]) continue;
    const Op& op = trace.ops[i];
    const auto at = [](int inode) { return static_cast<size_t>(inode); };
    switch (op.kind) {
      case Op::Kind::kCreate:
        disk.present[at(op.inode)] = true;
        break;
      case Op::Kind::kLink:
        disk.entries[at(op.dir)][op.name] = op.inode;
        break;
      case Op::Kind::kUnlink:
        disk.entries[at(op.dir)].erase(op.name);
        break;
      case Op::Kind::kRename:
        disk.entries[at(op.dir)].erase(op.name);
        disk.entries[at(op.to_dir)][op.to_name] = op.inode;
        break;
      case Op::Kind::kWrite: {
        std::string& data = disk.data[at(op.inode)];
        // Where an earlier write was lost the gap reads as zeros: with "ab" at 0 dropped and "cd"
        // at 2 kept, the file is two zero bytes and then "cd", which no whole layout should match.
        if (data.size() < op.offset + op.data.size()) {
          data.resize(op.offset + op.data.size());
        }
        data.replace(op.offset, op.data.size(), op.data);
        break;
      }
    }
  }
  return disk;
}

// The tree below `inode` as a disk keeps it, in testutil's words without
// the modes, which the model does not follow; "" where a folder or file
// named there is not on disk itself.
void Describe(const Disk& disk, const Trace& trace, int inode,
              const std::string& path, StartTree& tree) {
  const auto at = static_cast<size_t>(inode);
  // The empty entry is neither "dir" nor "file ...", the two forms written below, so the
  // comparison with a whole user's tree fails on it.
  if (!disk.present[at]) {
    tree[path] = "";
    return;
  }
  if (!trace.inodes[at].folder) {
    tree[path] = "file " + disk.data[at];
    return;
  }
  tree[path] = "dir";
  for (const auto& [name, child] : disk.entries[at]) {
    std::string below = path;
    below += '/';
    below += name;
    Describe(disk, trace, child, below, tree);
  }
}

StartTree WholeUser(const std::string& name) {
  StartTree want;
  for (auto [path, entry] : UserLayout(name)) {
    // Drops the mode to match what Describe writes: "file 644 text" has spaces at 4 and 8 and
    // becomes "file text", and "dir 755" has no second space and becomes "dir".
    const size_t mode = entry.find(' ');
    const size_t content = entry.find(' ', mode + 1);
    want[path] = entry.substr(0, mode) +
                 (content == std::string::npos ? "" : entry.substr(content));
  }
  return want;
}

// Which operations may persist on their own and fall under which check.
class Checker {
 public:
  // The trace is kept by reference and must outlive the checker. It must also not be a refused
  // one, since inode 0 has to exist. Every inode that was ever the root's "users" is collected
  // before its initial names are read, and Group needs both and so comes last.
  explicit Checker(const Trace& trace) : trace_(trace) {
    for (const auto& [name, inode] : trace.inodes[0].entries) {
      if (name == "users") users_.insert(inode);
    }
    for (const Op& op : trace.ops) {
      if ((op.kind == Op::Kind::kLink && op.dir == 0 && op.name == "users") ||
          (op.kind == Op::Kind::kRename && op.to_dir == 0 &&
           op.to_name == "users")) {
        users_.insert(op.inode);
      }
    }
    for (const int users : users_) {
      for (const auto& [name, inode] :
           trace.inodes[static_cast<size_t>(users)].entries) {
        initial_users_.insert(name);
      }
    }
    Group();
  }

  // The repository's own state: "" when sound, else why not, and in
  // `users` the folder whose names are then checked, or -1.
  static std::string RepositoryBreaks(const Disk& disk, const CrashPoint& point,
                                      int& users) {
    users = -1;
    const auto& top = disk.entries[0];
    const auto found = top.find("users");
    // A missing users is sound as long as no run has succeeded. `users` stays -1, which tells the
    // callers that there are no names to check.
    if (found == top.end()) {
      return point.promised.empty() ? ""
                                    : "users is gone after a run succeeded";
    }
    if (!disk.present[static_cast<size_t>(found->second)]) {
      // Before any run has flushed something, an entry without its folder is let pass, provided no
      // run has succeeded either. After the first flush it breaks.
      if (point.flushed) return "the entry users without the folder itself";
      return point.promised.empty() ? ""
                                    : "users is unsound after a run succeeded";
    }
    users = found->second;
    return "";
  }

  // Whether the names of `names` in folder `users` are whole or absent, and
  // whole where a run promised them or they stood there at the start.
  [[nodiscard]] std::string NamesBreak(
      const Disk& disk, const CrashPoint& point, int users,
      const std::set<std::string>& names) const {
    const auto& entries = disk.entries[static_cast<size_t>(users)];
    for (const std::string& name : names) {
      const auto found = entries.find(name);
      const bool kept =
          point.promised.contains(name) || initial_users_.contains(name);
      // Absence is fine for a name still being made, but not for one that a successful run
      // promised or that was there at the start.
      if (found == entries.end()) {
        if (kept) return name + " is gone";
        continue;
      }
      // A name with the staging prefix may stand in any state, half made included, so its tree is
      // not compared.
      if (name.starts_with(quorvel::kStagingPrefix)) continue;
      StartTree tree;
      Describe(disk, trace_, found->second, name, tree);
      if (tree != WholeUser(name)) return name + " is partial";
    }
    return "";
  }

  [[nodiscard]] std::string Breaks(const CrashPoint& point,
                                   const std::vector<bool>& kept) const {
    const Disk disk = Build(trace_, kept);
    int users = -1;
    std::string why = RepositoryBreaks(disk, point, users);
    if (why.empty() && users >= 0) why = NamesBreak(disk, point, users, names_);
    return why;
  }

  // Counts the states of a point in which every operation not forced may
  // persist on its own: each group of names is checked apart from the
  // others, for each state of the repository's own operations.
  void CountIndependent(const CrashPoint& point, Outcome& outcome) const {
    // The names fall into groups whose operations do not touch one another, so each group is tried
    // alone and the passing counts are multiplied. With 3 and 2 free operations that is 8 + 4
    // trees to build and not 32; if 6 and 4 of them pass, 24 states pass and 8 break.
    std::vector<std::vector<size_t>> free(group_names_.size());
    std::vector<size_t> repository;
    // Operations under no checked name cannot change the verdict. Each one just doubles the number
    // of states, kept or not.
    uint64_t unchecked = 1;
    for (size_t i = 0; i < point.ops_before; ++i) {
      if (point.forced[i]) continue;
      if (group_of_op_[i] == kRepository) {
        repository.push_back(i);
      } else if (group_of_op_[i] == kUnchecked) {
        unchecked *= 2;
      } else {
        free[static_cast<size_t>(group_of_op_[i])].push_back(i);
      }
    }
    uint64_t others = unchecked;
    // The number of states for one choice of the repository's operations: 2 to the power of all
    // other free operations. The counts have 64 bits, so a point's free operations must stay well
    // below 64.
    for (const auto& ops : free) others <<= ops.size();
    for (uint64_t r = 0; r < (uint64_t{1} << repository.size()); ++r) {
      std::vector<bool> kept = Kept(point, repository, r);
      outcome.states += others;
      const Disk disk = Build(trace_, kept);
      int users = -1;
      const std::string why = RepositoryBreaks(disk, point, users);
      if (!why.empty()) {
        // With the repository itself broken, every choice of the other operations breaks as well,
        // so all of them are counted without being built.
        Note(outcome, others, why);
        continue;
      }
      // There is no users folder, and that is allowed here, so all these states pass.
      if (users < 0) continue;
      uint64_t ok = unchecked;
      for (size_t g = 0; g < group_names_.size(); ++g) {
        ok *= CountWhole(point, kept, free[g], users, g, outcome);
      }
      // The reason is left empty because CountWhole has already noted an example from the group
      // that failed.
      if (others > ok) Note(outcome, others - ok, "");
    }
  }

 private:
  static constexpr int kRepository = -1;
  static constexpr int kUnchecked = -2;

  static std::vector<bool> Kept(const CrashPoint& point,
                                const std::vector<size_t>& ops, uint64_t bits) {
    // Bit k of `bits` decides on ops[k]: with operations 4 and 7 free, the value 2 keeps 7 and
    // drops 4. Forced operations are in regardless.
    std::vector<bool> kept = point.forced;
    for (size_t k = 0; k < ops.size(); ++k) {
      if (((bits >> k) & 1) != 0) kept[ops[k]] = true;
    }
    return kept;
  }

  static void Note(Outcome& outcome, uint64_t count, const std::string& why) {
    outcome.breaking += count;
    // The first reason found is the one that stays, so the example is the same each time the same
    // trace is checked.
    if (outcome.example.empty() && !why.empty()) outcome.example = why;
  }

  uint64_t CountWhole(const CrashPoint& point, const std::vector<bool>& base,
                      const std::vector<size_t>& ops, int users, size_t group,
                      Outcome& outcome) const {
    // Returns how many subsets of this group's free operations leave its names sound. It does not
    // add to outcome.breaking, because a failure here counts once for each combination of the
    // other groups, which only the caller's product knows.
    uint64_t ok = 0;
    for (uint64_t bits = 0; bits < (uint64_t{1} << ops.size()); ++bits) {
      std::vector<bool> kept = base;
      for (size_t k = 0; k < ops.size(); ++k) {
        if (((bits >> k) & 1) != 0) kept[ops[k]] = true;
      }
      const std::string why =
          NamesBreak(Build(trace_, kept), point, users, group_names_[group]);
      if (why.empty()) {
        ++ok;
      } else if (outcome.example.empty()) {
        outcome.example = why;
      }
    }
    return ok;
  }

  // For each inode, the names in users that it stood under at any time.
  [[nodiscard]] std::vector<std::set<std::string>> Tops() const {
    // Replays just the parents and names, starting from the initial tree. An unlink does not clear
    // the parent, so an inode still counts as standing where it last did.
    std::vector<int> parent(trace_.inodes.size(), -1);
    std::vector<std::string> name(trace_.inodes.size());
    std::vector<std::set<std::string>> tops(trace_.inodes.size());
    for (size_t i = 0; i < trace_.inodes.size(); ++i) {
      for (const auto& [entry, child] : trace_.inodes[i].entries) {
        parent[static_cast<size_t>(child)] = static_cast<int>(i);
        name[static_cast<size_t>(child)] = entry;
      }
    }
    for (const Op& op : trace_.ops) {
      if (op.kind == Op::Kind::kLink || op.kind == Op::Kind::kRename) {
        const bool link = op.kind == Op::Kind::kLink;
        parent[static_cast<size_t>(op.inode)] = link ? op.dir : op.to_dir;
        name[static_cast<size_t>(op.inode)] = link ? op.name : op.to_name;
      }
      // Every inode from this one up to the name in users.
      std::vector<size_t> chain;
      // Climbs from the inode of the operation until the parent is a users folder, then gives that
      // top name to every inode passed. The walk ends without a name at the root, which is 0, or
      // at an inode not linked yet, whose parent is -1.
      for (int at = op.inode; at > 0; at = parent[static_cast<size_t>(at)]) {
        chain.push_back(static_cast<size_t>(at));
        if (users_.contains(parent[chain.back()])) {
          for (const size_t inode : chain)
            tops[inode].insert(name[chain.back()]);
          break;
        }
      }
    }
    return tops;
  }

  // The names in users that an operation falls under; `repository` is set
  // where it is one of the repository's own.
  [[nodiscard]] std::set<std::string> NamesOf(
      const Op& op, const std::vector<std::set<std::string>>& tops,
      bool& repository) const {
    std::set<std::string> names;
    // Making the users folder is one of the repository's own operations, as is any change to the
    // entry "users" in the root. Other entries of the root give no name and end up unchecked.
    repository = users_.contains(op.inode) && op.kind == Op::Kind::kCreate;
    const auto side = [&](int dir, const std::string& entry) {
      if (dir == 0) {
        repository = repository || entry == "users";
      } else if (users_.contains(dir)) {
        names.insert(entry);
      } else {
        names.insert(tops[static_cast<size_t>(dir)].begin(),
                     tops[static_cast<size_t>(dir)].end());
      }
    };
    if (op.kind == Op::Kind::kCreate || op.kind == Op::Kind::kWrite) {
      // A file's or folder's own operations fall under every name it ever stood under. A folder
      // made under a staging name and then renamed to "ann" has both, so its create already ties
      // the two names together, even where the rename was split in two.
      names = tops[static_cast<size_t>(op.inode)];
    } else {
      side(op.dir, op.name);
      if (op.kind == Op::Kind::kRename) side(op.to_dir, op.to_name);
    }
    return names;
  }

  // Names joined into groups, each group named by one of its names.
  class Joined {
   public:
    std::string Find(const std::string& name) {
      // An unseen name becomes the root of its own group. After the inner call the name points
      // straight at the root, which keeps later searches short. The reference survives that call
      // because a std::map does not move its elements on insertion.
      std::string& up = up_.try_emplace(name, name).first->second;
      if (up != name) up = Find(std::string(up));
      return up;
    }
    void Join(const std::string& a, const std::string& b) {
      // Links root to root; joining a name with itself leaves it as it was.
      up_[Find(a)] = Find(b);
    }

   private:
    std::map<std::string, std::string> up_;
  };

  // Puts each operation in the group of the names in users that it falls
  // under; a rename joins the groups of its two names.
  void Group() {
    const std::vector<std::set<std::string>> tops = Tops();
    Joined joined;
    std::vector<std::set<std::string>> op_names;
    for (const Op& op : trace_.ops) {
      bool repository = false;
      std::set<std::string> names = NamesOf(op, tops, repository);
      // The counting takes the repository's operations apart from those of
      // its names, which no call of the command mixes.
      if (repository && !names.empty()) {
        throw std::logic_error("an operation on users and its names at once");
      }
      // Only a first value. The group's number cannot be known until every operation has been
      // seen, as a later one may still join two groups; the last loop fills it in.
      group_of_op_.push_back(repository ? kRepository : kUnchecked);
      for (const std::string& n : names) joined.Join(n, *names.begin());
      names_.insert(names.begin(), names.end());
      op_names.push_back(std::move(names));
    }
    // Names without any operation are checked too: a run that succeeded without making its user
    // must be found out, and so must the loss of a user from the start.
    names_.insert(initial_users_.begin(), initial_users_.end());
    for (const Run& run : trace_.runs) names_.insert(run.user);
    std::map<std::string, size_t> group_of_root;
    for (const std::string& n : names_) {
      // Groups are numbered in the order their first name comes up, 0 upwards without gaps, so
      // that the number can index group_names_.
      const auto [it, made] =
          group_of_root.try_emplace(joined.Find(n), group_names_.size());
      if (made) group_names_.emplace_back();
      group_names_[it->second].insert(n);
    }
    for (size_t i = 0; i < op_names.size(); ++i) {
      if (!op_names[i].empty()) {
        group_of_op_[i] = static_cast<int>(
            group_of_root.at(joined.Find(*op_names[i].begin())));
      }
    }
  }

  const Trace& trace_;
  std::set<int> users_;
  std::set<std::string> initial_users_;
  std::set<std::string> names_;
  // For each operation, its index in group_names_, or kRepository or kUnchecked.
  std::vector<int> group_of_op_;
  std::vector<std::set<std::string>> group_names_;
};

bool Owns(const Op& op, int inode) {
  switch (op.kind) {
    case Op::Kind::kCreate:
    case Op::Kind::kWrite:
      return op.inode == inode;
    case Op::Kind::kLink:
    case Op::Kind::kUnlink:
      return op.dir == inode;
    // A rename changes two folders at once, so a flush of either one makes the whole of it
    // durable. A link or unlink belongs to its folder and not to the inode it names: flushing a
    // new file does not by itself keep its name.
    case Op::Kind::kRename:
      return op.dir == inode || op.to_dir == inode;
  }
  return false;
}

void Force(const Trace& trace, Model model, const Event& barrier,
           std::vector<bool>& forced) {
  // For a new file f in a new folder ann, a flush of f forces f's create and writes in the weak
  // model. With parents it also forces the entry of f, the create of ann and the entry of ann. The
  // journal forces every operation before the barrier.
  std::vector<int> flushed = {barrier.inode};
  if (model == Model::kParents) {
    flushed.insert(flushed.end(), barrier.parents.begin(),
                   barrier.parents.end());
  }
  for (size_t i = 0; i < barrier.ops_before; ++i) {
    // What an earlier barrier forced stays forced; operations made after this barrier are not
    // touched.
    forced[i] = forced[i] || model == Model::kJournal ||
                std::any_of(flushed.begin(), flushed.end(), [&](int inode) {
                  return Owns(trace.ops[i], inode);
                });
  }
}

}  // namespace

std::vector<CrashPoint> CrashPoints(const Trace& trace, Model model,
                                    const std::set<size_t>& deleted) {
  std::vector<CrashPoint> points;
  CrashPoint now;
  now.forced.assign(trace.ops.size(), false);
  for (size_t e = 0; e < trace.events.size(); ++e) {
    const Event& event = trace.events[e];
    // Leaving a barrier out shows whether the crash states still hold without it. The indices
    // count all events, and an index that belongs to an exit has no effect.
    if (event.kind == Event::Kind::kBarrier && deleted.contains(e)) continue;
    now.ops_before = event.ops_before;
    // The point is taken before the event has its effect, when the most operations are still free.
    // Between two events nothing is forced or promised, so a crash there is among the subsets of
    // this point.
    points.push_back(now);
    if (event.kind == Event::Kind::kBarrier) {
      Force(trace, model, event, now.forced);
      now.flushed = now.flushed || event.run >= 0;
    } else if (event.status == 0 && event.run >= 0) {
      // Only a run that exited with status 0 promises its user. The promise holds from the next
      // point on.
      now.promised.insert(trace.runs[static_cast<size_t>(event.run)].user);
    }
  }
  now.ops_before = trace.ops.size();
  // The end of the trace is a point as well, with everything forced and promised so far.
  points.push_back(now);
  return points;
}

std::string Breaks(const Trace& trace, const CrashPoint& point,
                   const std::vector<bool>& kept) {
  // Sets up a new checker for each call, which goes over the whole trace; Check makes one and uses
  // it for all points.
  return Checker(trace).Breaks(point, kept);
}

Outcome Check(const Trace& trace, Model model,
              const std::set<size_t>& deleted) {
  Outcome outcome;
  const Checker checker(trace);
  for (const CrashPoint& point : CrashPoints(trace, model, deleted)) {
    if (model != Model::kJournal) {
      checker.CountIndependent(point, outcome);
      continue;
    }
    // A journal keeps operations in order, so its states are the prefixes. Each barrier forces all
    // before it, so the forced ones form a prefix too: with 5 operations and 2 of them forced, the
    // lengths 2 to 5 are tried, which makes 4 states.
    size_t from = 0;
    while (from < point.ops_before && point.forced[from]) ++from;
    for (size_t length = from; length <= point.ops_before; ++length) {
      std::vector<bool> kept(trace.ops.size(), false);
      std::fill(kept.begin(), kept.begin() + static_cast<long>(length), true);
      ++outcome.states;
      const std::string why = checker.Breaks(point, kept);
      if (!why.empty()) {
        ++outcome.breaking;
        if (outcome.example.empty()) outcome.example = why;
      }
    }
  }
  return outcome;
}

const char* ModelName(Model model) {
  switch (model) {
    case Model::kWeak:
      return "weak";
    case Model::kParents:
      return "parents";
    case Model::kJournal:
      return "journal";
  }
  return "?";
}

Trace Replay(const std::vector<std::string>& traces, const std::string& root,
             const StartTree& start, const std::string& command,
             const Options& options) {
  Trace trace;
  try {
    Replayer replayer({root, command, options}, trace);
    replayer.Start(start);
    // One replayer takes all the texts in turn, so the files, processes and runs of one carry over
    // to the next.
    for (const std::string& text : traces) replayer.Feed(text);
  } catch (const Refusal& refusal) {
    // A refused trace comes back empty but for its reason, so that half a replay is not taken for
    // a whole one. This handler must stand before the general one, as a Refusal is a
    // std::exception too.
    trace = {};
    trace.refusal = refusal.what();
  } catch (const std::exception& error) {
    trace = {};
    trace.refusal = std::string("a trace it cannot read: ") + error.what();
  }
  return trace;
}

}  // namespace quorvel_test::persistence
