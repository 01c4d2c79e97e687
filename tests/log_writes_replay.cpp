// Rebuilds the states that a disk with a write-back cache may be left in
// after a crash, from a log of the writes and flushes that reached it.
//
//   log_writes_replay list LOG
//   log_writes_replay plan LOG [OPTION...] (--count N | --all)
//   log_writes_replay make LOG BASE DIR [OPTION...] STATE...
//
// LOG is in dm-log-writes' format, which QEMU's blklogwrites driver also
// writes (all fields little-endian; a "sector" is the log's sector size):
//
//   sector 0        the super block:
//                     offset  size  field
//                          0     8  magic, 0x6a736677736872
//                          8     8  version, 1
//                         16     8  number of entries
//                         24     4  sector size in bytes
//   from sector 1   the entries, one after another; each is a sector that
//                   begins with a header, then the data of its write:
//                     offset  size  field
//                          0     8  first sector written
//                          8     8  number of sectors written
//                         16     8  flags: 1 flush, 2 FUA, 4 discard,
//                                   8 mark, 16 metadata
//                         24     8  data length (marks and metadata only)
//                   A write's data (number of sectors) follows its header;
//                   a discard has none; a mark's name follows the header in
//                   the same sector; metadata's data (data length, rounded
//                   up to sectors) follows the header.
//
// A flush entry says that every write logged before it was on the disk when
// the flush ended. The writes logged between two flushes (an epoch) were in
// the disk's cache, which may have kept any of them and lost the others. So
// the states are, for the epoch after flush k (flush 0 is where the replay
// starts):
//   fK      every write before the epoch, none of it;
//   fKpM    and the epoch's first M writes, in the order they came;
//   fKrJ    and the J-th random subset of it: each write kept with even
//           odds, from the seed, K and J alone, so that a state can be
//           rebuilt by its name.
// A write made with FUA is on the disk once it ends: every subset keeps it.
// A discard is replayed as zeros, what a disk that trims reads back.
//
// QEMU cannot put a mark in its log, so the guest marks it with a write of
// its own to a sector past the file system (--mark-sector S): the write's
// first bytes name the mark, up to a NUL or a line end. A mark is replayed as
// nothing. --from-mark NAME starts the replay after that mark: every write
// before it is then part of the base, as a guest's sync before the mark
// made it. A state "covers" a later mark if it keeps every write before the
// last flush ahead of that mark (a program that had flushed and ended by the
// mark has all it flushed in such a state); plan prints the marks that each
// state covers.
//
// Options:
//   --seed S          the random subsets' seed (default 1)
//   --mark-sector S   writes to sector S are marks
//   --from-mark NAME  the replay starts after the mark NAME
//   --count N         plan: at most N states, sampled with the seed: every
//                     flush state first, then prefixes and subsets half and
//                     half, each drawn evenly from all there are
//   --all             plan: every flush state, every prefix, and
//                     --subsets K random subsets of each epoch (default 16)
//
// list prints one line per entry: its index, what it is, its sector and
// its length. plan prints a line "# ..." that counts the epochs and the
// writes, then one state a line: its name, its epoch's number of writes,
// and the marks it covers ("-" for none). make writes DIR/STATE.img for each
// STATE: BASE (the disk as it was when the log began) with the state's
// writes, its holes kept as holes. Exit status 0, or 1 with a line on
// standard error.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t LOG_MAGIC = 0x6a736677736872ULL;
constexpr std::uint64_t LOG_VERSION = 1;
constexpr int SUPER_BYTES = 28;
constexpr int HEADER_BYTES = 32;

constexpr std::uint64_t FLUSH_FLAG = 1;
constexpr std::uint64_t FUA_FLAG = 2;
constexpr std::uint64_t DISCARD_FLAG = 4;
constexpr std::uint64_t MARK_FLAG = 8;
constexpr std::uint64_t METADATA_FLAG = 16;
constexpr std::uint64_t KNOWN_FLAGS =
    FLUSH_FLAG | FUA_FLAG | DISCARD_FLAG | MARK_FLAG | METADATA_FLAG;

// A mark's name is read from at most this many bytes of its sector.
constexpr std::size_t MARK_NAME_BYTES = 64;

enum class entry_kind { write, discard, flush, mark, metadata };

