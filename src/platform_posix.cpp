#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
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

void interrupt_removes_nothing() {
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
  // O_EXCL follows no link and opens no FIFO: it fails on anything there.
  // Then unlink removes that, a link or a FIFO itself rather than what it
  // leads to, and the create is tried once more. If unlink fails, as on a
  // folder, the second create fails too. Most runs find nothing there, and
  // make one call.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  const os_file file = open(path.c_str(), flags, 0666);
  if (file != NO_FILE || errno != EEXIST) {
    return file;
  }
  (void)unlink(path.c_str());
  return open(path.c_str(), flags, 0666);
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

namespace {

// What the working folder's file system needs beyond one syncfs.
enum class folder_kind {
  journaled,  // ext4, XFS, btrfs and the like: syncfs also flushes the disk's cache
  fat,        // FAT12/16/32: a renamed file's entry is whole only once the file
              // is written back, and syncfs sends the disk no cache flush
  exfat,      // syncfs sends the disk no cache flush
};

folder_kind working_folder = folder_kind::journaled;

// From linux/magic.h, which other C libraries do not all ship.
constexpr unsigned long FAT_MAGIC = 0x4d44;
constexpr unsigned long EXFAT_MAGIC = 0x2011BAB0;

// The folders that stood in the working folder when the run began, if it
// could be listed. A look at every frame's name costs a call a frame, some
// tenth of a frame's time on tmpfs; one listing costs a call or two.
bool folder_listed = false;
std::set<std::string> folders_at_start;

// On FAT, the frame that a rename replaces, held open until the new frame's
// entry is on the disk (see replace_file); -1 if none is held.
int replaced_frame = -1;

// Whether `entry` of the listing `folder` is a folder. Some file systems
// leave the type to a look of its own.
bool is_folder(DIR* folder, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) {
    return entry.d_type == DT_DIR;
  }
  struct stat status {};
  return fstatat(dirfd(folder), entry.d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(status.st_mode);
}

// Lists the folders in the working folder; false if it cannot be read, as
// a drop folder of mode 0300 cannot, or the listing fails.
bool list_folders(std::set<std::string>& folders) {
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
    if (is_folder(folder, *entry)) {
      folders.insert(entry->d_name);
    }
  }
  return closedir(folder) == 0 && listed;
}

// Makes what every program has written on the file system of `file`, a
// file in the working folder, durable: syncfs, and with `empty_disk_cache`
// a fsync of that file too, the one call on FAT and exFAT that has the disk
// empty its cache. It is opened for reading without following a link or
// waiting on a FIFO: only its file system matters. False if it cannot be
// opened or the flush fails. Since Linux 5.8 syncfs reports a write that
// failed on the way to the disk; a new descriptor is told of one that
// nobody has seen yet.
bool sync_through(const std::string& file, bool empty_disk_cache) {
  const int through = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (through < 0) {
    return false;
  }
  bool flushed = syncfs(through) == 0;
  if (flushed && empty_disk_cache) {
    flushed = fsync(through) == 0;
  }
  return close(through) == 0 && flushed;
}

void let_replaced_frame_go() {
  if (replaced_frame >= 0) {
    // Opened only for reading: its close cannot fail in a way that matters.
    (void)close(replaced_frame);
    replaced_frame = -1;
  }
}

}  // namespace

void look_at_working_folder() {
  struct statfs status {};
  // A folder whose file system cannot be told is treated as most are; its
  // own calls will tell if it fails.
  if (statfs(".", &status) == 0) {
    const auto magic = static_cast<unsigned long>(status.f_type);
    working_folder = magic == FAT_MAGIC     ? folder_kind::fat
                     : magic == EXFAT_MAGIC ? folder_kind::exfat
                                            : folder_kind::journaled;
  }
  folder_listed = list_folders(folders_at_start);
}

// A folder made at the name during the run is left to the rename.
bool name_takes_a_file(const std::string& name) {
  if (folder_listed) {
    return folders_at_start.count(name) == 0;
  }
  struct stat status {};
  return lstat(name.c_str(), &status) != 0 || !S_ISDIR(status.st_mode);
}

// On FAT a rename over a frame frees the old frame's clusters as soon as
// nothing holds the old frame, and the freed clusters may reach the disk
// before the entry that names the new frame's: a pulled stick or a power
// cut between the two leaves an entry that names free clusters, which a
// check of the disk then cuts to nothing. Held open, the old frame keeps
// its clusters until flush_put_in_place has written the new entry.
bool replace_file(const std::string& from, const std::string& to) {
  if (working_folder == folder_kind::fat) {
    replaced_frame = open(to.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }
  const bool renamed = rename(from.c_str(), to.c_str()) == 0;
  if (!renamed) {
    let_replaced_frame_go();
  }
  return renamed;
}

// syncfs writes out what every program has written on that file system,
// not only the tool's frames, and it waits for that. fdatasync of each
// file would wait for the disk once a frame: on ext4 and btrfs each one
// commits and flushes the disk's cache, some tens of milliseconds on a USB
// stick. One syncfs for a batch costs about one such flush.
bool flush_written_files(const std::string& written) {
  return sync_through(written, working_folder != folder_kind::journaled);
}

// A syncfs writes the renamed file and with it its entry. The disk's cache
// is left for the batch's end: an entry lost from it leaves the frame
// absent or as it was, never empty. This costs a wait for the disk per
// frame, on FAT alone.
bool flush_put_in_place(const std::string& name) {
  if (working_folder != folder_kind::fat) {
    return true;
  }
  const bool flushed = sync_through(name, false);
  let_replaced_frame_go();  // its clusters go to the disk with the next flush
  return flushed;
}

// The renames are entries of the folder, and on FAT the entries are whole
// only once the renamed files are written too: the same flush as the
// data's writes both, where fsync of the folder writes the folder alone.
bool flush_folder(const std::string& placed) {
  return flush_written_files(placed);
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
