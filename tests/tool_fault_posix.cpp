// The tool's copies are linked with -Wl,--wrap=close,--wrap=write,
// --wrap=open,--wrap=rename,--wrap=unlink,--wrap=syncfs,--wrap=fsync,
// --wrap=ioctl,--wrap=statfs,--wrap=readdir: the calls of the objects linked in go to the __wrap_
// functions below. Besides passing the calls to the fault, they do what the
// environment says (tool_fault.h: FOLDER_FS_VARIABLE, UNKNOWN_TYPES_VARIABLE,
// CALL_LOG_VARIABLE, FAIL_CALL_VARIABLE, RENAME_PAUSE_VARIABLE).

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "frame_writer.h"
#include "tool_fault.h"

extern "C" int __real_close(int file);
extern "C" ssize_t __real_write(int file, const void* buffer, std::size_t size);
extern "C" int __real_open(const char* path, int flags, ...);
extern "C" int __real_rename(const char* from, const char* to);
extern "C" int __real_unlink(const char* path);
extern "C" int __real_syncfs(int file);
extern "C" int __real_fsync(int file);
extern "C" int __real_ioctl(int file, unsigned long request, ...);
extern "C" int __real_statfs(const char* path, struct statfs* status);
extern "C" struct dirent* __real_readdir(DIR* folder);

