#include "run_tool.h"

#include <cstdlib>

#include "test_support.h"

tool_run run_tool(const std::string& exe, const std::filesystem::path& workdir,
                  const std::string& args) {
  scoped_temp_dir streams;
  const auto out = streams.path() / "out";
  const auto err = streams.path() / "err";
  const std::string command = command_in_folder(workdir, exe) + " " + args + " >" +
                              command_quoted(out) + " 2>" + command_quoted(err);
  const int status = exit_status_of(std::system(command.c_str()));
  return {status, file_text(out), file_text(err)};
}

std::string run_tool_one_log(const std::string& exe, const std::filesystem::path& workdir,
                             int& status) {
  scoped_temp_dir streams;
  const auto log = streams.path() / "log";
  const std::string command =
      command_in_folder(workdir, exe) + " >" + command_quoted(log) + " 2>&1";
  status = exit_status_of(std::system(command.c_str()));
  return file_text(log);
}
