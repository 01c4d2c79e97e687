#pragma once

// Runs the built tool as a person would, from a console in a working folder.

#include <filesystem>
#include <string>

// How this host's console streams end a line ("\n", or "\r\n" on Windows).
extern const char* const CONSOLE_LINE_END;

// How this host reports the tool's exit status -1 to the program that ran it.
extern const int EXIT_STATUS_MINUS_ONE;

struct tool_run {
  int status;       // the exit status as the host reports it
  std::string out;  // standard output, byte for byte
  std::string err;  // standard error, byte for byte
};

// Runs `exe` with `args` in `workdir`, standard output and standard error to
// separate files.
tool_run run_tool(const std::string& exe, const std::filesystem::path& workdir,
                  const std::string& args = "");

// Runs `exe` in `workdir` with both streams going to one file, and returns
// that file's content. Sets `status` to the exit status.
std::string run_tool_one_log(const std::string& exe, const std::filesystem::path& workdir,
                             int& status);

// What differs between the hosts' command interpreters, in run_tool_*.cpp.

// A shell command that runs `exe` in `workdir`, its input empty; the
// caller appends arguments and redirections.
std::string command_in_folder(const std::filesystem::path& workdir, const std::string& exe);

// A path quoted for the command interpreter.
std::string command_quoted(const std::filesystem::path& path);

// The exit status of the command, from what std::system returned.
int exit_status_of(int system_result);
