#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>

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

void ignore_broken_pipe() {
  // POSIX ends a process that writes to a pipe without a reader with
  // SIGPIPE. Ignored, the write fails with EPIPE instead, which the run, like
  // any console failure, passes over. SIGPIPE is a valid signal, so this
  // cannot fail.
  (void)std::signal(SIGPIPE, SIG_IGN);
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
  return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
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

bool close_file(os_file file) {
  return close(file) == 0;
}

bool remove_file(const std::string& path) {
  return unlink(path.c_str()) == 0;
}
