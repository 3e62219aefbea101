// SPDX-License-Identifier: Apache-2.0

// Every flush of a real run shown needed: runs of the built command are
// recorded under strace and every state that a crash may leave is checked
// under the weakest persistence that POSIX allows, with each flush deleted in
// turn; the sweep is rerun under models of ext4, xfs and btrfs, whose
// results the crash-state test found on real disks. Then the checker's own
// tests, on traces made by hand.

#include "tests/harness/persistence_model.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace {

namespace fs = std::filesystem;
using quorvel_test::ReadTree;
using quorvel_test::RunOptions;
using quorvel_test::TempDir;
namespace pm = quorvel_test::persistence;
using pm::Model;

constexpr Model kModels[] = {Model::kWeak, Model::kParents, Model::kJournal};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The strace options under which every call and every byte written is seen,
// with its descriptors' paths.
constexpr char kStrace[] = R"("$1" -f -y -s 65536 -X raw)";

// A workload: what stands before it, and the runs that it records, each a
// line of bash with the strace program as $1, the command as $2 and the
// trace to write as $3.
struct Workload {
  const char* name;
  bool beside_bob;
  std::vector<std::string> runs;
  size_t users;
};

const std::vector<Workload>& Workloads() {
  static const std::vector<Workload> workloads = {
      {"first user",
       false,
       {std::string("exec ") + kStrace + R"( -o "$3" "$2" new alice)"},
       1},
      {"beside bob",
       true,
       {std::string("exec ") + kStrace + R"( -o "$3" "$2" new alice)"},
       1},
      // A limit on file size would stop strace writing its trace as well,
      // so the trace goes through a pipe.
      {"failed first run, then alice",
       false,
       {std::string("(ulimit -f 0; exec ") + kStrace +
            R"( -o /dev/fd/3 "$2" new carol 3>&1 >/dev/null 2>&1) | cat >"$3")",
        std::string("exec ") + kStrace + R"( -o "$3" "$2" new alice)"},
       2},
      {"alice and carol at once",
       false,
       {std::string("exec ") + kStrace +
        R"( -o "$3" sh -c '"$0" new alice & "$0" new carol & wait' "$2")"},
       2},
  };
  return workloads;
}

// A flush as the table names it: whose, and of what, with the flush of
// users before or after the run's move told apart.
std::string FlushLabel(const pm::Trace& trace, size_t e) {
  const pm::Event& event = trace.events[e];
  std::string label = event.label;
  if (label == "users") {
    bool moved = false;
    for (size_t i = 0; i < event.ops_before; ++i) {
      moved = moved || (trace.ops[i].kind == pm::Op::Kind::kRename &&
                        trace.ops[i].run == event.run);
    }
    label += moved ? " after the move" : " before the move";
  }
  return label;
}

// What the crash-state test finds on real disks with each flush made a
// no-op (docs/design.md, The flushes): parents stands for ext4 without a
// journal and btrfs together, journal for ext4 and xfs. The flush of a new
// users before the move has no row there.
struct Expected {
  const char* label;
  bool parents;
  bool journal;
};
constexpr Expected kCrashStateTable[] = {
    {"users/<staging>/meta/VERSION", true, false},
    {"users/<staging>/meta/base.html", true, false},
    {"users/<staging>/public", true, false},
    {"users/<staging>/meta", false, false},
    {"users/<staging>", false, false},
    {"users after the move", true, true},
    {".", false, false},
};

class PersistenceModel : public ::testing::Test {
 protected:
  void SetUp() override {
    strace_ = quorvel_test::FindProgram("strace");
    if (strace_.empty()) QUORVEL_SKIP_FOR_WANT_OF("strace");
    QUORVEL_SKIP_WHERE_TRACES_MISS_FLUSHES();
    bash_ = quorvel_test::FindProgram("bash");
    ASSERT_FALSE(bash_.empty());
  }

