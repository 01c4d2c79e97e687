#pragma once

// Runs the built tool as a person would, from a console in a working
// folder: to its end with its streams in files (run_tool), into a pipe that
// the test reads (tool_on_pipe), on a terminal of its own
// (tool_on_terminal), and held in a call on a frame file (held_call).

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "host.h"
#include "test_support.h"
#include "tool_fault.h"

// A run of the tool that has ended.
struct finished_run {
  int status;         // the exit status as the host reports it
  std::string out;    // standard output, byte for byte
  std::string err;    // standard error, byte for byte
  bool hung = false;  // it did not end in time, and was killed
};

// The bounds of the tests' waits (docs/CONTRIBUTING.md, "Time bounds").
// Each lies far past what a slow or loaded machine takes, so that only a
// hang reaches it, and below CTest's 120 s for a whole end-to-end test, so
// that a hang fails its own test, saying what it waited for, and the
// suite goes on.
//
// A whole run of the tool, or a wait in which a working tool prints
// something: a run takes some 2 s under Wine, and up to seven times that
// with every core busy twice over.
inline constexpr int RUN_MILLIS = 60000;
// A step that comes at once: a POSIX command that a test starts (tmux,
// pkill), a terminal's screen showing a line that has been printed, a
// killed tool's end. Well under a second, a few seconds with every core
// busy.
inline constexpr int STEP_MILLIS = 30000;

// How long a running tool may show no progress before its test takes it
// for hung: no new output, and no change in its working folder (a file
// made, grown, renamed or removed). A working tool prints or writes a frame
// every few milliseconds, and at load 38 was seen quiet for 1 s at most,
// under Wine; a syncfs on a disk that other jobs keep busy is quiet too.
// A hang, whether it spins or sleeps, shows neither, and fails its test
// after this, without waiting out the bound of the whole step.
inline constexpr int QUIET_MILLIS = 10000;

// Tells a slow tool from a hung one while a test waits for it, looking at
// the files and folders that the tool writes.
class progress_watch {
 public:
  // Watches `watched` (folders: the names and sizes in them; files: their
  // sizes) from now on, for up to `bound_millis` in all.
  progress_watch(std::vector<std::filesystem::path> watched, int bound_millis);

  // Whether to go on waiting: false once the bound has passed, or once
  // nothing has moved for QUIET_MILLIS. `moved` says that the caller saw
  // progress of its own, such as output read. Looks at the watched files
  // a few times a second.
  bool keep_waiting(bool moved = false);

  // Why keep_waiting() said no, for a test's message: the time waited, and
  // whether the bound passed or nothing moved.
  std::string why() const;

 private:
  // What the watched files show now.
  std::string state() const;

  std::vector<std::filesystem::path> watched_;
  int bound_millis_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_move_;
  std::chrono::steady_clock::time_point next_look_;
  std::string seen_;
  bool quiet_ = false;
};

// Runs `exe` with `args` in `workdir`, standard output and standard error to
// separate files, after the shell commands `setup` (host.h). A tool that
// does not end within RUN_MILLIS, or that shows no progress for
// QUIET_MILLIS, fails the test and is killed.
finished_run run_tool(const std::string& exe, const std::filesystem::path& workdir,
                      const std::string& args = "", const std::string& setup = "");

// Runs `exe` in `workdir` with both streams going to one file, and returns
// that file's content. Sets `status` to the exit status.
std::string run_tool_into_one_log(const std::string& exe, const std::filesystem::path& workdir,
                                  int& status, const std::string& setup = "");

// A run of `exe` in `workdir` whose standard output goes into a pipe that
// holds 4 KiB, with the test at its other end. The tool buffers about as
// much again, so it can never be more than some 8 KiB of progress, about 150
// frames, ahead of what the test has read; there it waits in a write.
// Standard error goes to a file. Every wait is bounded: a tool that hangs
// is killed, and the test fails with what it waited for.
class tool_on_pipe {
 public:
  tool_on_pipe(const std::string& exe, const std::filesystem::path& workdir,
               child_output to = child_output::small_pipe, const int* ignored_signals = nullptr);
  ~tool_on_pipe();  // closes the pipe and ends the tool, if the test has not
  tool_on_pipe(const tool_on_pipe&) = delete;
  tool_on_pipe& operator=(const tool_on_pipe&) = delete;

  // Whether the host could start the tool so.
  bool started() const { return started_; }

  // Reads until `count` more lines have come whole, or the output ends.
  std::string read_lines(int count);

  // Reads `count` bytes, or until the output ends.
  std::string read_bytes(long count);

  // Reads the rest of the output; counts the reads that took it in `reads`.
  std::string read_rest(int* reads = nullptr);

  // Reads until the output holds `text`, or nothing more comes for `millis`
  // milliseconds, or the output ends; returns what it read.
  std::string read_until(const std::string& text, int millis);

  // Closes the test's end of the pipe, as a reader that stops early does.
  void close_output();

  // Sends the tool an interrupt (one of HOST_INTERRUPTS); false if it
  // could not be sent.
  bool interrupt(int signal) { return interrupt_piped(child_, signal); }

  // Pauses the tool where it is, or lets it go on; false if the host
  // cannot.
  bool pause(bool paused) { return pause_piped(child_, paused); }

  // Waits for the tool to end; returns its exit status.
  int wait();

