// A small copy of the tool's file calls, for the crash-state leg
// (tests/crash_states.sh) to show that it finds a missing flush: it writes
// the 1000 frames of IMAGE into the working folder, as the tool does, in
// batches of 500 under temporary names (ramkaNNN.bin.part) renamed to their
// own, with the flushes that MODE gives:
//   batched       per batch: the temporary files written; syncfs + fsync
//                 (on FAT and exFAT the fsync is what has the disk empty its
//                 cache); each frame that a rename replaces held open
//                 read-only across its rename; syncfs + fsync; only then
//                 the held frames closed
//   let-go-early  the same, but the held frames closed after the second
//                 syncfs, before its fsync: the replaced frames' clusters
//                 can be freed on the disk before the new entries are
//   no-fsync      the same as batched, with syncfs alone: nothing has the
//                 disk of FAT or exFAT empty its cache
//   no-flush      no syncfs and no fsync at all
//   1.3.1         release 1.3.1's calls: per batch, syncfs + fsync on FAT
//                 and exFAT (syncfs elsewhere), then the renames; on FAT a
//                 syncfs after each rename, the replaced frame held open
//                 until that syncfs; at the end syncfs (+ fsync on FAT and
//                 exFAT)
//   empty-first   as batched, but each batch's temporary files are first
//                 made empty, with syncfs + fsync, and only then written:
//                 the folder grows in a flushed step of its own, before any
//                 frame's data
// and two that write no whole export, only the calls that leave one state
// of exFAT (their exit states lack the new frames, by design):
//   make-empty    the first batch's 500 temporary files made empty, then
//                 syncfs + fsync: the folder grows, nothing else happens
//   rename-one    frame 0 written to its temporary file, syncfs + fsync,
//                 renamed over ramka000.bin, syncfs + fsync: one rename
//                 over a frame
// The frames' bytes come from tools/sample_image, as a correct export of
// IMAGE gives them. Exit status 0 once every call succeeded; 1 with a line
// on standard error at the first that fails.
//
//   crash_peer MODE IMAGE

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sample_image.h"

namespace {

constexpr int FRAMES = 1000;
constexpr int BATCH = 500;

// From linux/magic.h.
constexpr unsigned long FAT_MAGIC = 0x4d44;
constexpr unsigned long EXFAT_MAGIC = 0x2011BAB0;

enum class peer_mode {
  batched,
  let_go_early,
  no_fsync,
  no_flush,
  release_1_3_1,
  empty_first,
  make_empty,
  rename_one
};

bool fail(const std::string& what) {
  (void)std::fprintf(stderr, "crash_peer: %s: %s\n", what.c_str(), std::strerror(errno));
  return false;
}

// Writes `frame` to a new file at `path`, as the tool makes a temporary
// file: whatever stood there removed rather than followed. With `made`,
// the empty file that make_empty left there is written instead.
bool write_temporary(const std::string& path, const bytes& frame, bool made = false) {
  const int flags =
      made ? O_WRONLY | O_NOFOLLOW | O_CLOEXEC : O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  int fd = open(path.c_str(), flags, 0666);
  if (fd < 0 && errno == EEXIST) {
    (void)unlink(path.c_str());  // the create below tells if this failed
    fd = open(path.c_str(), flags, 0666);
  }
  if (fd < 0) {
    return fail("cannot make " + path);
  }
  std::size_t done = 0;
  while (done < frame.size()) {
    const ssize_t put = write(fd, frame.data() + done, frame.size() - done);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      (void)close(fd);
      return fail("cannot write " + path);
    }
    done += static_cast<std::size_t>(put);
  }
  return close(fd) == 0 || fail("cannot close " + path);
}

// syncfs, and with `disk_cache` fsync, through `path`, opened read-only as
// the tool opens it.
bool sync_through(const std::string& path, bool disk_cache) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return fail("cannot open " + path + " for a flush");
  }
  bool ok = syncfs(fd) == 0 || fail("syncfs");
  if (ok && disk_cache) {
    ok = fsync(fd) == 0 || fail("fsync");
  }
  return close(fd) == 0 && ok;
}

// Makes the temporary files of frames first..first+count-1 empty, as the
// tool's creates would, and closes them.
bool make_empty(int first, int count) {
  for (int n = first; n < first + count; ++n) {
    const std::string path = expected_frame_name(n) + ".part";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      return fail("cannot make " + path);
    }
    if (close(fd) != 0) {
      return fail("cannot close " + path);
    }
  }
  return true;
}

