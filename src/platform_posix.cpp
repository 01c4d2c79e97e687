#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>

#include "platform.h"

#ifndef FRAME_EXPORT_DRIVE_ROOT
#error "FRAME_EXPORT_DRIVE_ROOT must name the folder that holds the drive folders"
#endif

std::string host_path(const char* path) {
  const std::string p(path);
  const bool has_drive =
      p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && p[2] == '/';
  if (!has_drive) {
    return p;
  }
  const char drive = static_cast<char>(std::tolower(static_cast<unsigned char>(p[0])));
  return std::string(FRAME_EXPORT_DRIVE_ROOT) + "/" + drive + p.substr(2);
}

void ignore_write_signals() {
  // POSIX ends a process that writes to a pipe without a reader with
  // SIGPIPE, and one that writes past its file size limit with SIGXFSZ.
  // Ignored, the write fails with EPIPE or EFBIG instead: the run passes
  // over a failing console write, and removes a frame file that it could
  // not write whole. Both are valid signals, so this cannot fail.
  (void)std::signal(SIGPIPE, SIG_IGN);
  (void)std::signal(SIGXFSZ, SIG_IGN);
}

void fail_without_dialogs() {}

// glibc already does what a console needs: a terminal's standard output is
// line-buffered, so each line is one write, and standard output to a file
// or a pipe is written in blocks; standard error is unbuffered, and glibc
// formats a line on it whole before the one write.
void set_up_console() {}

void print_line_v(std::FILE* stream, const char* format, std::va_list args) {
  (void)std::vfprintf(stream, format, args);
}

namespace {

// SIGQUIT (Ctrl+\) too, as make treats it: a core dump of the tool is
// still written.
const int INTERRUPT_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The temporary frame files that an interrupt removes: the first
// removal_count of removal_names. The handler runs on the one thread of
// the run, between any two of its steps; a name is written only while it
// lies past removal_count.
char removal_names[MOST_REMOVED_ON_INTERRUPT][32];
volatile std::sig_atomic_t removal_count = 0;

// Ends the process by `sig` with its default action, as if it had not been
// caught, so that a shell sees 128 + sig and a loop around the tool stops.
// Called in the handler, where the signal stays blocked until the handler
// returns, and is taken then. Only async-signal-safe calls.
void die_of(int sig) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  (void)sigemptyset(&default_action.sa_mask);
  (void)sigaction(sig, &default_action, nullptr);
  (void)raise(sig);
}

extern "C" void on_interrupt(int sig) {
  // The frame files are always whole: the ones being made are still under
  // their temporary names, which go, as make removes a target it was
  // making. Where one has just been renamed, or not yet made, unlink finds
  // nothing.
  for (std::sig_atomic_t i = 0; i < removal_count; ++i) {
    (void)unlink(removal_names[i]);
  }
  die_of(sig);
}

}  // namespace

void guard_interrupts() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  (void)sigemptyset(&action.sa_mask);
  for (const int sig : INTERRUPT_SIGNALS) {
    // One handler at a time: a second signal, as `timeout` sends to the
    // tool and then to its process group, waits until the first has ended
    // the process.
    (void)sigaddset(&action.sa_mask, sig);
  }
  for (const int sig : INTERRUPT_SIGNALS) {
    struct sigaction old {};
    // These are valid signals, so sigaction cannot fail; one that the tool
    // was started with ignored, as by nohup, stays ignored.
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
      (void)sigaction(sig, &action, nullptr);
    }
  }
}