  // Waits up to `millis` milliseconds for the tool to end, and no longer
  // than it shows progress (QUIET_MILLIS); false, with the test failed
  // saying that it waited for `what`, and the tool killed, if it did not.
  bool ends_within(int millis, const char* what);

  // Whether a wait of this run has taken the tool for hung, or waited out
  // its bound: a test of many rows then stops, since each row after would
  // wait for the same hang.
  bool hung() const { return hung_; }

  // Kills the tool, if it still runs.
  void kill();

  // Waits up to `millis` milliseconds for the tool to end; false if it is
  // still running.
  bool ended_within(int millis);

  // What the tool printed on standard error; call it after wait().
  std::string err() const { return file_text(err_file_); }

  // The folder that the tool runs in.
  const std::filesystem::path& workdir() const { return workdir_; }

 private:
  scoped_temp_dir streams_;
  std::filesystem::path workdir_;
  std::filesystem::path err_file_;
  // Reads what is there, up to `size` bytes, waiting for the tool as long
  // as a whole run may take and it shows progress; on time-out, fails the
  // test, kills the tool and returns 0.
  long read_some(char* buffer, std::size_t size, const char* waiting_for);
  // A watch on the tool's working folder and standard error.
  progress_watch watch(int bound_millis) const;

  piped_child child_{};
  bool started_ = false;
  bool open_ = false;
  bool waited_ = false;
  bool hung_ = false;
  int status_ = 0;
};

// What a terminal shows of console lines: the lines, without the carriage
// returns that moved the cursor back.
std::string on_screen(const std::string& lines);

// A run of `exe` in `workdir` on a terminal of its own, 80 by 24, as a
// person runs it: tmux draws the screen, and the test reads what the screen
// shows. Standard output or standard error go to `out_file` or `err_file`
// instead, where given; the POSIX shell commands `setup` come first. Waits
// are bounded as in tool_on_pipe.
class tool_on_terminal {
 public:
  tool_on_terminal(const std::string& exe, const std::filesystem::path& workdir,
                   const std::filesystem::path& out_file = {},
                   const std::filesystem::path& err_file = {}, const std::string& setup = "");
  ~tool_on_terminal();  // closes the terminal, and ends the tool if it still runs
  tool_on_terminal(const tool_on_terminal&) = delete;
  tool_on_terminal& operator=(const tool_on_terminal&) = delete;

  // Whether the tool was started so. False, and the test fails, if tmux
  // is there and fails, or the POSIX shell does not answer; false, for a
  // skip, if the host has no tmux.
  bool started() const { return started_; }

  // What the screen has shown so far, the lines scrolled off it too: each
  // line that has been written, ending in '\n'.
  std::string shown();

  // Waits until the screen shows `text`, for up to `millis` milliseconds;
  // returns what it shows then.
  std::string shown_once(const std::string& text, int millis);

  // Types Ctrl+C on the terminal; false if it could not be typed.
  bool type_ctrl_c();

  // Waits for the tool to end, up to `millis` milliseconds after its
  // screen or its working folder last changed, and QUIET_MILLIS at most;
  // fails the test if it does not end. Returns its exit status as the
  // shell sees it (8 bits).
  int wait(int millis = RUN_MILLIS);

 private:
  // Where the screen stands; it changes with every line shown.
  std::string position();
  // The file `name` of `folder_`, quoted for the shell.
  std::string in_folder(const char* name) const;
  // A tmux command to the run's own server.
  std::string tmux(const std::string& command) const;

  scoped_temp_dir folder_;
  std::filesystem::path workdir_;
  std::string server_ = folder_.path().filename().string();  // names its tmux server
  bool started_ = false;
};

// The calls on frame HELD_FRAME's file in which the waiting copy of the
// tool can be held.
enum class held_at {
  before_create,  // its temporary file is about to be made
  create,         // its temporary file has just been made
  write,          // half of the frame written
  rename,         // the temporary file is about to be renamed
};

// Holds the waiting copy of the tool in one call on frame HELD_FRAME's file, for as
// long as the test likes. The copies of the tool that the test starts while
// the object lives wait there; it tells them through a folder of its own.
class held_call {
 public:
  explicit held_call(held_at at = held_at::write);  // names the folder and the call
  ~held_call();                                     // lets a tool that still waits go on
  held_call(const held_call&) = delete;
  held_call& operator=(const held_call&) = delete;

  // What names the folder and the call to a tool that a POSIX shell
  // starts: a command for it.
  std::string sh_setup() const;

  // Waits until the tool waits in the call, for as long as a whole run may
  // take and the tool shows progress in `workdir` (by default that of
  // `run`), or until `run`, where given, has ended; false, and the test
  // fails, if it never gets there. The progress of `run` is read and
  // dropped meanwhile: a rename comes only once its batch is written, far
  // more progress than the pipe holds.
  bool reached(tool_on_pipe* run = nullptr, const std::filesystem::path& workdir = {});

  // Waits up to `millis` milliseconds until the tool's interrupt handler,
  // where it has a thread of its own, is on its way; false if it is not.
  bool handler_on_its_way(int millis);

  // Lets the call go on, or makes the rest of a held write fail for want of
  // space.
  void release();
  void fail();

 private:
  scoped_temp_dir folder_;
  const char* at_;  // the call's name, as the tool reads it
};
