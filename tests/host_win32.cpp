#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "host.h"
#include "test_support.h"

namespace fs = std::filesystem;

// Text-mode console streams turn each line feed into CR LF.
const char* const CONSOLE_LINE_END = "\r\n";
// Windows passes the whole 32-bit status on, as cmd's %ERRORLEVEL% shows it.
const int EXIT_STATUS_MINUS_ONE = -1;
// Under Wine, the prefix of the tests maps d: to a folder of theirs.
const char* const TOOL_IMAGE_PATH = "d:/Ksiazka/v22_50_1i.img";
const bool HOST_HAS_DRIVE_LETTERS = true;

// The C runtime shows a file that can be written as readable and writable
// by all: it has no other owners or umask.
fs::perms new_file_perms() {
  return static_cast<fs::perms>(0666);
}

std::string command_quoted(const fs::path& path) {
  std::string q(1, '"');
  q += path.string();
  q += '"';
  return q;
}

std::string command_in_folder(const fs::path& workdir, const std::string& exe,
                              const std::string& setup) {
  return "cd /d " + command_quoted(workdir) + " && " + setup + command_quoted(exe) + " <NUL";
}

// Windows has no limit on open files that a test can set (its C runtime
// allows 2048, more than a run that leaks one per frame needs), nor on the
// size of a file.
std::string limit_open_files(int) {
  return "";
}

std::string limit_file_size(long) {
  return "";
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

// Windows has no FIFO, and Wine opens a Unix FIFO without waiting for its
// reader.
bool make_waiting_file(const fs::path&) {
  return false;
}

bytes read_waiting_file(const fs::path& path) {
  return file_bytes(path.string());  // an ordinary file here
}

// Ctrl+C, which the tool must end with as Windows' default handler does.
const host_interrupt HOST_INTERRUPTS[] = {
    {"Ctrl+C", 2, static_cast<int>(STATUS_CONTROL_C_EXIT)},
};
const int HOST_INTERRUPT_COUNT = 1;

bool start_piped(const std::string& exe, const fs::path& workdir, const fs::path& err_file,
                 child_output to, piped_child& child) {
  if (to == child_output::terminal) {
    return false;  // a Windows program under Wine has no console to give
  }
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (to == child_output::small_pipe) {
    if (!CreatePipe(&read_end, &write_end, &inherited, 4096)) {
      return false;
    }
    (void)SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);  // the test's end
  } else {
    // A message pipe: a read takes at most one write.
    static int count = 0;
    const std::wstring name = L"\\\\.\\pipe\\frame_export_test_" +
                              std::to_wstring(GetCurrentProcessId()) + L"_" +
                              std::to_wstring(count++);
    read_end = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND,
                                PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 65536,
                                65536, 0, nullptr);
    if (read_end == INVALID_HANDLE_VALUE) {
      return false;
    }
    write_end = CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherited, OPEN_EXISTING, 0, nullptr);
    if (write_end == INVALID_HANDLE_VALUE) {
      (void)CloseHandle(read_end);
      return false;
    }
  }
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

long read_piped(const piped_child& child, char* buffer, std::size_t size, int millis) {
  const auto pipe = reinterpret_cast<HANDLE>(child.output);
  for (int waited = 0; millis >= 0; ++waited) {
    DWORD ready = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &ready, nullptr)) {
      return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    }
    if (ready > 0) {
      break;
    }
    if (waited >= millis) {
      return -2;
    }
    Sleep(1);
  }
  DWORD got = 0;
  if (!ReadFile(pipe, buffer, static_cast<DWORD>(size), &got, nullptr)) {
    switch (GetLastError()) {
      case ERROR_BROKEN_PIPE:
        return 0;  // the child's end is closed
      case ERROR_MORE_DATA:
        return static_cast<long>(got);  // the rest of the message comes next
      default:
        return -1;
    }
  }
  return static_cast<long>(got);
}

void close_piped(const piped_child& child) {
  (void)CloseHandle(reinterpret_cast<HANDLE>(child.output));
}

// Windows sends Ctrl+C with GenerateConsoleCtrlEvent, which needs a console
// that the tests do not have. Under Wine a SIGINT to a Wine process reaches
// it as Ctrl+C, and Wine runs Unix programs: the signal comes from pkill,
// by the name that Wine gives the tool's process (its first 15 characters).
// Wine cannot wait for a Unix process, so the shell around pkill leaves
// pkill's status in a file, and the test waits for that. On Windows itself
// there is no /bin/sh, and this returns false.
bool interrupt_piped(const piped_child&, int signal) {
  const fs::path folder = fs::temp_directory_path() /
                          ("frame_export_interrupt_" + std::to_string(GetCurrentProcessId()));
  std::error_code error;
  fs::create_directories(folder, error);
  const fs::path sent = folder / "sent";
  fs::remove(sent, error);
  std::wstring command = L"/bin/sh -c \"/usr/bin/pkill -" + std::to_wstring(signal) +
                         L" -x frame_export.ex; echo $? >sent\"";
  STARTUPINFOW start{};
  start.cb = sizeof start;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(),
                      &start, &process)) {
    return false;
  }
  (void)CloseHandle(process.hThread);
  (void)CloseHandle(process.hProcess);
  std::string status;
  for (int tries = 0; tries < 5000 && status.find('\n') == std::string::npos; ++tries) {
    Sleep(1);
    status = file_text(sent);
  }
  fs::remove_all(folder, error);
  return status == "0\n";  // pkill found the tool and signalled it
}

bool wait_piped(const piped_child& child, int millis, int& status) {
  const HANDLE process = reinterpret_cast<HANDLE>(child.process);
  const DWORD waited =
      WaitForSingleObject(process, millis < 0 ? INFINITE : static_cast<DWORD>(millis));
  if (waited == WAIT_TIMEOUT) {
    return false;
  }
  DWORD code = 0;
  status = waited == WAIT_OBJECT_0 && GetExitCodeProcess(process, &code) ? static_cast<int>(code)
                                                                         : -1000;
  (void)CloseHandle(process);
  return true;
}
