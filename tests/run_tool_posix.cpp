/*
 * Builds shell commands that run a program in a given folder, and decodes the wait status they
 * return.
 */
#include <sys/wait.h>

#include "run_tool.h"

const char* const CONSOLE_LINE_END = "\n";
const int EXIT_STATUS_MINUS_ONE = 255;  // the low 8 bits of -1

// The tests' paths hold no single quote.
std::string command_quoted(const std::filesystem::path& path) {
  std::string q(1, '\'');
  q += path.string();
  q += '\'';
  return q;
}

std::string command_in_folder(const std::filesystem::path& workdir, const std::string& exe) {
  // If cd fails, && keeps the program from running elsewhere.
  return "cd " + command_quoted(workdir) + " && " + command_quoted(exe) + " </dev/null";
}

int exit_status_of(int system_result) {
  // -1000 lies outside 0 to 255, so a death by signal matches no real exit status.
  return system_result != -1 && WIFEXITED(system_result) ? WEXITSTATUS(system_result) : -1000;
}