  // Records the workload's runs in a fresh folder and replays them.
  pm::Trace Record(const Workload& workload) {
    const fs::path work = fs::canonical(tmp_.path()) / workload.name;
    fs::create_directory(work);
    RunOptions options;
    options.cwd = work;
    if (workload.beside_bob) {
      EXPECT_EQ(
          quorvel_test::Run({QUORVEL_CLI, "new", "bob"}, options).exit_code, 0);
    }
    const pm::StartTree start = ReadTree(work);
    std::vector<std::string> traces;
    for (size_t i = 0; i < workload.runs.size(); ++i) {
      const fs::path trace =
          tmp_.path() / (std::string(workload.name) + std::to_string(i));
      const quorvel_test::Result result = quorvel_test::Run(
          {bash_.string(), "-c",
           "{ " + workload.runs[i] + "; } </dev/null >/dev/null 2>&1", "bash",
           strace_.string(), QUORVEL_CLI, trace.string()},
          options);
      EXPECT_NE(result.exit_code, -1) << workload.runs[i];
      traces.push_back(ReadFile(trace));
    }
    return pm::Replay(traces, work.string(), start, QUORVEL_CLI);
  }

  TempDir tmp_;
  fs::path strace_;
  fs::path bash_;
};

// One row of the table: the states of each model with the barriers of
// `deleted` made no-ops, and how many of them break the promise.
std::map<Model, pm::Outcome> Row(const pm::Trace& trace, const char* workload,
                                 const std::string& run,
                                 const std::string& flush,
                                 const std::set<size_t>& deleted) {
  std::map<Model, pm::Outcome> outcomes;
  std::printf("%-30s %-6s %-34s", workload, run.c_str(), flush.c_str());
  for (const Model model : kModels) {
    outcomes[model] = pm::Check(trace, model, deleted);
    const std::string cell = std::to_string(outcomes[model].states) + " / " +
                             std::to_string(outcomes[model].breaking);
    std::printf(" %-18s", cell.c_str());
  }
  std::printf("\n");
  return outcomes;
}

std::string UserOf(const pm::Trace& trace, int run) {
  return run < 0 ? "" : trace.runs[static_cast<size_t>(run)].user;
}

// Where runs race, another run's flush of the same inode may cover flush
// `e` in the order recorded: whether the two together are needed.
bool NeededWithAnothersSameFlush(const pm::Trace& trace, const char* workload,
                                 size_t e) {
  const pm::Event& event = trace.events[e];
  bool needed = false;
  for (size_t other = 0; other < trace.events.size(); ++other) {
    const pm::Event& o = trace.events[other];
    if (o.kind == pm::Event::Kind::kBarrier && o.run != event.run &&
        o.inode == event.inode &&
        pm::Check(trace, Model::kWeak, {e, other}).breaking > 0) {
      needed = true;
      Row(trace, workload, UserOf(trace, event.run),
          "  and " + UserOf(trace, o.run) + "'s same flush", {e, other});
    }
  }
  return needed;
}

// Asserts that deleting the flush `e` breaks the promise under the weak
// model, and under the others as the crash-state test found on real disks.
void ExpectNeeded(const pm::Trace& trace, const Workload& workload, size_t e) {
  const std::string label = FlushLabel(trace, e);
  const std::string user = UserOf(trace, trace.events[e].run);
  SCOPED_TRACE(::testing::Message() << user << ": " << label);
  auto outcomes = Row(trace, workload.name, user, label, {e});
  if (outcomes[Model::kWeak].breaking == 0) {
    EXPECT_TRUE(NeededWithAnothersSameFlush(trace, workload.name, e))
        << "a flush that no state needs";
    return;
  }
  // Where runs race, one run's flush may carry another's operations under
  // the stronger models, as it happened to in the order recorded.
  if (workload.runs.size() != workload.users) return;
  for (const Expected& expected : kCrashStateTable) {
    if (label != expected.label) continue;
    EXPECT_EQ(outcomes[Model::kParents].breaking > 0, expected.parents)
        << "parents: " << outcomes[Model::kParents].example;
    EXPECT_EQ(outcomes[Model::kJournal].breaking > 0, expected.journal)
        << "journal: " << outcomes[Model::kJournal].example;
  }
}

