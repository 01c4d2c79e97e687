#include "run_tool.h"

#include <cstdlib>

tool_run run_tool(const std::string& exe, const std::filesystem::path& workdir,
                  const std::string& args, const std::string& setup) {
  scoped_temp_dir streams;
  const auto out = streams.path() / "out";
  const auto err = streams.path() / "err";
  const std::string command = command_in_folder(workdir, exe, setup) + " " + args + " >" +
                              command_quoted(out) + " 2>" + command_quoted(err);
  const int status = exit_status_of(std::system(command.c_str()));
  return {status, file_text(out), file_text(err)};
}

std::string run_tool_one_log(const std::string& exe, const std::filesystem::path& workdir,
                             int& status, const std::string& setup) {
  scoped_temp_dir streams;
  const auto log = streams.path() / "log";
  const std::string command =
      command_in_folder(workdir, exe, setup) + " >" + command_quoted(log) + " 2>&1";
  status = exit_status_of(std::system(command.c_str()));
  return file_text(log);
}

piped_run::piped_run(const std::string& exe, const std::filesystem::path& workdir, child_output to)
    : err_file_(streams_.path() / "err") {
  started_ = start_piped(exe, workdir, err_file_, to, child_);
  open_ = started_;
}

piped_run::~piped_run() {
  close_output();
  (void)wait();
}

std::string piped_run::read_lines(int count) {
  // A byte at a time, so that nothing past the last line is taken from the
  // pipe and the tool stays where the test wants it.
  std::string text;
  char c = 0;
  while (open_ && count > 0 && read_piped(child_, &c, 1) == 1) {
    text += c;
    count -= c == '\n' ? 1 : 0;
  }
  return text;
}

std::string piped_run::read_rest(int* reads) {
  std::string text;
  char chunk[65536];
  long got = 0;
  int count = 0;
  while (open_ && (got = read_piped(child_, chunk, sizeof chunk)) > 0) {
    text.append(chunk, static_cast<std::size_t>(got));
    ++count;
  }
  if (reads != nullptr) {
    *reads = count;
  }
  return text;
}

std::string piped_run::read_until(const std::string& text, int millis) {
  std::string out;
  char chunk[4096];
  long got = 0;
  while (open_ && out.find(text) == std::string::npos &&
         (got = read_piped(child_, chunk, sizeof chunk, millis)) > 0) {
    out.append(chunk, static_cast<std::size_t>(got));
  }
  return out;
}

void piped_run::close_output() {
  if (open_) {
    close_piped(child_);
    open_ = false;
  }
}

int piped_run::wait() {
  (void)ended_within(-1);
  return status_;
}

bool piped_run::ended_within(int millis) {
  if (started_ && !waited_) {
    waited_ = wait_piped(child_, millis, status_);
  }
  return waited_ || !started_;
}