namespace {

const char* environment(const char* name) {
  const char* const value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// The path of the file open as `file`, as /proc shows it; empty if none.
std::string path_of_open_file(int file) {
  char path[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(file);
  const ssize_t length = readlink(link.c_str(), path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

// Adds `line` to the call log, if the environment names one. The log is
// opened once and kept; a line is one write, so that it is whole.
void log_call(const std::string& line) {
  static int log = -2;
  if (log == -2) {
    const char* const path = environment(CALL_LOG_VARIABLE);
    log = path == nullptr ? -1 : __real_open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  if (log >= 0) {
    const std::string whole = line + "\n";
    (void)__real_write(log, whole.data(), whole.size());
  }
}

// Whether this call, the count-th of its kind (from 1), is the one that
// FAIL_CALL_VARIABLE ("syncfs 3") fails.
bool fails(const char* call, int count) {
  const char* const fault = environment(FAIL_CALL_VARIABLE);
  return fault != nullptr && std::string(fault) == std::string(call) + " " + std::to_string(count);
}

// Whether a file has been made since the last rename: the flush that comes
// then carries the frames' data; one after a rename, the names.
bool data_waits = false;

// The descriptors opened as paths (O_PATH), as the tool holds a frame that
// a rename replaces, by the name they were opened with.
std::map<int, std::string> held_paths;

}  // namespace

extern "C" int __wrap_close(int file) {
  const auto held = held_paths.find(file);
  if (held != held_paths.end()) {
    log_call("release " + held->second);
    held_paths.erase(held);
  }
  return tool_close(file);
}

// The tool writes a frame, 4096 bytes, at a time; a larger write is passed
// on whole.
extern "C" ssize_t __wrap_write(int file, const void* buffer, std::size_t size) {
  return size <= 65536 ? tool_write(file, buffer, static_cast<unsigned>(size))
                       : __real_write(file, buffer, size);
}

// A file that the open may make is reported before the call, and once it
// exists.
extern "C" int __wrap_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0) {
    std::va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
    tool_creating(path);
  }
  const int file = __real_open(path, flags, mode);
  const int saved = errno;
  if (file >= 0 && (flags & O_CREAT) != 0) {
    log_call(std::string("create ") + path);
    data_waits = true;
    tool_created(path);
  }
  if (file >= 0 && (flags & O_PATH) != 0) {
    log_call(std::string("hold ") + path);
    held_paths[file] = path;
  }
  errno = saved;
  return file;
}

extern "C" int __wrap_rename(const char* from, const char* to) {
  tool_renaming(from);
  const char* const pause = environment(RENAME_PAUSE_VARIABLE);
  if (pause != nullptr && from == temporary_file_name(HELD_FRAME)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(pause)));
  }
  const int renamed = __real_rename(from, to);
  if (renamed == 0) {
    const int saved = errno;
    log_call(std::string("rename ") + from + " " + to);
    data_waits = false;
    errno = saved;
  }
  return renamed;
}

extern "C" int __wrap_unlink(const char* path) {
  const int removed = __real_unlink(path);
  if (removed == 0) {
    const int saved = errno;
    log_call(std::string("remove ") + path);
    errno = saved;
  }
  return removed;
}

// The folder's file system as FOLDER_FS_VARIABLE says: "fat", "exfat" or
// "ext4" by its magic number, or "unknown", a statfs that fails.
extern "C" int __wrap_statfs(const char* path, struct statfs* status) {
  const char* const fs = environment(FOLDER_FS_VARIABLE);
  if (fs != nullptr && std::strcmp(fs, "unknown") == 0) {
    errno = EIO;
    return -1;
  }
  const int looked = __real_statfs(path, status);
  if (looked == 0 && fs != nullptr) {
    status->f_type = std::strcmp(fs, "exfat") == 0  ? 0x2011BAB0
                     : std::strcmp(fs, "ext4") == 0 ? 0xEF53
                                                    : 0x4d44;
  }
  return looked;
}

// Every entry's type left to a look of its own where UNKNOWN_TYPES_VARIABLE
// is set, as some file systems leave it.
extern "C" struct dirent* __wrap_readdir(DIR* folder) {
  struct dirent* const entry = __real_readdir(folder);
  if (entry != nullptr && environment(UNKNOWN_TYPES_VARIABLE) != nullptr) {
    entry->d_type = DT_UNKNOWN;
  }
  return entry;
}

namespace {

// Passes a flush to the fault and the log: `call` through `file`.
bool flush_allowed(const char* call, int file) {
  static int syncfs_count = 0;
  static int fsync_count = 0;
  const int count = std::strcmp(call, "syncfs") == 0 ? ++syncfs_count : ++fsync_count;
  log_call(std::string(call) + " " + path_of_open_file(file));
  return !fails(call, count) &&
         tool_flushing(data_waits ? flushed::frame_data : flushed::folder, nullptr);
}

}  // namespace

extern "C" int __wrap_syncfs(int file) {
  if (!flush_allowed("syncfs", file)) {
    errno = EIO;
    return -1;
  }
  return __real_syncfs(file);
}

extern "C" int __wrap_fsync(int file) {
  if (!flush_allowed("fsync", file)) {
    errno = EIO;
    return -1;
  }
  return __real_fsync(file);
}

// A file's flags, as the tool sets them to what they are after the end's
// flush to learn whether the file system still takes changes: logged, and
// failed with EROFS, as on a journal that has been aborted, where
// FAIL_CALL_VARIABLE says "setflags N". Other requests are passed on.
extern "C" int __wrap_ioctl(int file, unsigned long request, ...) {
  std::va_list args;
  va_start(args, request);
  void* const argument = va_arg(args, void*);
  va_end(args);
  if (request == FS_IOC_SETFLAGS) {
    static int count = 0;
    log_call("setflags " + path_of_open_file(file));
    if (fails("setflags", ++count)) {
      errno = EROFS;
      return -1;
    }
  }
  return __real_ioctl(file, request, argument);
}

int real_close(int file) {
  return __real_close(file);
}

long real_write(int file, const void* buffer, unsigned size) {
  return __real_write(file, buffer, size);
}

bool open_file_is(int file, const char* name) {
  const std::string path = path_of_open_file(file);
  return !path.empty() && path_is(path.c_str(), name);
}

void set_errno_no_space() {
  errno = ENOSPC;
}

void set_errno_io() {
  errno = EIO;
}
