// The tool's copies are linked with -Wl,--wrap=close,--wrap=write,
// --wrap=open,--wrap=rename,--wrap=syncfs,--wrap=fsync: the calls of the
// objects linked in go to the __wrap_ functions below.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <string>

#include "tool_fault.h"

extern "C" int __real_close(int file);
extern "C" ssize_t __real_write(int file, const void* buffer, std::size_t size);
extern "C" int __real_open(const char* path, int flags, ...);
extern "C" int __real_rename(const char* from, const char* to);
extern "C" int __real_syncfs(int file);
extern "C" int __real_fsync(int file);

extern "C" int __wrap_close(int file) {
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
  if (file >= 0 && (flags & O_CREAT) != 0) {
    const int saved = errno;
    tool_created(path);
    errno = saved;
  }
  return file;
}

extern "C" int __wrap_rename(const char* from, const char* to) {
  tool_renaming(from);
  return __real_rename(from, to);
}

namespace {

// The path of the file open as `file`, as /proc shows it; empty if none.
std::string path_of_open_file(int file) {
  char path[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(file);
  const ssize_t length = readlink(link.c_str(), path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

// The tool flushes through the file that it names: a syncfs through a
// temporary file carries every file's data, before the renames; one through
// a frame file, after them, the names. An fsync (FAT and exFAT only) comes
// after a syncfs through the same file, and counts as the same flush.
bool flush_allowed(int file) {
  const std::string path = path_of_open_file(file);
  const std::string suffix = ".part";
  const bool temporary = path.size() > suffix.size() &&
                         path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
  return tool_flushing(temporary ? flushed::frame_data : flushed::folder, nullptr);
}

}  // namespace

extern "C" int __wrap_syncfs(int file) {
  if (!flush_allowed(file)) {
    errno = EIO;
    return -1;
  }
  return __real_syncfs(file);
}

extern "C" int __wrap_fsync(int file) {
  if (!flush_allowed(file)) {
    errno = EIO;
    return -1;
  }
  return __real_fsync(file);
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
