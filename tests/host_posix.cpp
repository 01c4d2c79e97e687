#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// POSIX shows no dialogs.
unsigned process_error_mode() {
  return 0;
}
void set_process_error_mode(unsigned) {}
const unsigned FAIL_CRITICAL_ERRORS = 0;
const unsigned NO_OPEN_FILE_ERROR_BOX = 0;

fs::perms new_file_perms() {
  const mode_t mask = umask(0);
  (void)umask(mask);
  return static_cast<fs::perms>(0666 & ~mask);
}

const bool HOST_HAS_UMASK = true;

int set_umask(int mask) {
  return static_cast<int>(umask(static_cast<mode_t>(mask)));
}

std::string command_quoted(const fs::path& path) {
  return sh_quoted(path.string());
}

std::string command_in_folder(const fs::path& workdir, const std::string& exe,
                              const std::string& setup) {
  return "cd " + command_quoted(workdir) + " && " + setup + command_quoted(exe) + " </dev/null";
}

std::string limit_open_files(int count) {
  return "ulimit -n " + std::to_string(count) + " && ";
}

// ulimit -f counts blocks of 512 bytes in sh (dash). SIGXFSZ stays at its
// default: the tool itself must make a write past the limit fail.
std::string limit_file_size(long bytes) {
  return "ulimit -f " + std::to_string(bytes / 512) + " && ";
}

int killed_by(int signal) {
  return 256 + signal;  // above any exit status, which has 8 bits
}

namespace {

int status_of(int raw) {
  if (WIFEXITED(raw)) {
    return WEXITSTATUS(raw);
  }
  return WIFSIGNALED(raw) ? killed_by(WTERMSIG(raw)) : -1000;
}

// Waits up to `millis` for `pid`, while `keep_waiting`, where given, says
// so; true, with its status, if it ended.
bool wait_for(pid_t pid, int millis, int& status,
              const std::function<bool()>& keep_waiting = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
  for (;;) {
    int raw = 0;
    const pid_t got = waitpid(pid, &raw, WNOHANG);
    if (got == pid) {
      status = status_of(raw);
      return true;
    }
    if (got < 0 && errno != EINTR) {
      status = -1000;
      return true;  // no such child: nothing to wait for
    }
    if (std::chrono::steady_clock::now() >= deadline || (keep_waiting && !keep_waiting())) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

// The shell and what it starts form a process group of their own, so that
// a tool that hangs goes with its shell.
bool run_command(const std::string& command, int millis, int& status,
                 const std::function<bool()>& keep_waiting) {
  const pid_t pid = fork();
  if (pid == 0) {
    (void)setpgid(0, 0);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) {
    status = -1000;
    return true;
  }
  (void)setpgid(pid, pid);  // also here, so that it holds before the kill below
  if (wait_for(pid, millis, status, keep_waiting)) {
    return true;
  }
  (void)kill(-pid, SIGKILL);
  (void)wait_for(pid, 5000, status);
  return false;
}

std::string sh_path(const fs::path& path) {
  return path.string();
}

bool run_sh(const std::string& command, int millis) {
  int status = 0;
  return run_command(command, millis, status) && status == 0;
}

std::string sh_program_prefix() {
  return "";
}

void set_environment(const char* name, const std::string& value) {
  if (value.empty()) {
    (void)unsetenv(name);
  } else {
    (void)setenv(name, value.c_str(), 1);
  }
}

bool is_ordinary_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(fs::symlink_status(path, error));
}

const bool HOST_REPLACES_READ_ONLY_FILES = true;

const bool HOST_FLUSHES_EACH_FRAME = false;

std::intptr_t make_fifo(const fs::path& path) {
  if (mkfifo(path.c_str(), 0666) != 0) {
    return -1;
  }
  return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

long close_fifo(std::intptr_t reader) {
  long count = 0;
  char chunk[4096];
  ssize_t got = 0;
  while ((got = read(static_cast<int>(reader), chunk, sizeof chunk)) > 0) {
    count += got;
  }
  (void)close(static_cast<int>(reader));
  return count;
}

file_held_open::file_held_open(const fs::path&) {}
file_held_open::~file_held_open() {}

// The tool must die of the signal itself, as a shell then reports it.
const host_interrupt HOST_INTERRUPTS[] = {
    {"SIGINT", SIGINT, killed_by(SIGINT)},
    {"SIGTERM", SIGTERM, killed_by(SIGTERM)},
    {"SIGHUP", SIGHUP, killed_by(SIGHUP)},
    {"SIGQUIT", SIGQUIT, killed_by(SIGQUIT)},
};
const int HOST_INTERRUPT_COUNT = 4;
const bool HOST_CAN_IGNORE_SIGNALS = true;

const bool HOST_INTERRUPTS_ON_THEIR_OWN_THREAD = false;

bool start_piped(const std::string& exe, const fs::path& workdir, const fs::path& err_file,
                 child_output to, piped_child& child, const int* ignored) {
  int ends[2] = {-1, -1};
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
  const pid_t pid = fork();
  if (pid == 0) {
    // No core file of a tool killed by SIGQUIT in the test's folders.
    const struct rlimit no_core {};
    (void)setrlimit(RLIMIT_CORE, &no_core);
    for (; ignored != nullptr && *ignored != 0; ++ignored) {
      (void)signal(*ignored, SIG_IGN);
    }
    const int in = open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0 || chdir(workdir.c_str()) != 0) {
      _exit(127);
    }
    const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (err < 0 || dup2(ends[1], 1) < 0 || dup2(err, 2) < 0) {
      _exit(127);
    }
    execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  (void)close(ends[1]);  // the child's end; the pipe ends when the child does
  if (pid < 0) {
    (void)close(ends[0]);
    return false;
  }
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
  return wait_for(static_cast<pid_t>(child.process), millis, status);
}

void kill_piped(const piped_child& child) {
  (void)kill(static_cast<pid_t>(child.process), SIGKILL);
}

bool pause_piped(const piped_child& child, bool paused) {
  return kill(static_cast<pid_t>(child.process), paused ? SIGSTOP : SIGCONT) == 0;
}

// A user who is not root owns the test's folder and runs the tool as
// itself: the mode alone keeps it from reading the folder. Root reads every
// folder whatever its mode, so the folder goes to the user nobody, who runs
// the tool; setpriv (util-linux) changes the user without a login or a
// shell of its own, so the tool inherits the test's environment and
// streams.
std::string make_write_only_folder(const fs::path& folder) {
  std::string as_owner = "exec ";
  if (geteuid() == 0) {
    const uid_t nobody = 65534;
    if (chown(folder.c_str(), nobody, nobody) != 0) {
      return "";
    }
    as_owner += "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  }
  fs::permissions(folder, static_cast<fs::perms>(0300));
  return as_owner;
}

void give_folder_back(const fs::path& folder) {
  fs::permissions(folder, fs::perms::owner_all);
}

std::string run_as_a_user(const fs::path& folder) {
  if (geteuid() != 0) {
    return "";
  }
  const uid_t nobody = 65534;
  if (chown(folder.c_str(), nobody, nobody) != 0) {
    return "false && ";  // the run fails, and the test with it
  }
  return "exec setpriv --reuid=65534 --regid=65534 --clear-groups ";
}
