// SPDX-License-Identifier: Apache-2.0

// A block write log: a FUSE file system that serves one disk image as the
// file "disk", for a loop device to sit on, and that records or replays what
// the file system on that loop device writes. A loop device turns each write
// of the file system above it into a write of its backing file, and each
// flush (and each FUA write, since it has no FUA) into an fsync of it; served
// with direct I/O and no write-back cache, these reach this program one by
// one, in the order the loop device issues them.
//
//   blocklog record IMAGE LOG MOUNTPOINT
//     Serves IMAGE, writing through to it, and appends each write (offset
//     and bytes) and each fsync to LOG. Writing "mark TEXT" to the file
//     "control" appends a mark, so that the log says where each run ended;
//     "end" marks the end of the runs: what follows (the unmount) is logged
//     too, but makes no crash states. "fail N" makes the Nth write to the
//     disk from then on (1 for the next) and every one after it fail with
//     EIO, neither written nor logged, as a disk that died would; a file
//     system then gets EIO for its writes, and its flushes fail.
//   blocklog replay IMAGE LOG SEED RANDOM MOUNTPOINT
//     Serves crash states of IMAGE: the image as it was when LOG began, plus
//     a set of the logged writes, applied in log order. Writing "state N" to
//     "control" serves state N of those that `states` lists, from a fresh
//     start; whatever was written to the disk meanwhile lives in memory and
//     is dropped, so IMAGE is never changed. "state all" serves IMAGE with
//     every logged write, as the recorded image was left.
//   blocklog states LOG SEED RANDOM
//     Lists the crash states, one a line: number, epoch, subset, and the
//     marks whose run's flushes the state holds.
//   blocklog list LOG
//     Prints the log, one record a line.
//   blocklog released DEVICE
//     Exits 0 when no file system holds DEVICE any more, 1 while one does
//     (EBUSY), in any mount namespace. A file system outlives its last
//     unmount while anything still holds it: an overlay over it lets go
//     of its layers only in delayed work, after its own unmount has
//     returned. A mount of the device meanwhile takes that file system
//     again, with its cached state, and a checker reads it half written.
//
// An epoch is the writes between two fsyncs. The states of epoch i hold all
// the writes of the epochs before it, and of epoch i none (listed once, as
// the end of the epoch before), all, each prefix in log order, and up to RANDOM
// further subsets drawn from SEED (all subsets where they are fewer). A mark's
// run has its flushes in a state when the state holds every write up to the
// last fsync before the mark.
//
// The daemon stays in the foreground and serves one request at a time, so
// that the log's order is the order of arrival. Exit status: 0 when it
// ends, 1 on failure, 2 on a wrong command line.

#define FUSE_USE_VERSION 35

#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view kUsage =
    "usage: blocklog record IMAGE LOG MOUNTPOINT\n"
    "       blocklog replay IMAGE LOG SEED RANDOM MOUNTPOINT\n"
    "       blocklog states LOG SEED RANDOM\n"
    "       blocklog list LOG\n"
    "       blocklog released DEVICE\n";
constexpr std::string_view kDiskPath = "/disk";
constexpr std::string_view kControlPath = "/control";

enum ExitStatus {
  kDone = 0,
  kFailed = 1,
  kWrongUsage = 2,
};

// Owns one file descriptor and closes it when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  // The descriptor held before goes to `other`, which closes it.
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }

  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// The log is a sequence of records, each a fixed header and then `length`
// bytes: the data of a write, or the text of a mark.
enum class Kind : std::uint32_t {
  kWrite = 1,
  kFsync = 2,
  kMark = 3,
  kEnd = 4,
};

struct RecordHeader {
  Kind kind;
  std::uint32_t length;
  std::uint64_t offset;
};

struct Record {
  Kind kind;
  std::uint64_t offset;
  std::string_view bytes;
};

// Writes all of `bytes` at `offset`, or at the end of an O_APPEND file;
// returns 0 or the errno value of the call that failed.
int WriteAll(int fd, std::span<const char> bytes, off_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = offset < 0
                          ? ::write(fd, bytes.data(), bytes.size())
                          : ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    if (offset >= 0) offset += n;
  }
  return 0;
}

