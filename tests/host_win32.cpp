#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "host.h"

namespace fs = std::filesystem;

// Text-mode console streams turn each line feed into CR LF.
const char* const CONSOLE_LINE_END = "\r\n";
// Windows passes the whole 32-bit status on, as cmd's %ERRORLEVEL% shows it.
const int EXIT_STATUS_MINUS_ONE = -1;

std::string command_quoted(const fs::path& path) {
  std::string q(1, '"');
  q += path.string();
  q += '"';
  return q;
}

std::string command_in_folder(const fs::path& workdir, const std::string& exe) {
  return "cd /d " + command_quoted(workdir) + " && " + command_quoted(exe) + " <NUL";
}

// std::system hands the command to cmd.exe, whose exit status is that of the
// last command it ran: the tool's.
int exit_status_of(int system_result) {
  return system_result;
}

// Windows has no device that is always full; the tests use the small disk
// there instead (test_support.h).
bool link_to_full_device(const fs::path&) {
  return false;
}

bool start_piped(const std::string& exe, const fs::path& workdir, const fs::path& err_file,
                 piped_child& child) {
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherited, 4096)) {
    return false;
  }
  (void)SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);  // the test's end
  const HANDLE in = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                                OPEN_EXISTING, 0, nullptr);
  const HANDLE err = CreateFileW(err_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherited,
                                 CREATE_ALWAYS, 0, nullptr);
  STARTUPINFOW start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = in;
  start.hStdOutput = write_end;
  start.hStdError = err;
  PROCESS_INFORMATION process{};
  std::wstring command = L"\"" + fs::path(exe).wstring() + L"\"";
  const bool started = in != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
                       CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      workdir.c_str(), &start, &process);
  // The child holds its own copies now; the pipe ends when the child does.
  for (const HANDLE h : {in, err, write_end}) {
    if (h != INVALID_HANDLE_VALUE) {
      (void)CloseHandle(h);
    }
  }
  if (!started) {
    (void)CloseHandle(read_end);
    return false;
  }
  (void)CloseHandle(process.hThread);
  child = {reinterpret_cast<std::intptr_t>(process.hProcess),
           reinterpret_cast<std::intptr_t>(read_end)};
  return true;
}

long read_piped(const piped_child& child, char* buffer, std::size_t size) {
  DWORD got = 0;
  if (!ReadFile(reinterpret_cast<HANDLE>(child.output), buffer, static_cast<DWORD>(size), &got,
                nullptr)) {
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;  // the child's end is closed
  }
  return static_cast<long>(got);
}

void close_piped(const piped_child& child) {
  (void)CloseHandle(reinterpret_cast<HANDLE>(child.output));
}

int wait_piped(const piped_child& child) {
  const HANDLE process = reinterpret_cast<HANDLE>(child.process);
  DWORD status = 0;
  const bool ended = WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0 &&
                     GetExitCodeProcess(process, &status);
  (void)CloseHandle(process);
  return ended ? static_cast<int>(status) : -1000;
}