struct log_entry {
  entry_kind kind;
  std::uint64_t sector;
  std::uint64_t sectors;
  bool fua;
  std::uint64_t data_offset;  // of a write's data in the log
  std::string mark;           // a mark's name
};

struct write_log {
  int fd = -1;
  std::uint32_t sector_size = 0;
  std::vector<log_entry> entries;
};

struct replay_options {
  std::uint64_t seed = 1;
  bool has_mark_sector = false;
  std::uint64_t mark_sector = 0;
  std::string from_mark;
  long count = -1;
  bool all = false;
  long subsets = 16;
};

// The writes of one epoch: indices into write_log::entries.
struct epoch {
  std::vector<std::size_t> writes;
  bool closed = false;  // ended by a flush, not by the log's end
};

// The log from where the replay starts, cut into epochs.
struct replay_plan {
  std::size_t start = 0;                  // the first entry replayed
  std::vector<epoch> epochs;              // epoch k follows flush k
  std::vector<std::string> mark_names;    // the marks after the start, in order
  std::vector<std::size_t> mark_flushes;  // the flushes before each of them
};

[[gnu::format(printf, 1, 2)]] bool say_error(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  (void)std::fputs("log_writes_replay: ", stderr);
  (void)std::vfprintf(stderr, format, args);
  (void)std::fputc('\n', stderr);
  va_end(args);
  return false;
}

std::uint64_t little_endian(const unsigned char* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    value = value << 8 | p[i];
  }
  return value;
}

