#pragma once

// What differs between the hosts that the tests run on, in host_posix.cpp
// and host_win32.cpp: their command interpreters, their pipes and processes,
// their special files, and how a test interrupts the tool.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "sample_image.h"  // bytes

// How this host's console streams end a line ("\n", or "\r\n" on Windows).
extern const char* const CONSOLE_LINE_END;

// How this host reports the tool's exit status -1 to the program that ran it.
extern const int EXIT_STATUS_MINUS_ONE;

// Where the tests' copy of the tool reads its image on this host, written
// out: "d:/Ksiazka/v22_50_1i.img" on Windows, under the tests' drive root
// elsewhere.
extern const char* const TOOL_IMAGE_PATH;

// Whether this host's paths have drive letters of their own.
extern const bool HOST_HAS_DRIVE_LETTERS;

// The process's error mode (Windows' SetErrorMode flags), and the flags
// that fail a missing disk without a dialog and that keep a file that
// cannot be found from showing one. All 0 where the host has no error mode.
unsigned process_error_mode();
void set_process_error_mode(unsigned mode);
extern const unsigned FAIL_CRITICAL_ERRORS;
extern const unsigned NO_OPEN_FILE_ERROR_BOX;

// The permissions that a file a program creates for reading and writing
// gets here: 0666 less the umask on POSIX.
std::filesystem::perms new_file_perms();

// Whether this host has a umask (POSIX), which the programs that a test
// starts inherit from it; and set_umask(), which sets the test's own and
// returns the one before.
extern const bool HOST_HAS_UMASK;
int set_umask(int mask);

// A shell command that runs `exe` in `workdir`, its input empty, after the
// shell commands `setup` (such as a limit); the caller appends arguments and
// redirections.
std::string command_in_folder(const std::filesystem::path& workdir, const std::string& exe,
                              const std::string& setup = "");

// Shell commands that make the program run after them hold at most `count`
// open files; empty if this host cannot limit them.
std::string limit_open_files(int count);

// Shell commands that make the files the program after them writes stop at
// `bytes` bytes (ulimit -f), with SIGXFSZ at its default, so that only the
// program itself can make a write past the limit fail rather than end it;
// empty if this host cannot limit them.
std::string limit_file_size(long bytes);

// A path quoted for the command interpreter.
std::string command_quoted(const std::filesystem::path& path);

// Runs the shell command `command` (sh on POSIX, cmd on Windows), waiting
// up to `millis` milliseconds for it and everything it started to end, and
// asking `keep_waiting`, where given, every few milliseconds meanwhile.
// True, with `status` its exit status, if it ended; if not, or once
// `keep_waiting` says no, it is killed.
bool run_command(const std::string& command, int millis, int& status,
                 const std::function<bool()>& keep_waiting = nullptr);

// The status that the host reports for a program killed by `signal`
// (POSIX), as distinct from any exit status: a program that ends with
// exit(128 + signal) does not show as killed.
int killed_by(int signal);

// Sets the environment variable `name` to `value` for the programs that
// the test starts after it; an empty value removes it.
void set_environment(const char* name, const std::string& value);

// Sets an environment variable as set_environment() does while the object
// lives, and removes it after, however the test goes on.
class scoped_environment {
 public:
  scoped_environment(const char* name, const std::string& value) : name_(name) {
    set_environment(name_, value);
  }
  ~scoped_environment() { set_environment(name_, ""); }
  scoped_environment(const scoped_environment&) = delete;
  scoped_environment& operator=(const scoped_environment&) = delete;

 private:
  const char* name_;
};

// Whether a file is an ordinary one: a regular file, and on Windows neither
// hidden, read-only, a system file nor marked temporary.
bool is_ordinary_file(const std::filesystem::path& path);

// Whether a read-only file in a folder that may be written is replaced by
// a rename onto it, as POSIX does (the folder's permission decides), and
// Wine too; Windows refuses.
extern const bool HOST_REPLACES_READ_ONLY_FILES;

// Whether the tool flushes each frame's data to the disk on its own, as
// Windows must, rather than a whole batch's at once.
extern const bool HOST_FLUSHES_EACH_FRAME;

// Makes `folder` one that the tool may write in but not read, mode 0300,
// and returns the shell commands that run the tool after them as its
// owner: the user who runs the test or, as root, who reads every folder,
// the user nobody, whom the folder is given to. Empty if this host has no
// such folder (Windows: no mode bits).
std::string make_write_only_folder(const std::filesystem::path& folder);

