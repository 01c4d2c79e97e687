#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>

#include "platform.h"

// Windows has drive letters, and its C runtime takes forward slashes.
std::string host_path(const char* path) {
  return path;
}

// A write to a pipe whose reader has gone fails with ERROR_BROKEN_PIPE, and
// the process goes on: nothing to do.
void ignore_broken_pipe() {}

// The C runtime's low-level calls, always in binary mode: text mode would
// turn bytes 0x0d 0x0a into 0x0a and stop reading at 0x1a.
os_file open_for_reading(const std::string& path) {
  return _open(path.c_str(), _O_RDONLY | _O_BINARY);
}

bool read_exactly_at(os_file file, std::int64_t offset, void* buffer, std::size_t size) {
  if (_lseeki64(file, offset, SEEK_SET) != offset) {
    return false;
  }
  auto* at = static_cast<char*>(buffer);
  while (size > 0) {
    const unsigned chunk = size > INT_MAX ? INT_MAX : static_cast<unsigned>(size);
    const int got = _read(file, at, chunk);
    if (got <= 0) {
      return false;  // 0: the file ends first
    }
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

os_file create_for_writing(const std::string& path) {
  return _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
}

bool write_all(os_file file, const void* buffer, std::size_t size) {
  const auto* at = static_cast<const char*>(buffer);
  while (size > 0) {
    const unsigned chunk = size > INT_MAX ? INT_MAX : static_cast<unsigned>(size);
    const int put = _write(file, at, chunk);
    if (put <= 0) {
      return false;
    }
    at += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

bool close_file(os_file file) {
  return _close(file) == 0;
}

bool remove_file(const std::string& path) {
  return std::remove(path.c_str()) == 0;
}
