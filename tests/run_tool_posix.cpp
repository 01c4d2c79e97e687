#include <sys/wait.h>

#include <cstdlib>

#include "run_tool.h"
#include "test_support.h"

const char* const CONSOLE_LINE_END = "\n";
const int EXIT_STATUS_MINUS_ONE = 255;  // the low 8 bits of -1

namespace {

// Quotes a path for the shell; the tests' paths hold no single quote.
std::string sh_quoted(const std::filesystem::path& p) {
  std::string q(1, '\'');
  q += p.string();
  q += '\'';
  return q;
}

int shell(const std::string& command) {
  const int raw = std::system(command.c_str());
  return raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1000;
}

}  // namespace

tool_run run_tool(const std::string& exe, const std::filesystem::path& workdir,
                  const std::string& args) {
  scoped_temp_dir streams;
  const auto out = streams.path() / "out";
  const auto err = streams.path() / "err";
  const int status = shell("cd " + sh_quoted(workdir) + " && " + sh_quoted(exe) + " " + args +
                           " >" + sh_quoted(out) + " 2>" + sh_quoted(err) + " </dev/null");
  return {status, file_text(out), file_text(err)};
}

std::string run_tool_one_log(const std::string& exe, const std::filesystem::path& workdir,
                             int& status) {
  scoped_temp_dir streams;
  const auto log = streams.path() / "log";
  status = shell("cd " + sh_quoted(workdir) + " && " + sh_quoted(exe) + " >" + sh_quoted(log) +
                 " 2>&1 </dev/null");
  return file_text(log);
}