// Reads all of `bytes` from `offset`; returns 0 or an errno value. A short
// file reads as zeros past its end.
int ReadAll(int fd, std::span<char> bytes, off_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) {
      std::memset(bytes.data(), 0, bytes.size());
      return 0;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += n;
  }
  return 0;
}

// Writes text to standard output or error. What cannot be written there has
// nowhere else to go.
void Say(int fd, std::string_view text) {
  static_cast<void>(WriteAll(fd, text, -1));
}

// Says on standard error what failed and why.
void Complain(std::string_view what, std::string_view why) {
  Say(STDERR_FILENO,
      "blocklog: " + std::string(what) + ": " + std::string(why) + "\n");
}

// Reads the whole log into `text` and splits it into records pointing into
// it; returns false, with a message on stderr, where it cannot.
bool LoadLog(const char* path, std::string& text, std::vector<Record>& log) {
  const Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    Complain(path, std::strerror(errno));
    return false;
  }
  text.resize(static_cast<std::size_t>(st.st_size));
  if (const int error = ReadAll(fd.get(), text, 0); error != 0) {
    Complain(path, std::strerror(error));
    return false;
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    RecordHeader header{};
    if (rest.size() < sizeof header) break;
    std::memcpy(&header, rest.data(), sizeof header);
    rest.remove_prefix(sizeof header);
    if (rest.size() < header.length) break;
    log.push_back({header.kind, header.offset, rest.substr(0, header.length)});
    rest.remove_prefix(header.length);
  }
  if (!rest.empty()) {
    Complain(path, "a record is cut short");
    return false;
  }
  return true;
}

// The writes between two fsyncs, by their index in the log. Every write of
// the runs before the index `next` is in this epoch or an earlier one: it is
// the next epoch's first write, or the end of the runs.
struct Epoch {
  std::vector<std::size_t> writes;
  std::size_t next = 0;
};

// A crash state: every write of the epochs before `epoch`, which all come
// before the log index `first`, and those of `epoch` whose positions in it
// are listed in `chosen`.
using Subset = std::vector<std::size_t>;

struct State {
  std::size_t epoch = 0;
  std::size_t first = 0;
  Subset chosen;
  std::string subset;
  // Every write before this log index is in the state.
  std::size_t whole_before = 0;
};

std::vector<Epoch> SplitEpochs(const std::vector<Record>& log) {
  std::vector<Epoch> epochs;
  Epoch current;
  std::size_t i = 0;
  for (; i < log.size() && log[i].kind != Kind::kEnd; ++i) {
    if (log[i].kind == Kind::kWrite) current.writes.push_back(i);
    if (log[i].kind == Kind::kFsync && !current.writes.empty()) {
      epochs.push_back(std::move(current));
      current = Epoch();
    }
  }
  if (!current.writes.empty()) epochs.push_back(std::move(current));
  for (std::size_t e = 0; e < epochs.size(); ++e) {
    epochs[e].next = e + 1 < epochs.size() ? epochs[e + 1].writes.front() : i;
  }
  return epochs;
}

std::string DescribeSubset(const std::vector<std::size_t>& chosen,
                           std::size_t size) {
  std::string text = "{";
  for (const std::size_t position : chosen) {
    if (text.size() > 1) text += ',';
    text += std::to_string(position);
  }
  return text + "}/" + std::to_string(size);
}

// How many random subsets to draw per epoch, and from which seed.
struct Draw {
  std::uint64_t seed = 0;
  std::size_t count = 0;
};

// Every subset of n writes.
std::vector<Subset> AllSubsets(std::size_t n) {
  std::vector<Subset> subsets;
  for (std::size_t bits = 0; bits < (std::size_t{1} << n); ++bits) {
    Subset chosen;
    for (std::size_t i = 0; i < n; ++i) {
      if ((bits >> i & 1U) != 0) chosen.push_back(i);
    }
    subsets.push_back(std::move(chosen));
  }
  return subsets;
}

