#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>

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
// still written, after the frame file.
const int INTERRUPT_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Set while a frame file is open, and the signal that came meanwhile. The
// handler runs on the one thread of the run, between any two of its steps.
volatile std::sig_atomic_t frame_file_open = 0;
volatile std::sig_atomic_t pending_signal = 0;
// The name of the open frame file, for the handler to remove: written only
// while frame_file_open is 0.
char frame_file_name_buffer[64];

// Ends the process by `sig` with its default action, as if it had not been
// caught, so that a shell sees 128 + sig and a loop around the tool stops.
// Only async-signal-safe calls: the handler uses it too. Within the handler
// the signal stays blocked until the handler returns, and is taken then.
void die_of(int sig) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  (void)sigemptyset(&default_action.sa_mask);
  (void)sigaction(sig, &default_action, nullptr);
  (void)raise(sig);
}

extern "C" void on_interrupt(int sig) {
  if (frame_file_open == 0) {
    die_of(sig);  // no frame file is open: nothing can be cut short
  } else if (pending_signal == 0) {
    pending_signal = sig;  // the end waits for the frame file
  } else {
    // A second interrupt: the frame file does not finish, as on a share
    // that stalls or a FIFO that nobody reads. Whatever it holds is not a
    // whole frame, so it goes, as make removes a target it was making.
    // unlink is async-signal-safe; if it fails, there is nothing more to do.
    (void)unlink(frame_file_name_buffer);
    die_of(sig);
  }
}

}  // namespace

void guard_interrupts() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  (void)sigemptyset(&action.sa_mask);
  for (const int sig : INTERRUPT_SIGNALS) {
    (void)sigaddset(&action.sa_mask, sig);  // one handler at a time
  }
  // Restarted, a frame file write that a signal comes into goes on.
  action.sa_flags = SA_RESTART;
  for (const int sig : INTERRUPT_SIGNALS) {
    struct sigaction old {};
    // These are valid signals, so sigaction cannot fail; one that the tool
    // was started with ignored, as by nohup, stays ignored.
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
      (void)sigaction(sig, &action, nullptr);
    }
  }
}

void hold_interrupts(const std::string& name) {
  // Frame file names are a dozen characters; a longer one is cut, and only
  // a second interrupt would then fail to find it.
  const std::size_t size = std::min(name.size(), sizeof frame_file_name_buffer - 1);
  std::memcpy(frame_file_name_buffer, name.data(), size);
  frame_file_name_buffer[size] = '\0';
  std::atomic_signal_fence(std::memory_order_seq_cst);
  frame_file_open = 1;
  // The flag is set before the file is opened, and cleared after it is
  // closed: no reordering of these stores past the calls around them.
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void release_interrupts() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  frame_file_open = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // A signal from here on is taken at once by the handler.
  if (pending_signal != 0) {
    die_of(pending_signal);
  }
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