TEST_F(PersistenceModel, EveryFlushIsNeededUnderTheWeakModel) {
  std::printf("%-30s %-6s %-34s %-18s %-18s %-18s\n", "workload", "run",
              "flush deleted", "weak", "parents", "journal");
  for (const Workload& workload : Workloads()) {
    SCOPED_TRACE(workload.name);
    const pm::Trace trace = Record(workload);
    ASSERT_EQ(trace.refusal, "");
    ASSERT_EQ(trace.runs.size(), workload.users) << "runs not recorded";
    for (const auto& [model, outcome] :
         Row(trace, workload.name, "", "none", {})) {
      EXPECT_EQ(outcome.breaking, 0U)
          << pm::ModelName(model) << ": " << outcome.example;
    }
    size_t flushes = 0;
    for (size_t e = 0; e < trace.events.size(); ++e) {
      if (trace.events[e].kind != pm::Event::Kind::kBarrier) continue;
      ++flushes;
      ExpectNeeded(trace, workload, e);
    }
    EXPECT_GE(flushes, 6U);
  }
}

// The checker's own tests, on traces made by hand below the root /r.

constexpr char kRoot[] = "/r";
constexpr char kCommand[] = "/bin/quorvel-cli";

pm::Trace HandMade(const std::string& text, const pm::StartTree& start = {},
                   const pm::Options& options = {}) {
  return pm::Replay({text}, kRoot, start, kCommand, options);
}

// A whole run of `new alice` beside an existing users, each call a line.
std::string WholeRun() {
  return R"(7 execve("/bin/quorvel-cli", ["quorvel-cli", "new", "alice"], 0x1 /* 1 var */) = 0
7 openat(-100, "users", 0x90000) = 3
7 mkdirat(3, ".quorvel-staging-0123456789abcdef", 0755) = 0
7 openat(3, ".quorvel-staging-0123456789abcdef", 0xb0000) = 4
7 mkdirat(4, "meta", 0755) = 0
7 mkdirat(4, "public", 0755) = 0
7 openat(4, "meta", 0xb0000) = 5
7 openat(5, "VERSION", 0xa00c1, 0644) = 6
7 write(6, "0.0.1", 5) = 5
7 openat(5, "base.html", 0xa00c1, 0644) = 8
7 write(8, "<html><body>{{content}}</body></html>", 37) = 37
7 sync_file_range(8, 0, 0, 0x2) = 0
7 fsync(6) = 0
7 fsync(8) = 0
7 openat(4, "public", 0xb0000) = 9
7 fsync(9) = 0
7 fsync(5) = 0
7 fsync(4) = 0
7 renameat2(3, ".quorvel-staging-0123456789abcdef", 3, "alice", 0x1) = 0
7 fsync(3) = 0
7 exit_group(0) = ?
7 +++ exited with 0 +++
)";
}

pm::StartTree Users() { return {{"users", "dir 0755"}}; }

std::string Without(std::string text, const std::string& line) {
  const size_t at = text.find(line + "\n");
  EXPECT_NE(at, std::string::npos) << line;
  return text.erase(at, line.size() + 1);
}

// Every subset of the operations at every crash point, each checked whole.
pm::Outcome BruteForce(const pm::Trace& trace, Model model) {
  std::set<std::pair<size_t, std::vector<bool>>> seen;
  pm::Outcome outcome;
  const std::vector<pm::CrashPoint> points = pm::CrashPoints(trace, model);
  size_t from = 0;
  for (size_t p = 0; p < points.size(); ++p) {
    for (size_t ops = from; ops <= points[p].ops_before; ++ops) {
      for (uint64_t bits = 0; bits < (uint64_t{1} << ops); ++bits) {
        std::vector<bool> kept(trace.ops.size(), false);
        bool allowed = true;
        for (size_t i = 0; i < ops; ++i) {
          kept[i] = ((bits >> i) & 1) != 0;
          allowed = allowed && (kept[i] || !points[p].forced[i]);
          allowed = allowed && (model != Model::kJournal || i == 0 ||
                                kept[i - 1] || !kept[i]);
        }
        if (!allowed || !seen.insert({p, kept}).second) continue;
        ++outcome.states;
        if (!pm::Breaks(trace, points[p], kept).empty()) ++outcome.breaking;
      }
    }
    from = points[p].ops_before;
  }
  return outcome;
}