// Reads exactly `size` bytes at `offset`; false if the file ends first or a
// read fails.
bool read_at(int fd, std::uint64_t offset, void* buffer, std::size_t size) {
  auto* at = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t got = pread(fd, at, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    at += got;
    offset += static_cast<std::uint64_t>(got);
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_at(int fd, std::uint64_t offset, const void* buffer, std::size_t size) {
  const auto* at = static_cast<const unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t put = pwrite(fd, at, size, static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      return false;
    }
    at += put;
    offset += static_cast<std::uint64_t>(put);
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

// A mark's name from the bytes that hold it: up to a NUL or a line end.
std::string mark_name(const unsigned char* bytes, std::size_t size) {
  std::string name;
  for (std::size_t i = 0; i < size && bytes[i] != 0 && bytes[i] != '\n'; ++i) {
    name += static_cast<char>(bytes[i]);
  }
  return name;
}

// Opens LOG and reads its super block and every entry's header; with
// --mark-sector, a write to that sector becomes a mark.
bool read_log(const char* path, const replay_options& options, write_log& log) {
  log.fd = open(path, O_RDONLY | O_CLOEXEC);
  if (log.fd < 0) {
    return say_error("cannot open %s: %s", path, std::strerror(errno));
  }
  unsigned char super[SUPER_BYTES];
  if (!read_at(log.fd, 0, super, sizeof super)) {
    return say_error("%s has no whole super block", path);
  }
  if (little_endian(super, 8) != LOG_MAGIC || little_endian(super + 8, 8) != LOG_VERSION) {
    return say_error("%s is no write log of version 1 (magic or version wrong)", path);
  }
  const std::uint64_t count = little_endian(super + 16, 8);
  const std::uint64_t sector_size = little_endian(super + 24, 4);
  if (sector_size < 512 || sector_size > (1u << 20) || (sector_size & (sector_size - 1)) != 0) {
    return say_error("%s gives a sector size of %" PRIu64 " bytes", path, sector_size);
  }
  log.sector_size = static_cast<std::uint32_t>(sector_size);
  std::vector<unsigned char> sector(sector_size);
  std::uint64_t at = 1;  // in sectors
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!read_at(log.fd, at * sector_size, sector.data(), sector.size())) {
      return say_error("%s ends inside entry %" PRIu64 " of %" PRIu64, path, i, count);
    }
    log_entry entry{};
    entry.sector = little_endian(sector.data(), 8);
    entry.sectors = little_endian(sector.data() + 8, 8);
    const std::uint64_t flags = little_endian(sector.data() + 16, 8);
    const std::uint64_t data_len = little_endian(sector.data() + 24, 8);
    if ((flags & ~KNOWN_FLAGS) != 0) {
      return say_error("entry %" PRIu64 " has unknown flags 0x%" PRIx64, i, flags);
    }
    entry.fua = (flags & FUA_FLAG) != 0;
    at += 1;
    entry.data_offset = at * sector_size;
    if ((flags & MARK_FLAG) != 0) {
      entry.kind = entry_kind::mark;
      entry.mark = mark_name(sector.data() + HEADER_BYTES,
                             std::min<std::uint64_t>(data_len, sector_size - HEADER_BYTES));
    } else if ((flags & METADATA_FLAG) != 0) {
      entry.kind = entry_kind::metadata;
      at += (data_len + sector_size - 1) / sector_size;
    } else if ((flags & DISCARD_FLAG) != 0) {
      entry.kind = entry_kind::discard;
    } else if (entry.sectors == 0 && (flags & FLUSH_FLAG) != 0) {
      entry.kind = entry_kind::flush;
    } else {
      // A write with the flush flag (a preflush) is a flush, then the write.
      if ((flags & FLUSH_FLAG) != 0) {
        log.entries.push_back({entry_kind::flush, 0, 0, false, 0, ""});
      }
      entry.kind = entry_kind::write;
      at += entry.sectors;
      if (options.has_mark_sector && entry.sector == options.mark_sector && entry.sectors > 0) {
        unsigned char name[MARK_NAME_BYTES];
        if (!read_at(log.fd, entry.data_offset, name, sizeof name)) {
          return say_error("%s ends inside the mark of entry %" PRIu64, path, i);
        }
        entry.kind = entry_kind::mark;
        entry.mark = mark_name(name, sizeof name);
      }
    }
    log.entries.push_back(entry);
  }
  return true;
}

const char* kind_name(entry_kind kind) {
  switch (kind) {
    case entry_kind::write:
      return "write";
    case entry_kind::discard:
      return "discard";
    case entry_kind::flush:
      return "flush";
    case entry_kind::mark:
      return "mark";
    case entry_kind::metadata:
      return "metadata";
  }
  return "?";
}

// Cuts the log into epochs from the start (after --from-mark's mark).
bool make_plan(const write_log& log, const replay_options& options, replay_plan& plan) {
  plan.start = 0;
  if (!options.from_mark.empty()) {
    bool found = false;
    for (std::size_t i = 0; i < log.entries.size() && !found; ++i) {
      if (log.entries[i].kind == entry_kind::mark && log.entries[i].mark == options.from_mark) {
        plan.start = i + 1;
        found = true;
      }
    }
    if (!found) {
      return say_error("the log has no mark '%s'", options.from_mark.c_str());
    }
  }
  plan.epochs.assign(1, epoch{});
  for (std::size_t i = plan.start; i < log.entries.size(); ++i) {
    const log_entry& entry = log.entries[i];
    switch (entry.kind) {
      case entry_kind::write:
      case entry_kind::discard:
        plan.epochs.back().writes.push_back(i);
        break;
      case entry_kind::flush:
        plan.epochs.back().closed = true;
        plan.epochs.push_back(epoch{});
        break;
      case entry_kind::mark:
        plan.mark_names.push_back(entry.mark);
        plan.mark_flushes.push_back(plan.epochs.size() - 1);
        break;
      case entry_kind::metadata:
        break;
    }
  }
  return true;
}

// splitmix64: the same numbers from the same seed on every host.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

struct random_numbers {
  std::uint64_t state;
  std::uint64_t next() { return mix(state++); }
  // A number below `bound` (> 0), evenly.
  std::uint64_t below(std::uint64_t bound) {
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    std::uint64_t x = next();
    while (x >= limit) {
      x = next();
    }
    return x % bound;
  }
};

// Which writes of epoch k random subset j keeps (by position in the epoch).
std::vector<bool> random_subset(const write_log& log, const epoch& e, std::uint64_t seed,
                                std::uint64_t k, std::uint64_t j) {
  random_numbers numbers{mix(seed ^ mix(k ^ mix(j)))};
  std::vector<bool> kept(e.writes.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    kept[i] = (numbers.next() & 1) != 0 || log.entries[e.writes[i]].fua;
  }
  return kept;
}

struct state_name {
  std::uint64_t flush = 0;   // K
  char kind = 'f';           // 'f' the flush state, 'p' a prefix, 'r' a random subset
  std::uint64_t number = 0;  // M or J
};

std::string format_state(const state_name& s) {
  char name[48];
  if (s.kind == 'f') {
    (void)std::snprintf(name, sizeof name, "f%" PRIu64, s.flush);
  } else {
    (void)std::snprintf(name, sizeof name, "f%" PRIu64 "%c%" PRIu64, s.flush, s.kind, s.number);
  }
  return name;
}

bool parse_number(const char*& at, std::uint64_t& value) {
  if (*at < '0' || *at > '9') {
    return false;
  }
  char* end = nullptr;
  errno = 0;
  value = std::strtoull(at, &end, 10);
  if (errno != 0) {
    return false;
  }
  at = end;
  return true;
}

// Parses "fK", "fKpM" or "fKrJ" and checks it against the plan.
bool parse_state(const char* text, const replay_plan& plan, state_name& s) {
  const char* at = text;
  bool ok = *at++ == 'f' && parse_number(at, s.flush);
  if (ok && (*at == 'p' || *at == 'r')) {
    s.kind = *at++;
    ok = parse_number(at, s.number);
  }
  if (!ok || *at != '\0') {
    return say_error("'%s' names no state (fK, fKpM or fKrJ)", text);
  }
  if (s.flush >= plan.epochs.size()) {
    return say_error("state %s: the replay has flushes 0 to %zu", text, plan.epochs.size() - 1);
  }
  const epoch& e = plan.epochs[s.flush];
  if (s.kind == 'p' &&
      (s.number == 0 || s.number > e.writes.size() || (s.number == e.writes.size() && e.closed))) {
    return say_error("state %s: the epoch after flush %" PRIu64 " has %zu writes", text, s.flush,
                     e.writes.size());
  }
  if (s.kind == 'r' && s.number == 0) {
    return say_error("state %s: random subsets are numbered from 1", text);
  }
  if (s.kind == 'f' && s.flush > 0 && !plan.epochs[s.flush - 1].closed) {
    return say_error("state %s: no such flush", text);
  }
  return true;
}

// The marks that state s covers, as "a,b" or "-".
std::string covered_marks(const replay_plan& plan, const state_name& s) {
  std::string marks;
  for (std::size_t m = 0; m < plan.mark_names.size(); ++m) {
    if (s.flush >= plan.mark_flushes[m]) {
      marks += (marks.empty() ? "" : ",") + plan.mark_names[m];
    }
  }
  return marks.empty() ? "-" : marks;
}

// In the log's order: by flush, then the flush state, the prefixes and
// the subsets, each by number.
void sort_states(std::vector<state_name>& states) {
  std::sort(states.begin(), states.end(), [](const state_name& a, const state_name& b) {
    return a.flush != b.flush ? a.flush < b.flush
           : a.kind != b.kind ? a.kind < b.kind
                              : a.number < b.number;
  });
}

// Every state that --all names, or a sample of --count of them.
std::vector<state_name> choose_states(const replay_plan& plan, const replay_options& options) {
  std::vector<state_name> flushes, prefixes, chosen;
  std::vector<std::uint64_t> subset_epochs;  // one entry per write of each epoch of 2 or more
  for (std::uint64_t k = 0; k < plan.epochs.size(); ++k) {
    const epoch& e = plan.epochs[k];
    flushes.push_back({k, 'f', 0});
    const std::uint64_t last =
        e.closed ? e.writes.size() - (e.writes.empty() ? 0 : 1) : e.writes.size();
    for (std::uint64_t m = 1; m <= last; ++m) {
      prefixes.push_back({k, 'p', m});
    }
    if (e.writes.size() >= 2) {
      subset_epochs.insert(subset_epochs.end(), e.writes.size(), k);
    }
  }
  if (options.all) {
    chosen = flushes;
    chosen.insert(chosen.end(), prefixes.begin(), prefixes.end());
    for (std::uint64_t k = 0; k < plan.epochs.size(); ++k) {
      if (plan.epochs[k].writes.size() >= 2) {
        for (long j = 1; j <= options.subsets; ++j) {
          chosen.push_back({k, 'r', static_cast<std::uint64_t>(j)});
        }
      }
    }
    sort_states(chosen);
    return chosen;
  }
  random_numbers numbers{mix(options.seed)};
  // pick_from: n of `from`, evenly, without repeats, in their order.
  auto pick_from = [&numbers](std::vector<state_name> from, std::size_t n) {
    n = std::min(n, from.size());
    for (std::size_t i = 0; i < n; ++i) {
      std::swap(from[i], from[i + numbers.below(from.size() - i)]);
    }
    from.resize(n);
    return from;
  };
  const auto count = static_cast<std::size_t>(options.count);
  chosen = pick_from(flushes, count);
  const std::size_t left = count - chosen.size();
  std::vector<state_name> some = pick_from(prefixes, subset_epochs.empty() ? left : left / 2);
  chosen.insert(chosen.end(), some.begin(), some.end());
  // The subsets go to the epochs in proportion to their writes.
  std::map<std::uint64_t, std::uint64_t> subsets_of;
  for (std::size_t i = chosen.size(); i < count && !subset_epochs.empty(); ++i) {
    const std::uint64_t k = subset_epochs[numbers.below(subset_epochs.size())];
    chosen.push_back({k, 'r', ++subsets_of[k]});
  }
  sort_states(chosen);
  return chosen;
}

// Copies BASE to `out`, holes as holes, at BASE's size.
bool copy_sparse(int base, int out, std::uint64_t size) {
  if (ftruncate(out, static_cast<off_t>(size)) != 0) {
    return say_error("cannot size a state's image: %s", std::strerror(errno));
  }
  std::vector<unsigned char> buffer(1 << 20);
  off_t at = 0;
  for (;;) {
    const off_t data = lseek(base, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) {
        return true;  // no data past `at`
      }
      return say_error("cannot find the base image's data: %s", std::strerror(errno));
    }
    off_t hole = lseek(base, data, SEEK_HOLE);
    if (hole < 0) {
      return say_error("cannot find the base image's holes: %s", std::strerror(errno));
    }
    for (off_t o = data; o < hole;) {
      const auto n = static_cast<std::size_t>(std::min<off_t>(hole - o, buffer.size()));
      if (!read_at(base, o, buffer.data(), n) || !write_at(out, o, buffer.data(), n)) {
        return say_error("cannot copy the base image: %s", std::strerror(errno));
      }
      o += static_cast<off_t>(n);
    }
    at = hole;
  }
}