// Each prefix of n writes, none and all among them, and then the draw's
// random subsets that are none of those, each once. The generator is seeded
// with the seed and the epoch's number, so that an epoch's states do not
// depend on the others; each write is in with even odds, taken from the
// generator's bits, whose sequence the C++ standard fixes.
std::vector<Subset> PrefixesAndRandom(std::size_t n, const Draw& draw,
                                      std::size_t epoch) {
  std::vector<Subset> subsets;
  for (std::size_t k = 0; k <= n; ++k) {
    Subset chosen(k);
    std::iota(chosen.begin(), chosen.end(), std::size_t{0});
    subsets.push_back(std::move(chosen));
  }
  std::seed_seq seq{static_cast<std::uint32_t>(draw.seed),
                    static_cast<std::uint32_t>(draw.seed >> 32U),
                    static_cast<std::uint32_t>(epoch)};
  std::mt19937_64 generator(seq);
  std::set<Subset> drawn;
  for (std::size_t r = 0; r < draw.count; ++r) {
    Subset chosen;
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (i % 64 == 0) bits = generator();
      if ((bits >> (i % 64) & 1U) != 0) chosen.push_back(i);
    }
    bool prefix = true;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      prefix = prefix && chosen[i] == i;
    }
    if (!prefix && drawn.insert(chosen).second) {
      subsets.push_back(std::move(chosen));
    }
  }
  return subsets;
}

// Lists the states of every epoch: all subsets of its writes where they are
// no more than the prefixes and the draw, or else those.
std::vector<State> ListStates(const std::vector<Epoch>& epochs,
                              const Draw& draw) {
  std::vector<State> states;
  for (std::size_t e = 0; e < epochs.size(); ++e) {
    const std::size_t n = epochs[e].writes.size();
    const bool exhaustive =
        n < 20 && (std::size_t{1} << n) <= n + 1 + draw.count;
    for (auto& chosen :
         exhaustive ? AllSubsets(n) : PrefixesAndRandom(n, draw, e)) {
      // None of an epoch is all of the one before.
      if (chosen.empty() && e > 0) continue;
      State state;
      state.epoch = e;
      state.first = epochs[e].writes.front();
      state.subset = chosen.empty()       ? std::string("none")
                     : chosen.size() == n ? std::string("all")
                                          : DescribeSubset(chosen, n);
      state.whole_before = chosen.size() == n ? epochs[e].next : state.first;
      state.chosen = std::move(chosen);
      states.push_back(std::move(state));
    }
  }
  // With no writes at all, the image as it was is the one state, and it
  // holds them all.
  if (states.empty()) {
    State state;
    state.subset = "none";
    state.whole_before = std::numeric_limits<std::size_t>::max();
    states.push_back(std::move(state));
  }
  return states;
}

// The marks whose run has its flushes in the state: every write before the
// last fsync ahead of the mark is in it.
std::string CoveredMarks(const std::vector<Record>& log, const State& state) {
  std::string marks;
  std::size_t last_fsync = 0;
  for (std::size_t i = 0; i < log.size() && log[i].kind != Kind::kEnd; ++i) {
    if (log[i].kind == Kind::kFsync) last_fsync = i;
    if (log[i].kind == Kind::kMark && last_fsync <= state.whole_before) {
      if (!marks.empty()) marks += ',';
      marks += log[i].bytes;
    }
  }
  return marks.empty() ? "-" : marks;
}

// A disk image seen through pages of its own in memory: the writes of a
// crash state and whatever was written since. Pages not in memory read from
// the image file, which is never written.
class LayeredImage {
 public:
  static constexpr std::size_t kPage = 4096;

  explicit LayeredImage(int base) : base_(base) {}

  // Drops every page in memory.
  void Reset() { pages_.clear(); }

  [[nodiscard]] int Read(std::span<char> out, std::uint64_t offset) const {
    while (!out.empty()) {
      const std::uint64_t index = offset / kPage;
      const std::size_t skip = offset % kPage;
      std::size_t n = std::min(out.size(), kPage - skip);
      if (const auto found = pages_.find(index); found != pages_.end()) {
        std::memcpy(out.data(), found->second->data() + skip, n);
      } else {
        // Whole runs of pages that are not in memory take one read.
        while (n < out.size() && !pages_.contains(index + (skip + n) / kPage)) {
          n = std::min(out.size(), n + kPage);
        }
        const int error =
            ReadAll(base_, out.first(n), static_cast<off_t>(offset));
        if (error != 0) return error;
      }
      out = out.subspan(n);
      offset += n;
    }
    return 0;
  }