TEST(PersistenceChecker, CountsAsBruteForceDoes) {
  // Two runs whose trees fall in separate groups, one missing flushes.
  const std::string two_runs =
      WholeRun() +
      R"(8 execve("/bin/quorvel-cli", ["quorvel-cli", "new", "carol"], 0x1 /* 1 var */) = 0
8 openat(-100, "users", 0x90000) = 3
8 mkdirat(3, ".quorvel-staging-fedcba9876543210", 0755) = 0
8 openat(3, ".quorvel-staging-fedcba9876543210", 0xb0000) = 4
8 mkdirat(4, "public", 0755) = 0
8 fsync(4) = 0
8 renameat2(3, ".quorvel-staging-fedcba9876543210", 3, "carol", 0x1) = 0
8 +++ exited with 0 +++
)";
  const std::string small =
      R"(7 execve("/bin/quorvel-cli", ["quorvel-cli", "new", "alice"], 0x1 /* 1 var */) = 0
7 openat(-100, ".", 0x90000) = 10
7 mkdirat(10, "users", 0755) = 0
7 fsync(10) = 0
7 openat(-100, "users", 0x90000) = 3
7 mkdirat(3, "alice", 0755) = 0
7 openat(3, "alice", 0xb0000) = 4
7 mkdirat(4, "meta", 0755) = 0
7 mkdirat(4, "public", 0755) = 0
7 fsync(4) = 0
7 +++ exited with 0 +++
)";
  for (const auto& [text, start] :
       {std::pair{Without(two_runs, "7 fsync(9) = 0"), Users()},
        std::pair{small, pm::StartTree{}}}) {
    const pm::Trace trace = HandMade(text, start);
    ASSERT_EQ(trace.refusal, "");
    for (const Model model : kModels) {
      SCOPED_TRACE(pm::ModelName(model));
      const pm::Outcome brute = BruteForce(trace, model);
      const pm::Outcome checked = pm::Check(trace, model);
      EXPECT_EQ(checked.states, brute.states);
      EXPECT_EQ(checked.breaking, brute.breaking);
      EXPECT_GT(brute.breaking, 0U);
    }
  }
}

TEST(PersistenceChecker, GivesTheVerdictsOfHandMadeTraces) {
  struct Case {
    const char* what;
    std::string trace;
    pm::StartTree start;
    pm::Options options;
    Model model;
    const char* breaks;  // part of the example, or "" for none
  };
  const std::string run = WholeRun();
  const std::string no_users_flush = Without(run, "7 fsync(3) = 0");
  // The same run where users is missing: it makes users and flushes only
  // the folder that holds it.
  std::string first = run;
  const std::string open_users = "7 openat(-100, \"users\", 0x90000) = 3\n";
  first.insert(first.find(open_users),
               "7 openat(-100, \".\", 0x90000) = 10\n"
               "7 mkdirat(10, \"users\", 0755) = 0\n7 fsync(10) = 0\n");
  const Case cases[] = {
      {"a whole run", run, Users(), {}, Model::kWeak, ""},
      {"a whole run, its rename in two",
       run,
       Users(),
       {true},
       Model::kWeak,
       ""},
      {"no flush after the move",
       no_users_flush,
       Users(),
       {},
       Model::kJournal,
       "alice is gone"},
      {"a new users flushed only in what holds it",
       first,
       {},
       {},
       Model::kWeak,
       "the entry users without the folder itself"},
      {"the same, where parents are flushed with a new file",
       first,
       {},
       {},
       Model::kParents,
       "the entry users without the folder itself"},
      {"the same, under a journal", first, {}, {}, Model::kJournal, ""},
      {"no flush of meta",
       Without(run, "7 fsync(5) = 0"),
       Users(),
       {},
       Model::kWeak,
       "alice is partial"},
      {"the same, where parents are flushed with a new file",
       Without(run, "7 fsync(5) = 0"),
       Users(),
       {},
       Model::kParents,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " under " + pm::ModelName(c.model));
    const pm::Trace trace = HandMade(c.trace, c.start, c.options);
    ASSERT_EQ(trace.refusal, "");
    const pm::Outcome outcome = pm::Check(trace, c.model);
    EXPECT_GT(outcome.states, 0U);
    if (std::string(c.breaks).empty()) {
      EXPECT_EQ(outcome.breaking, 0U) << outcome.example;
    } else {
      EXPECT_GT(outcome.breaking, 0U);
      EXPECT_NE(outcome.example.find(c.breaks), std::string::npos)
          << outcome.example;
    }
  }
}

