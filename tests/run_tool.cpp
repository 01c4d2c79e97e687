#include "run_tool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

// Runs `command`, which writes the tool's streams where it says; fails the
// test if the tool does not end in time.
int run_bounded(const std::string& command) {
  int status = 0;
  if (!run_command(command, RUN_MILLIS, status)) {
    ADD_FAILURE() << "the tool did not end within " << RUN_MILLIS / 1000
                  << " s and was killed: " << command;
  }
  return status;
}

}  // namespace

finished_run run_tool(const std::string& exe, const std::filesystem::path& workdir,
                      const std::string& args, const std::string& setup) {
  scoped_temp_dir streams;
  const auto out = streams.path() / "out";
  const auto err = streams.path() / "err";
  const int status = run_bounded(command_in_folder(workdir, exe, setup) + " " + args + " >" +
                                 command_quoted(out) + " 2>" + command_quoted(err));
  return {status, file_text(out), file_text(err)};
}

std::string run_tool_into_one_log(const std::string& exe, const std::filesystem::path& workdir,
                                  int& status, const std::string& setup) {
  scoped_temp_dir streams;
  const auto log = streams.path() / "log";
  status =
      run_bounded(command_in_folder(workdir, exe, setup) + " >" + command_quoted(log) + " 2>&1");
  return file_text(log);
}

tool_on_pipe::tool_on_pipe(const std::string& exe, const std::filesystem::path& workdir,
                           child_output to, const int* ignored_signals)
    : err_file_(streams_.path() / "err") {
  started_ = start_piped(exe, workdir, err_file_, to, child_, ignored_signals);
  open_ = started_;
}

// With its reader gone, a tool that the test left running finishes its
// run; one that does not hangs, and its test has failed already.
tool_on_pipe::~tool_on_pipe() {
  close_output();
  if (!ended_within(RUN_MILLIS)) {
    kill();
  }
}

long tool_on_pipe::read_some(char* buffer, std::size_t size, const char* waiting_for) {
  const long got = read_piped(child_, buffer, size, RUN_MILLIS);
  if (got == -2) {
    ADD_FAILURE() << "no output came for " << RUN_MILLIS / 1000 << " s while waiting for "
                  << waiting_for << "; the tool is killed";
    kill();
    return 0;
  }
  return got;
}

std::string tool_on_pipe::read_lines(int count) {
  // A byte at a time, so that nothing past the last line is taken from the
  // pipe and the tool stays where the test wants it.
  std::string text;
  char c = 0;
  while (open_ && count > 0 && read_some(&c, 1, "progress lines") == 1) {
    text += c;
    count -= c == '\n' ? 1 : 0;
  }
  return text;
}

std::string tool_on_pipe::read_bytes(long count) {
  std::string text;
  char chunk[4096];
  long got = 0;
  while (open_ && count > 0 &&
         (got = read_some(chunk, std::min<long>(count, sizeof chunk), "progress")) > 0) {
    text.append(chunk, static_cast<std::size_t>(got));
    count -= got;
  }
  return text;
}

std::string tool_on_pipe::read_rest(int* reads) {
  std::string text;
  char chunk[65536];
  long got = 0;
  int count = 0;
  while (open_ && (got = read_some(chunk, sizeof chunk, "the end of the output")) > 0) {
    text.append(chunk, static_cast<std::size_t>(got));
    ++count;
  }
  if (reads != nullptr) {
    *reads = count;
  }
  return text;
}

std::string tool_on_pipe::read_until(const std::string& text, int millis) {
  std::string out;
  char chunk[4096];
  long got = 0;
  while (open_ && out.find(text) == std::string::npos &&
         (got = read_piped(child_, chunk, sizeof chunk, millis)) > 0) {
    out.append(chunk, static_cast<std::size_t>(got));
  }
  return out;
}

void tool_on_pipe::close_output() {
  if (open_) {
    close_piped(child_);
    open_ = false;
  }
}

int tool_on_pipe::wait() {
  if (!ended_within(RUN_MILLIS)) {
    ADD_FAILURE() << "the tool did not end within " << RUN_MILLIS / 1000 << " s; it is killed";
    kill();
  }
  return status_;
}

