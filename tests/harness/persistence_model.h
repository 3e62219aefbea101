// SPDX-License-Identifier: Apache-2.0

// A crash checker of the command's own system calls under abstract models of
// persistence, after ALICE (OSDI 2014) and Ferrite (ASPLOS 2016). A trace that
// strace wrote (-f -y -s 65536 -X raw) is replayed on a model of the
// namespace below one folder, following each process's own descriptors, into
// logical operations on inodes. Every state that a crash may leave under a
// model is then checked against the promise, symbolically: nothing is written
// to disk.

#ifndef QUORVEL_TESTS_PERSISTENCE_MODEL_H_
#define QUORVEL_TESTS_PERSISTENCE_MODEL_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quorvel_test::persistence {

// What a crash may keep of the operations that no flush has forced yet.
enum class Model {
  // Any of them, each on its own: an fsync forces only the operations of the
  // inode it names, as POSIX promises and no more.
  kWeak,
  // As kWeak, but an fsync of an inode made in the trace also forces the
  // folders above it, up to and with the first one older than the trace, as
  // ext4 without a journal and btrfs do.
  kParents,
  // A prefix of them in program order, data too, as a journal of ext4 or xfs
  // commits what this command writes.
  kJournal,
};

const char* ModelName(Model model);

// One logical operation on the inodes of the model.
struct Op {
  enum class Kind {
    kCreate,  // a new inode's own content: a folder's "." and "..", a file
    kLink,    // `name` added in folder `dir`, naming `inode`
    kUnlink,  // `name` removed from folder `dir`
    kRename,  // `name` in `dir` moved to `to_name` in `to_dir`, at once
    kWrite,   // `data` written at `offset` of file `inode`
  };
  Kind kind = Kind::kCreate;
  int inode = -1;
  int dir = -1;
  std::string name{};
  int to_dir = -1;
  std::string to_name{};
  uint64_t offset = 0;
  std::string data{};
  // The index in Trace::runs of the run that made it, or -1.
  int run = -1;
};

// A point of the trace at which what may persist changes.
struct Event {
  enum class Kind {
    kBarrier,  // an fsync or fdatasync that returned 0, a write through O_SYNC
    kExit,     // a process ended
  };
  Kind kind = Kind::kBarrier;
  // The index in Trace::runs of the run that made it, or -1.
  int run = -1;
  // How many operations came before it.
  size_t ops_before = 0;
  // kBarrier: the inode flushed, and the folders above it up to and with the
  // first one older than the trace, nearest first.
  int inode = -1;
  std::vector<int> parents{};
  // kBarrier: the flushed inode's path below the root, with a staging name
  // as "<staging>", for a reader.
  std::string label{};
  // kExit: the exit status, or -1 when a signal ended the process.
  int status = -1;
};

// A run of the command: a process that executed `quorvel-cli new <user>`.
struct Run {
  int pid = 0;
  std::string user;
};

// An inode of the model.
struct Inode {
  bool folder = false;
  // Whether it stood in the tree that the trace started from, and so is on
  // disk whatever happens.
  bool initial = false;
  // Its entries or content in the starting tree.
  std::map<std::string, int> entries{};
  std::string content{};
};

struct Options {
  // Replays a rename as two operations, the new name and the old one's
  // removal, each of which may persist without the other.
  bool split_rename = false;
};

// A trace replayed. `refusal` is empty when the checker could model every
// call; otherwise it says which call it could not, and nothing else holds.
struct Trace {
  std::string refusal;
  std::vector<Inode> inodes;  // inode 0 is the root folder
  std::vector<Op> ops;
  std::vector<Event> events;
  std::vector<Run> runs;
};

// A starting tree, as testutil's ReadTree describes one: path below the root
// to "dir <mode>" or "file <mode> <content>".
using StartTree = std::map<std::string, std::string>;

// Replays the traces one after another, as they were recorded one after
// another, on the tree `start` at the absolute path `root`, in which every
// process of the traces started. `command` is the path of the command whose
// runs are checked.
[[nodiscard]] Trace Replay(const std::vector<std::string>& traces,
                           const std::string& root, const StartTree& start,
                           const std::string& command,
                           const Options& options = {});

// The states of one sweep, and how many of them break the promise.
struct Outcome {
  uint64_t states = 0;
  uint64_t breaking = 0;
  // One breaking state, told in a line.
  std::string example;
};

// Every state a crash may leave under `model`, with the barriers whose index
// is in `deleted` made no-ops, checked against the promise.
[[nodiscard]] Outcome Check(const Trace& trace, Model model,
                            const std::set<size_t>& deleted = {});

// The crash points whose states differ: the point before each event that is
// not a deleted barrier, and the end. A state is a crash point and the set of
// operations that persisted.
struct CrashPoint {
  size_t ops_before = 0;
  // Operations that a barrier before the point forced.
  std::vector<bool> forced;
  // The users of the runs that ended with status 0 before the point.
  std::set<std::string> promised;
  // Whether a run had flushed anything before the point.
  bool flushed = false;
};
[[nodiscard]] std::vector<CrashPoint> CrashPoints(
    const Trace& trace, Model model, const std::set<size_t>& deleted = {});

// Why the state of `point` that keeps exactly the operations in `kept`
// breaks the promise, or "" when it does not.
[[nodiscard]] std::string Breaks(const Trace& trace, const CrashPoint& point,
                                 const std::vector<bool>& kept);

}  // namespace quorvel_test::persistence

#endif  // QUORVEL_TESTS_PERSISTENCE_MODEL_H_
