#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <system_error>
#include <thread>

#include "host.h"

namespace fs = std::filesystem;

#ifndef FRAME_EXPORT_TEST_DRIVE_ROOT
#error "FRAME_EXPORT_TEST_DRIVE_ROOT must name the drive root of the tests' copy of the tool"
#endif

const char* const CONSOLE_LINE_END = "\n";
const int EXIT_STATUS_MINUS_ONE = 255;  // the low 8 bits of -1
const char* const TOOL_IMAGE_PATH = FRAME_EXPORT_TEST_DRIVE_ROOT "/d/Ksiazka/v22_50_1i.img";
const bool HOST_HAS_DRIVE_LETTERS = false;

fs::perms new_file_perms() {
  const mode_t mask = umask(0);
  (void)umask(mask);
  return static_cast<fs::perms>(0666 & ~mask);
}

// The tests' paths hold no single quote.
std::string command_quoted(const fs::path& path) {
  std::string q(1, '\'');
  q += path.string();
  q += '\'';
  return q;
}

std::string command_in_folder(const fs::path& workdir, const std::string& exe,
                              const std::string& setup) {
  return "cd " + command_quoted(workdir) + " && " + setup + command_quoted(exe) + " </dev/null";
}

std::string limit_open_files(int count) {
  return "ulimit -n " + std::to_string(count) + " && ";
}

// ulimit -f counts blocks of 512 bytes in sh and 1024 in bash: the limit is
// rounded down to a whole number of either. SIGXFSZ ignored, a write past
// the limit fails with EFBIG.
std::string limit_file_size(long bytes) {
  return "trap '' XFSZ && ulimit -f " + std::to_string(bytes / 1024) + " && ";
}

int exit_status_of(int system_result) {
  if (system_result != -1 && WIFEXITED(system_result)) {
    return WEXITSTATUS(system_result);
  }
  if (system_result != -1 && WIFSIGNALED(system_result)) {
    return 128 + WTERMSIG(system_result);
  }
  return -1000;
}

// Every write to /dev/full fails with ENOSPC.
bool link_to_full_device(const fs::path& link) {
  std::error_code error;
  fs::create_symlink("/dev/full", link, error);
  return !error && fs::exists(link, error);
}

bool make_waiting_file(const fs::path& path) {
  return mkfifo(path.c_str(), 0666) == 0;
}

bytes read_waiting_file(const fs::path& path) {
  // Opened without waiting for a writer; then each read waits for data or
  // for the writer to close. With no writer at all, the first read ends it.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 || fcntl(fd, F_SETFL, 0) != 0) {
    return {};
  }
  bytes content;
  unsigned char chunk[4096];
  ssize_t got = 0;
  while ((got = read(fd, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR)) {
    content.insert(content.end(), chunk, chunk + (got > 0 ? got : 0));
  }
  (void)close(fd);
  return content;
}

// The tool must die of the signal itself, as a shell then reports it.
const host_interrupt HOST_INTERRUPTS[] = {
    {"SIGINT", SIGINT, 128 + SIGINT},
    {"SIGTERM", SIGTERM, 128 + SIGTERM},
    {"SIGHUP", SIGHUP, 128 + SIGHUP},
};
const int HOST_INTERRUPT_COUNT = 3;

bool start_piped(const std::string& exe, const fs::path& workdir, const fs::path& err_file,
                 child_output to, piped_child& child) {
  int ends[2] = {-1, -1};
  pid_t pid = -1;
  if (to == child_output::terminal) {
    struct winsize size {};
    size.ws_row = 24;
    size.ws_col = 80;
    pid = forkpty(&ends[0], nullptr, nullptr, &size);
  } else {
    // O_DIRECT makes a packet pipe: a read takes at most one write.
    if (pipe2(ends, O_CLOEXEC | (to == child_output::packet_pipe ? O_DIRECT : 0)) != 0) {
      return false;
    }
    // Linux pipes hold 64 KiB unless told otherwise, more than a whole run
    // prints.
    if (to == child_output::small_pipe && fcntl(ends[1], F_SETPIPE_SZ, 4096) < 0) {
      (void)close(ends[0]);
      (void)close(ends[1]);
      return false;
    }
    pid = fork();
  }
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0 || chdir(workdir.c_str()) != 0) {
      _exit(127);
    }
    if (to != child_output::terminal) {
      const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (err < 0 || dup2(ends[1], 1) < 0 || dup2(err, 2) < 0) {
        _exit(127);
      }
    }
    execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (ends[1] >= 0) {
    (void)close(ends[1]);  // the child's end; the pipe ends when the child does
  }
  if (pid < 0) {
    if (ends[0] >= 0) {
      (void)close(ends[0]);
    }
    return false;
  }
  (void)fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  child = {pid, ends[0]};
  return true;
}

long read_piped(const piped_child& child, char* buffer, std::size_t size, int millis) {
  const int fd = static_cast<int>(child.output);
  for (;;) {
    struct pollfd ready {
      fd, POLLIN, 0
    };
    const int polled = poll(&ready, 1, millis);
    if (polled == 0) {
      return -2;
    }
    const ssize_t got = polled > 0 ? read(fd, buffer, size) : -1;
    if (got >= 0) {
      return static_cast<long>(got);
    }
    if (errno == EIO) {
      return 0;  // a terminal whose program has ended
    }
    if (errno != EINTR) {
      return -1;
    }
  }
}

void close_piped(const piped_child& child) {
  (void)close(static_cast<int>(child.output));
}

bool interrupt_piped(const piped_child& child, int signal) {
  return kill(static_cast<pid_t>(child.process), signal) == 0;
}

bool wait_piped(const piped_child& child, int millis, int& status) {
  const auto pid = static_cast<pid_t>(child.process);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
  int raw = 0;
  for (;;) {
    const pid_t got = waitpid(pid, &raw, millis < 0 ? 0 : WNOHANG);
    if (got == pid) {
      status = exit_status_of(raw);
      return true;
    }
    if (got < 0 && errno != EINTR) {
      status = -1000;
      return true;  // no such child: nothing to wait for
    }
    if (got == 0 && std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    if (got == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}
