#include "run_tool.h"

// Text-mode console streams turn each line feed into CR LF.
const char* const CONSOLE_LINE_END = "\r\n";
// Windows passes the whole 32-bit status on, as cmd's %ERRORLEVEL% shows it.
const int EXIT_STATUS_MINUS_ONE = -1;

std::string command_quoted(const std::filesystem::path& path) {
  std::string q(1, '"');
  q += path.string();
  q += '"';
  return q;
}

std::string command_in_folder(const std::filesystem::path& workdir, const std::string& exe) {
  return "cd /d " + command_quoted(workdir) + " && " + command_quoted(exe) + " <NUL";
}

// std::system hands the command to cmd.exe, whose exit status is that of the
// last command it ran: the tool's.
int exit_status_of(int system_result) {
  return system_result;
}