// Writes entry `e` of the log onto `out`.
bool replay_entry(const write_log& log, const log_entry& e, int out, std::uint64_t size) {
  const std::uint64_t offset = e.sector * log.sector_size;
  const std::uint64_t bytes = e.sectors * log.sector_size;
  if (offset > size || bytes > size - offset) {
    return say_error("a write to sectors %" PRIu64 "+%" PRIu64 " lies past the base image",
                     e.sector, e.sectors);
  }
  std::vector<unsigned char> data(bytes);  // zeros for a discard
  if (e.kind == entry_kind::write && !read_at(log.fd, e.data_offset, data.data(), bytes)) {
    return say_error("the log ends inside the data of a write to sector %" PRIu64, e.sector);
  }
  return write_at(out, offset, data.data(), bytes) ||
         say_error("cannot write a state's image: %s", std::strerror(errno));
}

// Writes DIR/STATE.img: BASE, every write before epoch K, and the writes of
// epoch K that the state keeps.
bool make_state(const write_log& log, const replay_plan& plan, const replay_options& options,
                int base, std::uint64_t size, const std::string& dir, const char* text) {
  state_name s;
  if (!parse_state(text, plan, s)) {
    return false;
  }
  const std::string path = dir + "/" + text + ".img";
  const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    return say_error("cannot make %s: %s", path.c_str(), std::strerror(errno));
  }
  bool ok = copy_sparse(base, out, size);
  // Every write before the replay's start, then the epochs before K.
  for (std::size_t i = 0; ok && i < plan.start; ++i) {
    const log_entry& e = log.entries[i];
    if (e.kind == entry_kind::write || e.kind == entry_kind::discard) {
      ok = replay_entry(log, e, out, size);
    }
  }
  for (std::uint64_t k = 0; ok && k < s.flush; ++k) {
    for (std::size_t i = 0; ok && i < plan.epochs[k].writes.size(); ++i) {
      ok = replay_entry(log, log.entries[plan.epochs[k].writes[i]], out, size);
    }
  }
  const epoch& e = plan.epochs[s.flush];
  std::vector<bool> kept(e.writes.size(), false);
  if (s.kind == 'p') {
    std::fill(kept.begin(), kept.begin() + static_cast<long>(s.number), true);
  } else if (s.kind == 'r') {
    kept = random_subset(log, e, options.seed, s.flush, s.number);
  }
  for (std::size_t i = 0; ok && i < e.writes.size(); ++i) {
    if (kept[i]) {
      ok = replay_entry(log, log.entries[e.writes[i]], out, size);
    }
  }
  if (close(out) != 0 && ok) {
    return say_error("cannot write %s: %s", path.c_str(), std::strerror(errno));
  }
  return ok;
}

