#include "run_tool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// How often a watch looks at its files: often enough that a quiet spell is
// timed to a fraction of QUIET_MILLIS, seldom enough that listing a folder
// of 1000 frames, through the wineserver under Wine, costs the tool little.
constexpr milliseconds LOOK_INTERVAL{250};

progress_watch::progress_watch(std::vector<fs::path> watched, int bound_millis)
    : watched_(std::move(watched)),
      bound_millis_(bound_millis),
      start_(steady_clock::now()),
      last_move_(start_),
      next_look_(start_ + LOOK_INTERVAL),
      seen_(state()) {}

// A folder's names and sizes, a file's size; a path that is not there, or
// that changes under the look, shows as such, which is a change too.
std::string progress_watch::state() const {
  std::string shown;
  for (const fs::path& path : watched_) {
    std::error_code error;
    if (fs::is_directory(path, error)) {
      for (fs::directory_iterator entry(path, error), end; !error && entry != end;
           entry.increment(error)) {
        shown += entry->path().filename().string() + " " + std::to_string(entry->file_size(error)) +
                 "\n";
      }
    } else {
      shown += std::to_string(fs::file_size(path, error)) + "\n";
    }
    shown += error ? "?\n" : "\n";
  }
  return shown;
}

bool progress_watch::keep_waiting(bool moved) {
  const auto now = steady_clock::now();
  if (now >= next_look_) {
    std::string seen = state();
    moved = moved || seen != seen_;
    seen_ = std::move(seen);
    next_look_ = now + LOOK_INTERVAL;
  }
  if (moved) {
    last_move_ = now;
  }
  quiet_ = now - last_move_ >= milliseconds(QUIET_MILLIS);
  return !quiet_ && now - start_ < milliseconds(bound_millis_);
}

std::string progress_watch::why() const {
  const auto waited = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start_);
  std::string watched;
  for (const fs::path& path : watched_) {
    watched += (watched.empty() ? "" : ", ") + path.string();
  }
  if (quiet_) {
    return "it showed no progress (no output, no change in " + watched + ") for " +
           std::to_string(QUIET_MILLIS / 1000) + " s, " + std::to_string(waited.count()) +
           " ms into the wait, and was taken for hung";
  }
  return "it did not get there within " + std::to_string(bound_millis_ / 1000) +
         " s, though it showed progress";
}

namespace {

// Runs `command`, which writes the tool's streams into `streams`, in
// `workdir`; fails the test if the tool does not end in time, or shows no
// progress for a while.
int run_bounded(const std::string& command, const fs::path& workdir, const fs::path& streams,
                bool& hung) {
  int status = 0;
  progress_watch watch({workdir, streams}, RUN_MILLIS);
  hung = !run_command(command, RUN_MILLIS, status, [&] { return watch.keep_waiting(); });
  if (hung) {
    ADD_FAILURE() << "the tool did not end, and was killed: " << watch.why() << "; " << command;
  }
  return status;
}

}  // namespace

finished_run run_tool(const std::string& exe, const std::filesystem::path& workdir,
                      const std::string& args, const std::string& setup) {
  scoped_temp_dir streams;
  const auto out = streams.path() / "out";
  const auto err = streams.path() / "err";
  bool hung = false;
  const int status = run_bounded(command_in_folder(workdir, exe, setup) + " " + args + " >" +
                                     command_quoted(out) + " 2>" + command_quoted(err),
                                 workdir, streams.path(), hung);
  return {status, file_text(out), file_text(err), hung};
}

std::string run_tool_into_one_log(const std::string& exe, const std::filesystem::path& workdir,
                                  int& status, const std::string& setup) {
  scoped_temp_dir streams;
  const auto log = streams.path() / "log";
  bool hung = false;
  status =
      run_bounded(command_in_folder(workdir, exe, setup) + " >" + command_quoted(log) + " 2>&1",
                  workdir, streams.path(), hung);
  return file_text(log);
}

tool_on_pipe::tool_on_pipe(const std::string& exe, const std::filesystem::path& workdir,
                           child_output to, const int* ignored_signals)
    : workdir_(workdir), err_file_(streams_.path() / "err") {
  started_ = start_piped(exe, workdir, err_file_, to, child_, ignored_signals);
  open_ = started_;
}

// With its reader gone, a tool that the test left running finishes its
// run; one that does not hangs, and its test has failed already: it is
// killed once it shows no progress.
tool_on_pipe::~tool_on_pipe() {
  close_output();
  progress_watch progress = watch(RUN_MILLIS);
  while (!ended_within(10) && progress.keep_waiting()) {
  }
  kill();
}

progress_watch tool_on_pipe::watch(int bound_millis) const {
  return progress_watch({workdir_, err_file_}, bound_millis);
}

long tool_on_pipe::read_some(char* buffer, std::size_t size, const char* waiting_for) {
  progress_watch progress = watch(RUN_MILLIS);
  long got = -2;
  while ((got = read_piped(child_, buffer, size, 10)) == -2 && progress.keep_waiting()) {
  }
  if (got == -2) {
    ADD_FAILURE() << "no output came while waiting for " << waiting_for << ": " << progress.why()
                  << "; the tool is killed";
    hung_ = true;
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
  (void)ends_within(RUN_MILLIS, "the end of its run");
  return status_;
}

bool tool_on_pipe::ends_within(int millis, const char* what) {
  progress_watch progress = watch(millis);
  while (!ended_within(10)) {
    if (!progress.keep_waiting()) {
      ADD_FAILURE() << "the tool did not end, waited for as " << what << ": " << progress.why()
                    << "; it is killed";
      hung_ = true;
      kill();
      return false;
    }
  }
  return true;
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
                                   const std::filesystem::path& err_file, const std::string& setup)
    : workdir_(workdir) {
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
// takes many times longer on a busy machine: a run whose screen or folder
// still changes is slow, not hung. The screen is looked at once a second,
// since each look starts tmux.
int tool_on_terminal::wait(int millis) {
  auto next_look = steady_clock::now() + std::chrono::seconds(1);
  std::string seen = position();
  const auto status = folder_.path() / "status";
  progress_watch progress({workdir_}, millis);
  while (started_ && !fs::exists(status)) {
    bool moved = false;
    if (steady_clock::now() >= next_look) {
      std::string now_seen = position();
      moved = now_seen != seen;
      seen = std::move(now_seen);
      next_look = steady_clock::now() + std::chrono::seconds(1);
    }
    if (moved) {
      progress = progress_watch({workdir_}, millis);  // the bound is from the last change
    } else if (!progress.keep_waiting()) {
      ADD_FAILURE() << "the tool on the terminal did not end: " << progress.why()
                    << ", nor did its screen change";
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

bool held_call::reached(tool_on_pipe* run, const fs::path& workdir) {
  std::vector<fs::path> watched;
  if (!workdir.empty()) {
    watched.push_back(workdir);
  } else if (run != nullptr) {
    watched.push_back(run->workdir());
  }
  progress_watch progress(watched, RUN_MILLIS);
  std::error_code error;
  while (!fs::exists(folder_.path() / "waiting", error)) {
    if (run != nullptr && run->ended_within(0)) {
      ADD_FAILURE() << "the tool ended before it reached its " << at_ << " of frame " << HELD_FRAME;
      return false;
    }
    bool moved = false;
    if (run != nullptr) {
      moved = !run->read_until("\n\n", 1).empty();  // a text that the tool never prints
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!progress.keep_waiting(moved)) {
      ADD_FAILURE() << "the tool never reached its " << at_ << " of frame " << HELD_FRAME << ": "
                    << progress.why();
      return false;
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