void tool_on_pipe::kill() {
  if (started_ && !waited_) {
    kill_piped(child_);
    waited_ = wait_piped(child_, STEP_MILLIS, status_);
  }
}

bool tool_on_pipe::ended_within(int millis) {
  if (started_ && !waited_) {
    waited_ = wait_piped(child_, millis, status_);
  }
  return waited_ || !started_;
}

std::string on_screen(const std::string& lines) {
  std::string shown;
  for (const char c : lines) {
    if (c != '\r') {
      shown += c;
    }
  }
  return shown;
}

// The terminal is a tmux session on a server of the run's own, whose
// files are in `folder_`. Its window keeps every line, and has no status
// line.
tool_on_terminal::tool_on_terminal(const std::string& exe, const std::filesystem::path& workdir,
                                   const std::filesystem::path& out_file,
                                   const std::filesystem::path& err_file,
                                   const std::string& setup) {
  const std::string work = sh_path(workdir);
  const std::string program = sh_path(exe);
  if (sh_path(folder_.path()).empty() || work.empty() || program.empty() ||
      !write_file(folder_.file("tmux.conf"),
                  as_bytes("set -g history-limit 5000\nset -g status off\n"))) {
    return;
  }
  // Ctrl+C on the terminal reaches the shell as well: with a trap, it
  // waits for the tool and writes its status. A trap, unlike a signal
  // ignored, is not passed on to the tool.
  std::string script = "trap : INT\ncd " + sh_quoted(work) + " || exit\n" + setup + "\n" +
                       sh_program_prefix() + sh_quoted(program);
  if (!out_file.empty()) {
    script += " >" + sh_quoted(sh_path(out_file));
  }
  if (!err_file.empty()) {
    script += " 2>" + sh_quoted(sh_path(err_file));
  }
  // The status file says that the tool has ended; the shell then waits, so
  // that the screen stays to be read.
  script += "\necho $? >" + in_folder("status.tmp") + " && mv " + in_folder("status.tmp") + " " +
            in_folder("status") + "\nexec sleep 300\n";
  if (!write_file(folder_.file("run.sh"), as_bytes(script))) {
    return;
  }
  // Only a missing tmux is a reason to skip: a shell that does not answer
  // in time is a failure, as is a tmux that is there and fails, with its
  // own words.
  if (!run_sh("command -v tmux >/dev/null || : >" + in_folder("no-tmux"), STEP_MILLIS)) {
    ADD_FAILURE() << "the POSIX shell did not answer within " << STEP_MILLIS / 1000 << " s";
    return;
  }
  if (std::filesystem::exists(folder_.path() / "no-tmux")) {
    return;
  }
  started_ = run_sh(tmux("-f " + in_folder("tmux.conf") + " new-session -d -x 80 -y 24 sh " +
                         in_folder("run.sh")) +
                        " 2>" + in_folder("tmux-error"),
                    STEP_MILLIS);
  if (!started_) {
    ADD_FAILURE() << "tmux did not start the terminal: "
                  << file_text(folder_.path() / "tmux-error");
  }
}

// Hangs up on the tool, if it still runs, and ends the run's tmux server.
tool_on_terminal::~tool_on_terminal() {
  (void)run_sh(tmux("kill-server"), STEP_MILLIS);
}

std::string tool_on_terminal::in_folder(const char* name) const {
  return sh_quoted(sh_path(folder_.path() / name));
}

// The server's socket lies in tmux's own folder, under a name of the run's
// own (-L), so that its path stays short whatever the test's folders are: a
// Unix socket's path holds 107 bytes at most.
std::string tool_on_terminal::tmux(const std::string& command) const {
  return "tmux -L " + sh_quoted(server_) + " " + command;
}