bool parse_options(int argc, char** argv, int first, replay_options& options,
                   std::vector<const char*>& rest) {
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    std::uint64_t value = 0;
    const char* at = has_value ? argv[i + 1] : "";
    const bool number = has_value && parse_number(at, value) && *at == '\0';
    if (arg == "--seed" && number) {
      options.seed = value;
    } else if (arg == "--mark-sector" && number) {
      options.has_mark_sector = true;
      options.mark_sector = value;
    } else if (arg == "--from-mark" && has_value) {
      options.from_mark = argv[i + 1];
    } else if (arg == "--count" && number && value > 0) {
      options.count = static_cast<long>(value);
    } else if (arg == "--subsets" && number) {
      options.subsets = static_cast<long>(value);
    } else if (arg == "--all") {
      options.all = true;
      continue;
    } else if (arg.rfind("--", 0) == 0) {
      return say_error("unknown option, or one without its value: %s", arg.c_str());
    } else {
      rest.push_back(argv[i]);
      continue;
    }
    ++i;
  }
  return true;
}

int usage() {
  (void)std::fputs(
      "usage: log_writes_replay list LOG\n"
      "       log_writes_replay plan LOG [--seed S] [--mark-sector S] [--from-mark NAME]\n"
      "                              (--count N | --all [--subsets K])\n"
      "       log_writes_replay make LOG BASE DIR [--seed S] [--mark-sector S]\n"
      "                              [--from-mark NAME] STATE...\n",
      stderr);
  return 2;
}