// Opens the frame that a rename over `name` replaces; -1 if there is none.
int hold(const std::string& name) {
  return open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

void let_go(std::vector<int>& held) {
  for (const int fd : held) {
    if (fd >= 0) {
      (void)close(fd);  // opened for reading: nothing to lose
    }
  }
  held.clear();
}

bool rename_frame(int n) {
  const std::string name = expected_frame_name(n);
  return rename((name + ".part").c_str(), name.c_str()) == 0 || fail("cannot rename " + name);
}

// Puts frames first..first+count-1, written under their temporary names, in
// place as `mode` does.
bool put_in_place(peer_mode mode, unsigned long folder, int first, int count) {
  const bool fat = folder == FAT_MAGIC;
  const bool fat_or_exfat = fat || folder == EXFAT_MAGIC;
  const std::string last_part = expected_frame_name(first + count - 1) + ".part";
  const std::string last_name = expected_frame_name(first + count - 1);
  std::vector<int> held;
  switch (mode) {
    case peer_mode::no_flush:
      for (int n = first; n < first + count; ++n) {
        if (!rename_frame(n)) {
          return false;
        }
      }
      return true;
    case peer_mode::release_1_3_1:
      if (!sync_through(last_part, fat_or_exfat)) {
        return false;
      }
      for (int n = first; n < first + count; ++n) {
        const int old = fat ? hold(expected_frame_name(n)) : -1;
        held.push_back(old);
        const bool ok = rename_frame(n) && (!fat || sync_through(expected_frame_name(n), false));
        let_go(held);
        if (!ok) {
          return false;
        }
      }
      return true;
    case peer_mode::make_empty:
      return true;
    case peer_mode::rename_one: {
      if (!sync_through(last_part, true)) {
        return false;
      }
      held.push_back(hold(expected_frame_name(first)));
      const bool ok = rename_frame(first) && sync_through(last_name, true);
      let_go(held);
      return ok;
    }
    case peer_mode::batched:
    case peer_mode::empty_first:
    case peer_mode::let_go_early:
    case peer_mode::no_fsync: {
      const bool fsync_too = mode != peer_mode::no_fsync;
      if (!sync_through(last_part, fsync_too)) {
        return false;
      }
      for (int n = first; n < first + count; ++n) {
        held.push_back(hold(expected_frame_name(n)));
        if (!rename_frame(n)) {
          let_go(held);
          return false;
        }
      }
      bool ok = true;
      if (mode == peer_mode::let_go_early) {
        ok = sync_through(last_name, false);
        let_go(held);
        ok = ok && sync_through(last_name, true);
      } else {
        ok = sync_through(last_name, fsync_too);
      }
      let_go(held);
      return ok;
    }
  }
  return false;
}

// The end of the run: what 1.3.1 flushes after its last batch. The batched
// modes' last batch ends with its own flush.
bool finish(peer_mode mode, unsigned long folder) {
  if (mode != peer_mode::release_1_3_1) {
    return true;
  }
  return sync_through(expected_frame_name(FRAMES - 1),
                      folder == FAT_MAGIC || folder == EXFAT_MAGIC);
}

bool parse_mode(const std::string& text, peer_mode& mode) {
  const struct {
    const char* name;
    peer_mode mode;
  } modes[] = {{"batched", peer_mode::batched},       {"let-go-early", peer_mode::let_go_early},
               {"no-fsync", peer_mode::no_fsync},     {"no-flush", peer_mode::no_flush},
               {"1.3.1", peer_mode::release_1_3_1},   {"empty-first", peer_mode::empty_first},
               {"make-empty", peer_mode::make_empty}, {"rename-one", peer_mode::rename_one}};
  for (const auto& m : modes) {
    if (text == m.name) {
      mode = m.mode;
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  peer_mode mode{};
  if (argc != 3 || !parse_mode(argv[1], mode)) {
    (void)std::fputs(
        "usage: crash_peer batched|let-go-early|no-fsync|no-flush|1.3.1|empty-first|make-empty|"
        "rename-one IMAGE\n",
        stderr);
    return 2;
  }
  bytes image;
  if (!read_file(argv[2], image)) {
    (void)fail(std::string("cannot read ") + argv[2]);
    return 1;
  }
  struct statfs status {};
  if (statfs(".", &status) != 0) {
    (void)fail("cannot tell the working folder's file system");
    return 1;
  }
  const auto folder = static_cast<unsigned long>(status.f_type);
  if (mode == peer_mode::make_empty) {
    return make_empty(0, BATCH) && sync_through(expected_frame_name(BATCH - 1) + ".part", true) ? 0
                                                                                                : 1;
  }
  // rename-one: one frame, one batch.
  const int frames = mode == peer_mode::rename_one ? 1 : FRAMES;
  const int batch = mode == peer_mode::rename_one ? 1 : BATCH;
  for (int first = 0; first < frames; first += batch) {
    const bool made = mode == peer_mode::empty_first;
    if (made && !(make_empty(first, batch) &&
                  sync_through(expected_frame_name(first + batch - 1) + ".part", true))) {
      return 1;
    }
    for (int n = first; n < first + batch; ++n) {
      const bytes frame = expected_frame(image, n);
      if (frame.empty()) {
        errno = EINVAL;
        (void)fail(std::string(argv[2]) + " is too short");
        return 1;
      }
      if (!write_temporary(expected_frame_name(n) + ".part", frame, made)) {
        return 1;
      }
    }
    if (!put_in_place(mode, folder, first, batch)) {
      return 1;
    }
  }
  return finish(mode, folder) ? 0 : 1;
}