// Gives `folder` to a user who is not root, and returns the shell commands
// that run the tool after them as that user: the user who runs the test
// or, as root, who may read and write every file, the user nobody. Empty
// where the host has no such users (Windows).
std::string run_as_a_user(const std::filesystem::path& folder);

// Gives such a folder back to the test, to be read and removed.
void give_folder_back(const std::filesystem::path& folder);

// Makes a FIFO at `path` and opens it for reading without waiting, so that
// a program that opens it for writing does not wait. Returns the reader,
// or -1 if this host has no FIFOs.
std::intptr_t make_fifo(const std::filesystem::path& path);

// Closes the reader of make_fifo(); returns how many bytes had been written
// into the FIFO.
long close_fifo(std::intptr_t reader);

// Holds a file open for reading as a viewer does on Windows: sharing
// reading and writing, but not deletion, so that the file cannot be
// replaced while it is held. POSIX has no sharing modes: held() is false.
class file_held_open {
 public:
  explicit file_held_open(const std::filesystem::path& path);
  ~file_held_open();
  file_held_open(const file_held_open&) = delete;
  file_held_open& operator=(const file_held_open&) = delete;
  bool held() const { return handle_ != -1; }

 private:
  std::intptr_t handle_ = -1;
};

// An interrupt that the tests can send to the tool on this host, and the
// exit status with which the tool must then end.
struct host_interrupt {
  const char* name;
  int signal;
  int status;
};

// The interrupts that this host can send; empty if it can send none.
extern const host_interrupt HOST_INTERRUPTS[];
extern const int HOST_INTERRUPT_COUNT;

// Whether the tests can start a program with signals ignored, as nohup
// does (POSIX).
extern const bool HOST_CAN_IGNORE_SIGNALS;

// Whether the tool's interrupt handler runs on a thread of its own, while
// the run goes on (Windows), rather than on the run's thread between two of
// its steps (POSIX).
extern const bool HOST_INTERRUPTS_ON_THEIR_OWN_THREAD;

// A program started with its standard output into a pipe.
struct piped_child {
  std::intptr_t process;  // the process ID or handle
  std::intptr_t output;   // the read end of the pipe: a descriptor or handle
  int token = 0;          // names the run, where the host needs that to interrupt it
};

// Where a started program's standard output goes.
enum class child_output {
  small_pipe,   // a pipe that holds one page (4 KiB): once it is full, the
                // program waits in its next write
  packet_pipe,  // a pipe of which each read takes one write of the program's
                // whole, so the reads count its writes
};

// Starts `exe` in `workdir` with its input empty, its standard output going
// to `to`, its standard error into `err_file`, and the signals `ignored`
// (0-terminated, POSIX) ignored. False if the host cannot start it so.
bool start_piped(const std::string& exe, const std::filesystem::path& workdir,
                 const std::filesystem::path& err_file, child_output to, piped_child& child,
                 const int* ignored = nullptr);

// The POSIX shell, for what only POSIX programs can do (tmux): the path at
// which it reaches `path` (Wine's own under Wine), empty if there is none;
// and a run of `command` with it, waiting up to `millis`, true if it ended
// in time with status 0.
std::string sh_path(const std::filesystem::path& path);
bool run_sh(const std::string& command, int millis);

// A word quoted for the POSIX shell; the tests' paths hold no single quote.
inline std::string sh_quoted(const std::string& word) {
  return "'" + word + "'";
}

// What starts one of this host's programs from the POSIX shell: nothing,
// or Wine with the tests' settings.
std::string sh_program_prefix();

// Reads up to `size` bytes of the child's output, waiting up to `millis`
// milliseconds until some come. Returns the count; 0 once the output has
// ended, -1 on an error, -2 if nothing came in time.
long read_piped(const piped_child& child, char* buffer, std::size_t size, int millis);

// Closes the test's end of the pipe: the child's reader has gone.
void close_piped(const piped_child& child);

// Sends the interrupt `signal` (one of HOST_INTERRUPTS) to the child. False
// if it could not be sent.
bool interrupt_piped(const piped_child& child, int signal);

// Waits up to `millis` milliseconds for the child to end. True, with
// `status` its exit status as the host reports it, if it has ended.
bool wait_piped(const piped_child& child, int millis, int& status);

// Kills the child at once, as a test does with a tool that hangs, and as
// SIGKILL or Task Manager's "End task" do.
void kill_piped(const piped_child& child);

// Stops the child where it is (SIGSTOP, as Ctrl+Z does), or lets it go on
// again (SIGCONT). False if this host cannot.
bool pause_piped(const piped_child& child, bool paused);
