#include <cstdlib>

#include "run_tool.h"
#include "test_support.h"

// Text-mode console streams turn each line feed into CR LF.
const char* const CONSOLE_LINE_END = "\r\n";
// Windows passes the whole 32-bit status on, as cmd's %ERRORLEVEL% shows it.
const int EXIT_STATUS_MINUS_ONE = -1;

namespace {

std::string cmd_quoted(const std::filesystem::path& p) {
  std::string q(1, '"');
  q += p.string();
  q += '"';
  return q;
}

// std::system hands the command to cmd.exe, whose exit status is that of
// the last command it ran.
std::string in_folder(const std::filesystem::path& workdir, const std::string& exe) {
  return "cd /d " + cmd_quoted(workdir) + " && " + cmd_quoted(exe);
}

}  // namespace

tool_run run_tool(const std::string& exe, const std::filesystem::path& workdir,
                  const std::string& args) {
  scoped_temp_dir streams;
  const auto out = streams.path() / "out";
  const auto err = streams.path() / "err";
  const int status = std::system((in_folder(workdir, exe) + " " + args + " > " + cmd_quoted(out) +
                                  " 2> " + cmd_quoted(err) + " < NUL")
                                     .c_str());
  return {status, file_text(out), file_text(err)};
}

std::string run_tool_one_log(const std::string& exe, const std::filesystem::path& workdir,
                             int& status) {
  scoped_temp_dir streams;
  const auto log = streams.path() / "log";
  status = std::system((in_folder(workdir, exe) + " > " + cmd_quoted(log) + " 2>&1 < NUL").c_str());
  return file_text(log);
}