  [[nodiscard]] int Write(std::string_view bytes, std::uint64_t offset) {
    while (!bytes.empty()) {
      const std::uint64_t index = offset / kPage;
      const std::size_t skip = offset % kPage;
      const std::size_t n = std::min(bytes.size(), kPage - skip);
      auto& page = pages_[index];
      if (page == nullptr) {
        page = std::make_unique<Page>();
        const int error =
            ReadAll(base_, *page, static_cast<off_t>(index * kPage));
        if (error != 0) return error;
      }
      std::memcpy(page->data() + skip, bytes.data(), n);
      bytes.remove_prefix(n);
      offset += n;
    }
    return 0;
  }

 private:
  using Page = std::array<char, kPage>;
  int base_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Page>> pages_;
};

// What the daemon serves, shared by its callbacks.
struct Daemon {
  Fd image;
  off_t size = 0;
  // Recording.
  Fd log_out;
  bool recording = false;
  // Replaying.
  std::string log_text;
  std::vector<Record> log;
  std::vector<Epoch> epochs;
  std::vector<State> states;
  std::optional<LayeredImage> layers;
  // The first error of the log's writing, which stops the recording.
  int log_error = 0;
  // Writes to go until the disk fails, counting the one that fails; 0 while
  // none is to.
  std::uint64_t writes_before_failure = 0;
  bool failed = false;
};

Daemon& TheDaemon() {
  return *static_cast<Daemon*>(fuse_get_context()->private_data);
}

int Append(Daemon& d, Kind kind, std::uint64_t offset, std::string_view bytes) {
  if (!d.recording) return 0;
  const RecordHeader header{kind, static_cast<std::uint32_t>(bytes.size()),
                            offset};
  std::string record(sizeof header, '\0');
  std::memcpy(record.data(), &header, sizeof header);
  record += bytes;
  if (const int error = WriteAll(d.log_out.get(), record, -1); error != 0) {
    d.log_error = error;
    d.recording = false;
    Complain("the log", std::strerror(error));
    return error;
  }
  return 0;
}

bool ParseNumber(std::string_view text, std::uint64_t& number) {
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), number);
  return ec == std::errc() && end == text.data() + text.size();
}

// Applies the log's writes with an index below `end` in log order.
int ApplyWritesBefore(Daemon& d, std::size_t end) {
  for (std::size_t i = 0; i < end; ++i) {
    const Record& r = d.log[i];
    if (r.kind != Kind::kWrite) continue;
    if (const int error = d.layers->Write(r.bytes, r.offset); error != 0) {
      return error;
    }
  }
  return 0;
}

// Serves the state of that number, or with "all" every logged write.
int SelectState(Daemon& d, std::string_view which) {
  d.layers->Reset();
  if (which == "all") return ApplyWritesBefore(d, d.log.size());
  std::uint64_t n = 0;
  if (!ParseNumber(which, n) || n >= d.states.size()) return EINVAL;
  const State& state = d.states[n];
  if (const int error = ApplyWritesBefore(d, state.first); error != 0) {
    return error;
  }
  for (const std::size_t position : state.chosen) {
    const Record& r = d.log[d.epochs[state.epoch].writes[position]];
    if (const int error = d.layers->Write(r.bytes, r.offset); error != 0) {
      return error;
    }
  }
  return 0;
}

// Carries out one line written to the control file.
int Control(Daemon& d, std::string_view line) {
  constexpr std::string_view kMark = "mark ";
  constexpr std::string_view kState = "state ";
  if (d.layers.has_value()) {
    if (!line.starts_with(kState)) return EINVAL;
    return SelectState(d, line.substr(kState.size()));
  }
  if (line == "end") return Append(d, Kind::kEnd, 0, {});
  constexpr std::string_view kFail = "fail ";
  if (line.starts_with(kFail)) {
    std::uint64_t n = 0;
    if (!ParseNumber(line.substr(kFail.size()), n) || n == 0) return EINVAL;
    d.writes_before_failure = n;
    return 0;
  }
  if (!line.starts_with(kMark)) return EINVAL;
  return Append(d, Kind::kMark, 0, line.substr(kMark.size()));
}