std::string tool_on_terminal::shown() {
  std::string screen;
  if (started_ && run_sh(tmux("capture-pane -p -S - -E - >" + in_folder("screen")), STEP_MILLIS)) {
    screen = file_text(folder_.path() / "screen");
  }
  // The rows below the last line written are blank.
  while (!screen.empty() && screen.back() == '\n') {
    screen.pop_back();
  }
  return screen.empty() ? screen : screen + "\n";
}

std::string tool_on_terminal::shown_once(const std::string& text, int millis) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
  std::string screen = shown();
  while (screen.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    screen = shown();
  }
  return screen;
}

bool tool_on_terminal::type_ctrl_c() {
  return started_ && run_sh(tmux("send-keys C-c"), STEP_MILLIS);
}

// Where the screen stands: how many lines have scrolled off it, and the
// cursor's row. Empty if tmux cannot tell.
std::string tool_on_terminal::position() {
  const std::string file = in_folder("position");
  return run_sh(tmux("display-message -p '#{history_size} #{cursor_y}' >" + file), STEP_MILLIS)
             ? file_text(folder_.path() / "position")
             : "";
}

// A run on a terminal under Wine draws each line through the console, and
// takes many times longer on a busy machine: a run whose screen still
// changes is slow, not hung. The screen is looked at once a second.
int tool_on_terminal::wait(int millis) {
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + std::chrono::milliseconds(millis);
  auto next_look = clock::now() + std::chrono::seconds(1);
  std::string seen = position();
  const auto status = folder_.path() / "status";
  while (started_ && !std::filesystem::exists(status)) {
    if (clock::now() >= next_look) {
      const std::string now_seen = position();
      if (now_seen != seen) {
        seen = now_seen;
        deadline = clock::now() + std::chrono::milliseconds(millis);
      }
      next_look = clock::now() + std::chrono::seconds(1);
    }
    if (clock::now() >= deadline) {
      ADD_FAILURE() << "the tool on the terminal did not end, and its screen did not change, for "
                    << millis << " ms";
      return -1000;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return started_ ? std::atoi(file_text(status).c_str()) : -1000;
}

namespace {

// The variables through which the waiting copy of the tool finds the
// folder and the call to hold.
const char HOLD_VARIABLE[] = "FRAME_EXPORT_TEST_HOLD";
const char HOLD_AT_VARIABLE[] = "FRAME_EXPORT_TEST_HOLD_AT";

const char* call_name(held_at at) {
  switch (at) {
    case held_at::before_create:
      return "before_create";
    case held_at::create:
      return "create";
    case held_at::rename:
      return "rename";
    case held_at::write:
      break;
  }
  return "write";
}

}  // namespace

held_call::held_call(held_at at) : at_(call_name(at)) {
  set_environment(HOLD_VARIABLE, folder_.path().string());
  set_environment(HOLD_AT_VARIABLE, at_);
}

held_call::~held_call() {
  release();
  set_environment(HOLD_VARIABLE, "");
  set_environment(HOLD_AT_VARIABLE, "");
}

// The tool reads the folder's name as this host's programs write it.
std::string held_call::sh_setup() const {
  return std::string("export ") + HOLD_VARIABLE + "=" + sh_quoted(folder_.path().string()) + " " +
         HOLD_AT_VARIABLE + "=" + at_;
}

bool held_call::reached(tool_on_pipe* run) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(RUN_MILLIS);
  std::error_code error;
  while (!std::filesystem::exists(folder_.path() / "waiting", error)) {
    if (run != nullptr && run->ended_within(0)) {
      ADD_FAILURE() << "the tool ended before it reached its " << at_ << " of frame " << HELD_FRAME;
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "the tool never reached its " << at_ << " of frame " << HELD_FRAME
                    << " within " << RUN_MILLIS / 1000 << " s";
      return false;
    }
    if (run != nullptr) {
      (void)run->read_until("\n\n", 1);  // a text that the tool never prints
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

bool held_call::handler_on_its_way(int millis) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
  std::error_code error;
  while (!std::filesystem::exists(folder_.path() / "interrupting", error)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void held_call::release() {
  (void)write_file(folder_.file("go"), bytes{});
}

void held_call::fail() {
  (void)write_file(folder_.file("fail"), bytes{});
}