TEST(PersistenceChecker, RefusesWhatItCannotModel) {
  const struct {
    const char* line;
    const char* refusal;
  } cases[] = {
      {R"(7 link("users/a", "users/b") = 0)", "link"},
      {"7 syncfs(3) = 0", "syncfs"},
      {"7 mmap(NULL, 4096, 0x3, 0x1, 3, 0) = 0x7f0000000000", "mmap"},
      {R"(7 renameat2(3, "a", 3, "b", 0x2) = 0)", "flags 2"},
      {"7 io_uring_setup(8, 0x7ffd0000) = 4", "io_uring_setup"},
      {R"(7 unlinkat(3, "a", 0x100) = 0)", "unlinkat flags"},
      {R"(7 write(3, "0.0"..., 5) = 5)", "cut"},
      {"7 ioctl(3, 0x40086602, 0x7ffd0000) = 0", "ioctl"},
      {"7 clone(child_stack=NULL, flags=0x3d0f00) = 8", "shares descriptors"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const pm::Trace trace = HandMade(R"(7 openat(-100, "users", 0x90000) = 3
7 openat(3, "a", 0xc1, 0644) = 4
)" + std::string(c.line) + "\n",
                                     Users());
    EXPECT_NE(trace.refusal.find(c.refusal), std::string::npos)
        << trace.refusal;
  }
}

TEST_F(PersistenceModel, FindsTheFaultOfPublicInARecordedRunWithoutItsFlush) {
  const pm::Trace whole = Record(Workloads()[1]);
  ASSERT_EQ(whole.refusal, "");
  const fs::path trace = tmp_.path() / "beside bob0";
  // The run as it was before it flushed public: the recorded trace, with
  // that one fsync taken out.
  std::istringstream lines(ReadFile(trace));
  std::string edited;
  int removed = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" fsync(") != std::string::npos &&
        line.ends_with("/public>) = 0")) {
      ++removed;
      continue;
    }
    edited += line + "\n";
  }
  ASSERT_EQ(removed, 1);
  const fs::path work = fs::canonical(tmp_.path()) / "beside bob";
  pm::StartTree start;
  for (const auto& [path, entry] : quorvel_test::WithUsers({"bob"})) {
    start[path] = entry;
  }
  const pm::Trace faulty =
      pm::Replay({edited}, work.string(), start, QUORVEL_CLI);
  ASSERT_EQ(faulty.refusal, "");
  for (const Model model : {Model::kWeak, Model::kParents}) {
    const pm::Outcome outcome = pm::Check(faulty, model);
    EXPECT_GT(outcome.breaking, 0U) << pm::ModelName(model);
    EXPECT_EQ(outcome.example, "alice is partial") << pm::ModelName(model);
  }
  EXPECT_EQ(pm::Check(faulty, Model::kJournal).breaking, 0U);
}

}  // namespace