int list(const write_log& log) {
  for (std::size_t i = 0; i < log.entries.size(); ++i) {
    const log_entry& e = log.entries[i];
    if (std::printf("%zu %s%s %" PRIu64 " %" PRIu64 "%s%s\n", i, kind_name(e.kind),
                    e.fua ? "+fua" : "", e.sector, e.sectors, e.mark.empty() ? "" : " ",
                    e.mark.c_str()) < 0) {
      return 1;
    }
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int plan_states(const write_log& log, const replay_plan& plan, const replay_options& options) {
  if (options.all == (options.count > 0)) {
    say_error("plan takes one of --count N and --all");
    return 2;
  }
  std::size_t writes = 0;
  for (const epoch& e : plan.epochs) {
    writes += e.writes.size();
  }
  (void)log;
  std::printf("# %zu flushes, %zu writes after the start (entry %zu)\n", plan.epochs.size() - 1,
              writes, plan.start);
  for (const state_name& s : choose_states(plan, options)) {
    std::printf("%s %zu %s\n", format_state(s).c_str(), plan.epochs[s.flush].writes.size(),
                covered_marks(plan, s).c_str());
  }
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

int make_states(const write_log& log, const replay_plan& plan, const replay_options& options,
                const std::vector<const char*>& args) {
  if (args.size() < 4) {
    return usage();
  }
  const int base = open(args[1], O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (base < 0 || fstat(base, &status) != 0) {
    say_error("cannot open the base image %s: %s", args[1], std::strerror(errno));
    return 1;
  }
  for (std::size_t i = 3; i < args.size(); ++i) {
    if (!make_state(log, plan, options, base, static_cast<std::uint64_t>(status.st_size), args[2],
                    args[i])) {
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    return usage();
  }
  const std::string command = argv[1];
  replay_options options;
  std::vector<const char*> args;  // LOG, then BASE DIR STATE... for make
  if (!parse_options(argc, argv, 2, options, args)) {
    return 2;
  }
  if (args.empty() || (command != "list" && command != "plan" && command != "make")) {
    return usage();
  }
  write_log log;
  replay_plan plan;
  if (!read_log(args[0], options, log) || !make_plan(log, options, plan)) {
    return 1;
  }
  if (command == "list") {
    return list(log);
  }
  if (command == "plan") {
    return plan_states(log, plan, options);
  }
  return make_states(log, plan, options, args);
}