void interrupt_removes(const std::string& name) {
  const std::sig_atomic_t count = removal_count;
  if (count == MOST_REMOVED_ON_INTERRUPT) {
    return;
  }
  // Temporary names are 17 characters; a longer one would be cut,
  // and an interrupt would then leave that file behind.
  const std::size_t size = std::min(name.size(), sizeof removal_names[0] - 1);
  std::memcpy(removal_names[count], name.data(), size);
  removal_names[count][size] = '\0';
  // The name is whole before the handler may use it, and it is counted
  // before the file is made: no reordering past the calls around them.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  removal_count = count + 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

namespace {

// What the working folder's file system needs beyond one syncfs for the
// data and one for the names (Linux 6.1's fs/fat and fs/exfat):
// - syncfs (fs/sync.c, sync_filesystem) writes every dirty inode and then
//   the block device's buffers, and waits for them, but FAT has no sync_fs
//   of its own to send the disk a cache flush: a disk with a write-back
//   cache may still hold the writes, and persist them in any order. exFAT's
//   (exfat_sync_fs) sends one only where it marks a dirty volume clean
//   (exfat_set_vol_flags). Their fsync (fat_file_fsync, exfat_file_fsync)
//   ends with blkdev_issue_flush, which empties that cache every time.
// - A rename over a frame (vfat_rename, __exfat_rename) only drops the old
//   frame's link; its clusters are freed when its inode is evicted
//   (fat_evict_inode, exfat_evict_inode), and the freed clusters (FAT,
//   bitmap) may reach the disk before the entry that names the new frame's
//   data (written by __fat_write_inode when the renamed inode is written
//   back). The old entry would then name free clusters, which a repair
//   (fsck.fat, fsck.exfat) cuts off, and a later write may take. An open
//   file keeps its inode from eviction, so the old frame is held open until
//   a flush has made the new entry durable.
// - A rename to a name that was free (vfat_add_entry) writes the new entry
//   with size 0 and no cluster; only the renamed inode's write-back fills
//   them in. The flusher writes the block device's buffers by themselves
//   once they are 30 s old (dirty_expire_centisecs, fs/fs-writeback.c), and
//   they were dirtied before the renamed inode: so a FAT batch whose renames
//   run long is flushed early (see RENAMES_BEFORE_FLUSH_NS).
// - A rename to a name that was free puts the new entry in the first run
//   of free slots of the folder that is long enough (fat_add_entries), or
//   at its end. The first rename of a batch finds none ahead of the
//   batch's .part files, made since the last flush, and so lands after its
//   own .part. Caught halfway, the new entry on the disk with the data's
//   first cluster and the removal of the .part not, the two name the same
//   clusters, and fsck.fat keeps the one earlier in the folder and cuts
//   the other to 0 bytes: the frame. So an empty file is made before the
//   batch's first .part, which takes slots ahead of all of them, and is
//   removed right before the batch's first rename, which then takes its
//   slots (see make_room). Each later rename takes the slots of a .part
//   renamed before it, which lie ahead of its own.
// A file system that cannot be told gets FAT's care, the most of the three.
enum class folder_kind {
  journaled,  // ext4, XFS, btrfs and the like: syncfs also flushes the disk's cache
  fat,        // FAT12/16/32, or a file system that could not be told
  exfat,
};

folder_kind working_folder = folder_kind::journaled;

// From linux/magic.h, which other C libraries do not all ship.
constexpr unsigned long FAT_MAGIC = 0x4d44;
constexpr unsigned long EXFAT_MAGIC = 0x2011BAB0;
constexpr unsigned long EXT4_MAGIC = 0xEF53;
constexpr unsigned long XFS_MAGIC = 0x58465342;
constexpr unsigned long BTRFS_MAGIC = 0x9123683E;

// Whether the working folder's file system is one whose journal, once
// aborted, fails every change (ext4, XFS, btrfs): see still_takes_changes.
// Others are not asked: what they answer would tell nothing.
bool journal_to_ask = false;

// The empty file that holds, on FAT, the slots where a batch's first
// rename puts its entry. A .part name: what a run cut short leaves is a
// temporary file, and the next run makes and removes it again.
constexpr const char* ROOM_NAME = "ramka.part";
bool room_made = false;

// The longest a FAT batch's renames run before they are flushed: well
// inside the 30 s after which the flusher writes the folder's buffers with
// entries of size 0 in them. A run at full speed renames a batch in
// milliseconds; only a stopped or starved run reaches this.
constexpr std::int64_t RENAMES_BEFORE_FLUSH_NS = 5'000'000'000;

// The folders, and the other names, that stood in the working folder when
// the run began, if it could be listed. A look at every frame's name costs
// a call a frame, some tenth of a frame's time on tmpfs; one listing costs
// a call or two.
bool folder_listed = false;
std::set<std::string> folders_at_start;
std::set<std::string> others_at_start;

// A second descriptor of the run's first file, which every flush goes
// through: it reaches the file system whatever the modes of the folder and
// of the frames, and syncfs reports through it each write that has failed
// on that file system since it was opened (errseq, sb->s_wb_err), that is
// since the run began, even if another program has seen the failure first.
// -1 until the first file is made.
int flush_through = -1;

// On FAT and exFAT, the frames that this batch's renames replaced, held open
// until flush_put_in_place (see replace_file), and when the batch's first
// rename came (CLOCK_MONOTONIC, ns; 0 if none yet).
int held_frames[FRAMES_PER_FLUSH];
int held_count = 0;
std::int64_t renames_began = 0;
// Whether a flush made early for the renames failed: the batch's own
// flush_put_in_place then reports it.
bool early_flush_failed = false;
// Whether anything that the end's flush must make durable has happened
// since the last flush: a rename, or held frames let go, whose clusters
// are then freed.
bool changed_since_flush = true;

std::int64_t now_ns() {
  timespec now{};
  // CLOCK_MONOTONIC always exists on Linux, so this cannot fail.
  (void)clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Whether `entry` of the listing `folder` is a folder. Some file systems
// leave the type to a look of its own (DT_UNKNOWN): a look that fails says
// no, and the rename tells later.
bool is_folder(DIR* folder, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) {
    return entry.d_type == DT_DIR;
  }
  struct stat status {};
  return fstatat(dirfd(folder), entry.d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(status.st_mode);
}

// Lists the working folder: its folders, and its other names; false if it
// cannot be read, as a drop folder of mode 0300 cannot, or the listing
// fails.
bool list_folder(std::set<std::string>& folders, std::set<std::string>& others) {
  DIR* const folder = opendir(".");
  if (folder == nullptr) {
    return false;
  }
  bool listed = true;
  for (;;) {
    errno = 0;
    const dirent* const entry = readdir(folder);
    if (entry == nullptr) {
      listed = errno == 0;
      break;
    }
    (is_folder(folder, *entry) ? folders : others).insert(entry->d_name);
  }
  return closedir(folder) == 0 && listed;
}

// Keeps a second descriptor of `file`, the run's first, for the flushes.
bool hold_for_flushes(int file) {
  if (flush_through < 0) {
    flush_through = fcntl(file, F_DUPFD_CLOEXEC, 0);
  }
  return flush_through >= 0;
}

// Makes what every program has written on the working folder's file system
// durable: syncfs, and on FAT and exFAT an fsync of the same file, after
// the syncfs so that it finds the file written and sends only the cache
// flush. Since Linux 5.8 syncfs also reports a write that failed on the
// way to the disk, and fsync a cache flush that failed. False if either
// fails, or if no file has been made to flush through.
bool sync_all() {
  if (flush_through < 0) {
    return false;
  }
  changed_since_flush = false;
  const bool synced = syncfs(flush_through) == 0;
  return synced && (working_folder == folder_kind::journaled || fsync(flush_through) == 0);
}

// Whether the working folder's file system still takes changes, asked once
// the end's flush has returned, on ext4, XFS and btrfs (journal_to_ask).
// Another program's sync, or the journal's own timer, may commit the last
// batch's renames before the tool's syncfs; a write of that commit that
// fails aborts the journal, and the syncfs then finds nothing to wait for
// and returns 0, with the renames lost. Every change fails from then on
// (EROFS; EIO on XFS): setting the first file's flags to what they are is
// the smallest, and changes only its ctime. Where the file system keeps no
// such flags (ENOTTY, EOPNOTSUPP), there is nothing to ask.
bool still_takes_changes() {
  int flags = 0;
  if (ioctl(flush_through, FS_IOC_GETFLAGS, &flags) != 0) {
    return true;
  }
  return ioctl(flush_through, FS_IOC_SETFLAGS, &flags) == 0 || (errno != EROFS && errno != EIO);
}

// Lets the held frames go: their clusters are freed, and may reach the disk
// at any time after; the entries that name the new frames already have.
void let_held_frames_go() {
  if (held_count > 0) {
    changed_since_flush = true;
  }
  for (int i = 0; i < held_count; ++i) {
    // Opened only as a path: its close cannot fail in a way that matters.
    (void)close(held_frames[i]);
  }
  held_count = 0;
  renames_began = 0;
}

// Makes the renames so far durable before the next one, and lets the frames
// that they replaced go.
void flush_renames_early() {
  if (!sync_all()) {
    early_flush_failed = true;
  }
  let_held_frames_go();
}

// Opens the frame at `name`, if there is one, as `held` (-1 if none, or if
// the listing at the start found nothing there: a file that another
// program has put there since is no earlier frame, and is not held),
// before a rename replaces it. O_PATH needs no access to the file itself,
// and opens neither a FIFO nor through a link. False if it cannot be opened
// even once the renames so far are flushed and their frames let go, as
// when the descriptors have run out.
bool open_replaced_frame(const std::string& name, int& held) {
  const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  const bool full = held_count == FRAMES_PER_FLUSH;
  const bool late = working_folder == folder_kind::fat && renames_began != 0 &&
                    now_ns() - renames_began > RENAMES_BEFORE_FLUSH_NS;
  if (full || late) {
    flush_renames_early();
  }
  if (renames_began == 0) {
    renames_began = now_ns();
  }
  // A name that held nothing as the run began holds no earlier frame: not
  // looked at, since FAT and exFAT read the whole folder to find that a
  // name is missing, a thousand entries once a frame (a fifth of a run on
  // a fast exFAT stick).
  if (folder_listed && others_at_start.count(name) == 0) {
    held = -1;
    return true;
  }
  held = open(name.c_str(), flags);
  if (held < 0 && errno != ENOENT && held_count > 0) {
    flush_renames_early();  // their descriptors come back
    held = open(name.c_str(), flags);
  }
  return held >= 0 || errno == ENOENT;
}

// Removes whatever stands at `path` and creates a new empty file there for
// writing; -1 if that cannot be done. O_EXCL follows no link and opens no
// FIFO: it fails on anything there. Then unlink removes that, a link or a
// FIFO itself rather than what it leads to, and the create is tried once
// more. If unlink fails, as on a folder, the second create fails too. Most
// runs find nothing there, and make one call.
int replace_with_new_file(const char* path) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  int file = open(path, flags, 0666);
  if (file < 0 && errno == EEXIST) {
    (void)unlink(path);
    file = open(path, flags, 0666);
  }
  return file;
}

// On FAT, before a batch's first .part file: makes the empty file whose
// slots the batch's first rename takes. One that a run cut short left is
// made afresh, at the first free slots. If it cannot be made, the batch
// goes on without it: its frames are as whole as Linux reads them, and
// only a repair may cut its first frame.
void make_room() {
  if (working_folder != folder_kind::fat || room_made) {
    return;
  }
  interrupt_removes(ROOM_NAME);
  const int room = replace_with_new_file(ROOM_NAME);
  // Empty and never written: its close has nothing to report.
  room_made = room >= 0 && close(room) == 0;
}

// Removes the file that make_room made, if it is there, so that its slots
// are free for the next entry. One that cannot be removed is left for the
// next run, and the batch goes on as without it.
void give_room_back() {
  if (room_made) {
    (void)unlink(ROOM_NAME);
    room_made = false;
  }
}

}  // namespace

// The batch's temporary files are gone, and so is its room on FAT, if its
// first rename did not come.
void interrupt_removes_nothing() {
  give_room_back();
  std::atomic_signal_fence(std::memory_order_seq_cst);
  removal_count = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

os_file open_for_reading(const std::string& path) {
  return open(path.c_str(), O_RDONLY);
}

bool read_exactly_at(os_file file, std::int64_t offset, void* buffer, std::size_t size) {
  auto* at = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t got = pread(file, at, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return false;  // 0: the file ends first
    }
    at += got;
    offset += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

os_file create_for_writing(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

os_file create_new_file(const std::string& path) {
  make_room();
  const os_file file = replace_with_new_file(path.c_str());
  if (file != NO_FILE && !hold_for_flushes(file)) {
    // Without a file to flush through, nothing of the run could be made
    // durable: this frame fails, as if it could not be made.
    (void)close(file);
    (void)unlink(path.c_str());
    return NO_FILE;
  }
  return file;
}

bool write_all(os_file file, const void* buffer, std::size_t size) {
  const auto* at = static_cast<const char*>(buffer);
  while (size > 0) {
    const ssize_t put = write(file, at, size);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      return false;
    }
    at += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

bool flush_file(os_file /*file*/) {
  return true;
}

void look_at_working_folder() {
  // A file of an earlier run in this process (the tests') is no way to
  // this folder's file system.
  if (flush_through >= 0) {
    (void)close(flush_through);
    flush_through = -1;
  }
  let_held_frames_go();
  early_flush_failed = false;
  changed_since_flush = true;
  struct statfs status {};
  journal_to_ask = false;
  if (statfs(".", &status) != 0) {
    working_folder = folder_kind::fat;
  } else {
    const auto magic = static_cast<unsigned long>(status.f_type);
    journal_to_ask = magic == EXT4_MAGIC || magic == XFS_MAGIC || magic == BTRFS_MAGIC;
    working_folder = magic == FAT_MAGIC     ? folder_kind::fat
                     : magic == EXFAT_MAGIC ? folder_kind::exfat
                                            : folder_kind::journaled;
  }
  folders_at_start.clear();
  others_at_start.clear();
  folder_listed = list_folder(folders_at_start, others_at_start);
}

// A folder made at the name during the run is left to the rename.
bool name_takes_a_file(const std::string& name) {
  if (folder_listed) {
    return folders_at_start.count(name) == 0;
  }
  struct stat status {};
  return lstat(name.c_str(), &status) != 0 || !S_ISDIR(status.st_mode);
}

bool replace_file(const std::string& from, const std::string& to) {
  give_room_back();
  int held = -1;
  if (working_folder != folder_kind::journaled && !open_replaced_frame(to, held)) {
    return false;
  }
  if (rename(from.c_str(), to.c_str()) != 0) {
    if (held >= 0) {
      const int saved = errno;
      (void)close(held);  // nothing was replaced
      errno = saved;
    }
    return false;
  }
  if (held >= 0) {
    held_frames[held_count++] = held;
  }
  changed_since_flush = true;
  return true;
}

// syncfs writes out what every program has written on that file system,
// not only the tool's frames, and it waits for that. fdatasync of each
// file would wait for the disk once a frame: on ext4 and btrfs each one
// commits and flushes the disk's cache, some tens of milliseconds on a USB
// stick. One syncfs for a batch costs about one such flush.
bool flush_written_files() {
  return sync_all();
}

// One flush for the batch's renames, not one each: a syncfs after each
// rename writes three sectors (the two folder sectors and the folder's own
// entry in its parent, for its time), which a USB stick takes a write
// request each. The held frames go only once the cache flush has made the
// new entries durable. On ext4, XFS and btrfs a rename is whole in the
// journal, and the next batch's flush or the end's carries it.
// exFAT's rename copies the size and the first cluster into the new entry
// (exfat_rename_file), so where no frame was replaced, and none is held,
// its renames wait for the next flush, as on ext4.
bool flush_put_in_place() {
  const bool needs_flush = working_folder == folder_kind::fat ||
                           (working_folder == folder_kind::exfat && held_count > 0);
  const bool flushed = (!needs_flush || sync_all()) && !early_flush_failed;
  let_held_frames_go();
  early_flush_failed = false;
  return flushed;
}

// The renames are entries of the folder, and on FAT the entries are whole
// only once the renamed files are written too: the same flush as the
// data's writes both, where fsync of the folder writes the folder alone.
// On FAT and exFAT the last batch's own flush may have left nothing to do:
// no rename since, and no held frame let go whose freed clusters are still
// to be written.
bool flush_folder() {
  const bool needs_flush = working_folder == folder_kind::journaled || changed_since_flush;
  const bool flushed = (!needs_flush || sync_all()) && !early_flush_failed &&
                       (!journal_to_ask || still_takes_changes());
  let_held_frames_go();
  early_flush_failed = false;
  return flushed;
}

bool close_file(os_file file) {
  return close(file) == 0;
}

bool remove_file(const std::string& path) {
  return unlink(path.c_str()) == 0;
}

// A shell shows a run killed by signal N as status 128+N, and an exit
// status of -1 as 255.
const host_usage& usage_of_host() {
  static const host_usage usage = {
      "frame_export",
      {"--help", nullptr},
      {"  255    (-1) the image could not be opened or read, or memory ran out\n",
       "  128+N  killed by signal N: 130 by Ctrl+C (SIGINT), 143 by SIGTERM\n", nullptr},
      "The manual: man frame_export\n",
  };
  return usage;
}