void* Init(fuse_conn_info* conn, fuse_config* config) {
  // Every write must reach the image, and the log, as it comes.
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  config->direct_io = 1;
  config->kernel_cache = 0;
  config->use_ino = 0;
  return fuse_get_context()->private_data;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info* /*fi*/) {
  const Daemon& d = TheDaemon();
  *st = {};
  const std::string_view name = path;
  if (name == "/") {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
  } else if (name == kDiskPath) {
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = d.size;
    st->st_blocks = d.size / 512;
  } else if (name == kControlPath) {
    st->st_mode = S_IFREG | 0200;
    st->st_nlink = 1;
  } else {
    return -ENOENT;
  }
  return 0;
}

int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill,
            off_t /*offset*/, fuse_file_info* /*fi*/,
            fuse_readdir_flags /*flags*/) {
  if (std::string_view(path) != "/") return -ENOTDIR;
  for (const char* name : {".", "..", "disk", "control"}) {
    fill(buffer, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  }
  return 0;
}

int Open(const char* path, fuse_file_info* fi) {
  const std::string_view name = path;
  if (name != kDiskPath && name != kControlPath) return -ENOENT;
  fi->direct_io = 1;
  fi->keep_cache = 0;
  return 0;
}

int Read(const char* path, char* buffer, std::size_t size, off_t offset,
         fuse_file_info* /*fi*/) {
  const Daemon& d = TheDaemon();
  if (std::string_view(path) != kDiskPath || offset >= d.size) return 0;
  const auto n = static_cast<std::size_t>(
      std::min<off_t>(static_cast<off_t>(size), d.size - offset));
  const std::span<char> out(buffer, n);
  const int error =
      d.layers.has_value()
          ? d.layers->Read(out, static_cast<std::uint64_t>(offset))
          : ReadAll(d.image.get(), out, offset);
  return error != 0 ? -error : static_cast<int>(n);
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): FUSE's interface.
int Write(const char* path, const char* buffer, std::size_t size, off_t offset,
          fuse_file_info* /*fi*/) {
  Daemon& d = TheDaemon();
  const std::string_view bytes(buffer, size);
  if (std::string_view(path) == kControlPath) {
    std::string_view line = bytes;
    while (line.ends_with('\n')) line.remove_suffix(1);
    const int error = Control(d, line);
    return error != 0 ? -error : static_cast<int>(size);
  }
  if (std::string_view(path) != kDiskPath) return -ENOENT;
  if (offset < 0 || offset + static_cast<off_t>(size) > d.size) return -ENOSPC;
  if (d.writes_before_failure > 0 && --d.writes_before_failure == 0) {
    d.failed = true;
  }
  if (d.failed) return -EIO;
  int error = 0;
  if (d.layers.has_value()) {
    error = d.layers->Write(bytes, static_cast<std::uint64_t>(offset));
  } else {
    error = WriteAll(d.image.get(), bytes, offset);
    // The image has taken it, so the log must too, or the recording ends.
    if (error == 0) error = Append(d, Kind::kWrite, offset, bytes);
  }
  return error != 0 ? -error : static_cast<int>(size);
}

// A flush of the loop device. The image is not flushed itself: no power is
// cut under it, and its writes are in the log.
int Fsync(const char* path, int /*datasync*/, fuse_file_info* /*fi*/) {
  Daemon& d = TheDaemon();
  if (std::string_view(path) != kDiskPath) return 0;
  return -Append(d, Kind::kFsync, 0, {});
}

int Serve(Daemon& d, const char* program, const char* mountpoint) {
  fuse_operations ops{};
  ops.init = Init;
  ops.getattr = GetAttr;
  ops.readdir = ReadDir;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  ops.fsync = Fsync;
  std::array<std::string, 6> args = {
      program,   "-f", "-s", "-o", "fsname=blocklog,subtype=blocklog",
      mountpoint};
  std::array<char*, args.size() + 1> argv{};
  for (std::size_t i = 0; i < args.size(); ++i) argv[i] = args[i].data();
  const int status =
      fuse_main(static_cast<int>(args.size()), argv.data(), &ops, &d);
  if (status != 0) return kFailed;
  return d.log_error != 0 ? kFailed : kDone;
}

bool OpenImage(Daemon& d, const char* path, int flags) {
  d.image = Fd(::open(path, flags | O_CLOEXEC));
  struct stat st {};
  if (d.image.get() < 0 || ::fstat(d.image.get(), &st) != 0) {
    Complain(path, std::strerror(errno));
    return false;
  }
  d.size = st.st_size;
  return true;
}

int RecordMode(const char* program, std::span<char*> args) {
  Daemon d;
  if (!OpenImage(d, args[0], O_RDWR)) return kFailed;
  d.log_out = Fd(::open(
      args[1], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
  if (d.log_out.get() < 0) {
    Complain(args[1], std::strerror(errno));
    return kFailed;
  }
  d.recording = true;
  return Serve(d, program, args[2]);
}

bool LoadStates(Daemon& d, std::span<char*> args) {
  std::uint64_t seed = 0;
  std::uint64_t random = 0;
  if (!ParseNumber(args[1], seed) || !ParseNumber(args[2], random)) {
    Say(STDERR_FILENO, kUsage);
    return false;
  }
  if (!LoadLog(args[0], d.log_text, d.log)) return false;
  d.epochs = SplitEpochs(d.log);
  d.states = ListStates(d.epochs, {.seed = seed, .count = random});
  return true;
}

int ReplayMode(const char* program, std::span<char*> args) {
  Daemon d;
  if (!OpenImage(d, args[0], O_RDONLY)) return kFailed;
  if (!LoadStates(d, args.subspan(1, 3))) return kFailed;
  d.layers.emplace(d.image.get());
  return Serve(d, program, args[4]);
}

int States(std::span<char*> args) {
  Daemon d;
  if (!LoadStates(d, args)) return kFailed;
  std::string out;
  for (std::size_t n = 0; n < d.states.size(); ++n) {
    const State& s = d.states[n];
    out += std::to_string(n) + ' ' + std::to_string(s.epoch) + ' ' + s.subset +
           ' ' + CoveredMarks(d.log, s) + '\n';
  }
  Say(STDOUT_FILENO, out);
  return kDone;
}

int List(const char* path) {
  std::string text;
  std::vector<Record> log;
  if (!LoadLog(path, text, log)) return kFailed;
  std::string out;
  for (const Record& r : log) {
    switch (r.kind) {
      case Kind::kWrite:
        out += "write " + std::to_string(r.offset) + ' ' +
               std::to_string(r.bytes.size()) + '\n';
        break;
      case Kind::kFsync:
        out += "fsync\n";
        break;
      case Kind::kMark:
        out += "mark " + std::string(r.bytes) + '\n';
        break;
      case Kind::kEnd:
        out += "end\n";
        break;
    }
  }
  Say(STDOUT_FILENO, out);
  return kDone;
}

// An exclusive open of a block device fails with EBUSY while a file system
// holds it.
int Released(const char* device) {
  const int fd = ::open(device, O_RDONLY | O_EXCL | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == EBUSY) return kFailed;
    Say(STDERR_FILENO, std::string("blocklog: ") + device + ": " +
                           std::strerror(error) + '\n');
    return kWrongUsage;
  }
  ::close(fd);
  return kDone;
}

}  // namespace

int main(int argc, char** argv) {
  const std::span<char*> args(argv, static_cast<std::size_t>(argc));
  const std::string_view mode = argc > 1 ? args[1] : "";
  const std::span<char*> rest =
      args.subspan(std::min<std::size_t>(2, args.size()));
  if (mode == "record" && rest.size() == 3) return RecordMode(args[0], rest);
  if (mode == "replay" && rest.size() == 5) return ReplayMode(args[0], rest);
  if (mode == "states" && rest.size() == 3) return States(rest);
  if (mode == "list" && rest.size() == 1) return List(rest[0]);
  if (mode == "released" && rest.size() == 1) return Released(rest[0]);
  Say(STDERR_FILENO, kUsage);
  return kWrongUsage;
}
