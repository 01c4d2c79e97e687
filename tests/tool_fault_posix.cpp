// The tool's copies are linked with -Wl,--wrap=close,--wrap=write: the
// calls of the objects linked in go to __wrap_close and __wrap_write.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tool_fault.h"

extern "C" int __real_close(int file);
extern "C" ssize_t __real_write(int file, const void* buffer, std::size_t size);

extern "C" int __wrap_close(int file) {
  return tool_close(file);
}

// The tool writes a frame, 4096 bytes, at a time; a larger write is passed
// on whole.
extern "C" ssize_t __wrap_write(int file, const void* buffer, std::size_t size) {
  return size <= 65536 ? tool_write(file, buffer, static_cast<unsigned>(size))
                       : __real_write(file, buffer, size);
}

int real_close(int file) {
  return __real_close(file);
}

long real_write(int file, const void* buffer, unsigned size) {
  return __real_write(file, buffer, size);
}

bool open_file_is(int file, const char* name) {
  char path[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(file);
  const ssize_t length = readlink(link.c_str(), path, sizeof path);
  const std::size_t size = std::strlen(name);
  return length > 0 && static_cast<std::size_t>(length) > size && path[length - size - 1] == '/' &&
         std::memcmp(path + length - size, name, size) == 0;
}

void set_errno_no_space() {
  errno = ENOSPC;
}

void set_errno_io() {
  errno = EIO;
}
