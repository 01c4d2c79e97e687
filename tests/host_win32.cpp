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

unsigned process_error_mode() {
  return GetErrorMode();
}
void set_process_error_mode(unsigned mode) {
  (void)SetErrorMode(mode);
}
const unsigned FAIL_CRITICAL_ERRORS = SEM_FAILCRITICALERRORS;
const unsigned NO_OPEN_FILE_ERROR_BOX = SEM_NOOPENFILEERRORBOX;

// The C runtime shows a file that can be written as readable and writable
// by all: it has no other owners or umask.
fs::perms new_file_perms() {
  return static_cast<fs::perms>(0666);
}

// A file's access comes from its folder's access list, not from a mask of
// the process that makes it.
const bool HOST_HAS_UMASK = false;

int set_umask(int) {
  return 0;
}

namespace {

// The name of one run of the tool, given to it as an argument that it
// ignores: "frame-export-test-<test process>-<run>". Wine numbers the
// processes of each prefix on its own, so two test runs at once in two
// prefixes may have the same process id: the test process is named by the
// moment it first named a run too.
std::wstring run_name(int token) {
  static const std::wstring process = [] {
    LARGE_INTEGER now{};
    (void)QueryPerformanceCounter(&now);  // cannot fail since Windows XP
    return std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(now.QuadPart);
  }();
  return L"frame-export-test-" + process + L"-" + std::to_wstring(token);
}

}  // namespace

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

// cmd's exit status is that of the last command it ran: the tool's. cmd
// and whatever it starts run in a job, so that a tool that hangs goes
// with its cmd.
bool run_command(const std::string& command, int millis, int& status,
                 const std::function<bool()>& keep_waiting) {
  status = -1000;
  const HANDLE job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job == nullptr ||
      !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return true;
  }
  std::string line = "cmd.exe /c " + command;
  STARTUPINFOA start{};
  start.cb = sizeof start;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                      nullptr, &start, &process)) {
    (void)CloseHandle(job);
    return true;
  }
  (void)AssignProcessToJobObject(job, process.hProcess);
  (void)ResumeThread(process.hThread);
  (void)CloseHandle(process.hThread);
  // Waited for in slices, so that `keep_waiting` is asked meanwhile.
  const ULONGLONG began = GetTickCount64();
  bool ended = false;
  while (!ended && GetTickCount64() - began < static_cast<ULONGLONG>(millis) &&
         (!keep_waiting || keep_waiting())) {
    ended = WaitForSingleObject(process.hProcess, 10) == WAIT_OBJECT_0;
  }
  DWORD code = 0;
  if (ended && GetExitCodeProcess(process.hProcess, &code)) {
    status = static_cast<int>(code);
  }
  if (!ended) {
    (void)TerminateJobObject(job, 1);
    (void)WaitForSingleObject(process.hProcess, 5000);
  }
  (void)CloseHandle(process.hProcess);
  (void)CloseHandle(job);  // kills whatever is left in it
  return ended;
}

// Windows programs are not killed by signals.
int killed_by(int signal) {
  return -2000 - signal;
}

void set_environment(const char* name, const std::string& value) {
  (void)SetEnvironmentVariableA(name, value.empty() ? nullptr : value.c_str());
}

bool is_ordinary_file(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  const DWORD unusual = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY |
                        FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_TEMPORARY |
                        FILE_ATTRIBUTE_REPARSE_POINT;
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & unusual) == 0;
}

// Windows refuses to rename a file onto a read-only one, as its
// documentation of MoveFileEx says. Wine does not: it takes a file whose
// write bits are all clear as read-only, but its rename never looks at the
// target, and replaces it as POSIX does. The tool keeps to Windows' own
// behaviour rather than pay under Wine for a check before every rename
// (Wine looks up a missing name by reading the whole folder).
namespace {

bool running_under_wine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

}  // namespace

const bool HOST_REPLACES_READ_ONLY_FILES = running_under_wine();

const bool HOST_FLUSHES_EACH_FRAME = true;

// Windows has no FIFOs.
std::intptr_t make_fifo(const fs::path&) {
  return -1;
}

long close_fifo(std::intptr_t) {
  return 0;
}

file_held_open::file_held_open(const fs::path& path) {
  const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
  handle_ = handle == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<std::intptr_t>(handle);
}

file_held_open::~file_held_open() {
  if (held()) {
    (void)CloseHandle(reinterpret_cast<HANDLE>(handle_));
  }
}

namespace {

// The POSIX path at which Wine reaches `path`; empty elsewhere.
std::string unix_path(const fs::path& path) {
  using to_unix = char*(CDECL*)(const wchar_t*);
  const auto convert = reinterpret_cast<to_unix>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  char* converted = convert != nullptr ? convert(fs::absolute(path).wstring().c_str()) : nullptr;
  if (converted == nullptr) {
    return "";
  }
  std::string result(converted);
  (void)HeapFree(GetProcessHeap(), 0, converted);
  return result;
}

// Starts `command` with Wine's /bin/sh, in the background, its streams
// on /dev/null: Wine cannot wait for a POSIX program, so what it does comes
// back through files. False where there is no /bin/sh, as on Windows
// itself.
// `command` holds no double quote: it is one quoted argument of /bin/sh.
bool start_unix(const std::string& command) {
  std::wstring line =
      L"/bin/sh -c \"" + fs::path("exec </dev/null >/dev/null 2>&1; " + command).wstring() + L"\"";
  STARTUPINFOW start{};
  start.cb = sizeof start;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &start,
                      &process)) {
    return false;
  }
  (void)CloseHandle(process.hThread);
  (void)CloseHandle(process.hProcess);
  return true;
}

// Whether `millis` milliseconds have passed since `start`, a
// GetTickCount64(): by the clock, since a Sleep(1) takes longer than 1 ms
// on a busy machine.
bool past(ULONGLONG start, int millis) {
  return GetTickCount64() - start >= static_cast<ULONGLONG>(millis);
}

// Waits up to `millis` for `file` to exist; its content, or nothing.
bool wait_for_file(const fs::path& file, int millis, std::string& content) {
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    std::error_code error;
    if (fs::exists(file, error)) {
      content = file_text(file);
      return true;
    }
    if (past(start, millis)) {
      return false;
    }
    Sleep(1);
  }
}

// A fresh folder for the files through which a POSIX helper answers.
fs::path helper_folder(const char* kind) {
  static int count = 0;
  const fs::path folder = fs::temp_directory_path() /
                          (std::string("frame_export_") + kind + "_" +
                           std::to_string(GetCurrentProcessId()) + "_" + std::to_string(count++));
  std::error_code error;
  fs::remove_all(folder, error);
  fs::create_directories(folder, error);
  return folder;
}

}  // namespace

std::string sh_path(const fs::path& path) {
  return unix_path(path);
}

bool run_sh(const std::string& command, int millis) {
  const fs::path folder = helper_folder("sh");
  std::string status;
  // The status is written under another name and renamed into place, so
  // that the file is never seen before it holds the status.
  const std::string status_file = sh_quoted(unix_path(folder / "status"));
  const bool ended = start_unix(command + "; echo $? >" + status_file + ".tmp && mv " +
                                status_file + ".tmp " + status_file) &&
                     wait_for_file(folder / "status", millis, status);
  std::error_code error;
  fs::remove_all(folder, error);
  return ended && status == "0\n";
}

namespace {

// The environment variable `name`, or `otherwise` if it is not set.
std::string environment_or(const char* name, const char* otherwise) {
  char value[4096] = "";
  const DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
  return length > 0 && length < sizeof value ? value : otherwise;
}

}  // namespace

// Wine, with the prefix and settings that the tests run in, and the loader
// that runs this test, which Wine names in WINELOADER: where the kernel
// runs no 32-bit programs, the plain "wine" may pick a 32-bit loader.
std::string sh_program_prefix() {
  const std::string prefix = environment_or("WINEPREFIX", "");
  const std::string loader = environment_or("WINELOADER", "wine");
  return (prefix.empty() ? "" : "WINEPREFIX=" + sh_quoted(prefix) + " ") +
         "WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' " + sh_quoted(loader) + " ";
}

// Ctrl+C, which the tool must end with as Windows' default handler does.
const host_interrupt HOST_INTERRUPTS[] = {
    {"Ctrl+C", 2, static_cast<int>(STATUS_CONTROL_C_EXIT)},
};
const int HOST_INTERRUPT_COUNT = 1;
const bool HOST_CAN_IGNORE_SIGNALS = false;

const bool HOST_INTERRUPTS_ON_THEIR_OWN_THREAD = true;

bool start_piped(const std::string& exe, const fs::path& workdir, const fs::path& err_file,
                 child_output to, piped_child& child, const int*) {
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
  // The tool ignores its arguments; this one names the run to
  // interrupt_piped.
  static int runs = 0;
  const int token = runs++;
  std::wstring command = L"\"" + fs::path(exe).wstring() + L"\" " + run_name(token);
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
           reinterpret_cast<std::intptr_t>(read_end), token};
  return true;
}

long read_piped(const piped_child& child, char* buffer, std::size_t size, int millis) {
  const auto pipe = reinterpret_cast<HANDLE>(child.output);
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    DWORD ready = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &ready, nullptr)) {
      return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    }
    if (ready > 0) {
      break;
    }
    if (past(start, millis)) {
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
// it as Ctrl+C, and Wine runs POSIX programs: the signal comes from pkill,
// matched on the run's name among the tool's arguments, so that only this
// test's tool gets it. (The bracket keeps the pattern from matching the
// shell that runs pkill.) On Windows itself there is no /bin/sh, and this
// returns false.
// pkill answers at once, or within a few seconds on a busy machine.
bool interrupt_piped(const piped_child& child, int signal) {
  const std::string name = fs::path(run_name(child.token)).string();
  return run_sh("/usr/bin/pkill -" + std::to_string(signal) + " -f '[" + name.substr(0, 1) + "]" +
                    name.substr(1) + "( |$)'",
                30000);  // pkill's status 0: it found the tool and signalled it
}

bool wait_piped(const piped_child& child, int millis, int& status) {
  const HANDLE process = reinterpret_cast<HANDLE>(child.process);
  const DWORD waited = WaitForSingleObject(process, static_cast<DWORD>(millis));
  if (waited == WAIT_TIMEOUT) {
    return false;
  }
  DWORD code = 0;
  status = waited == WAIT_OBJECT_0 && GetExitCodeProcess(process, &code) ? static_cast<int>(code)
                                                                         : -1000;
  (void)CloseHandle(process);
  return true;
}

void kill_piped(const piped_child& child) {
  (void)TerminateProcess(reinterpret_cast<HANDLE>(child.process), 1);
}

// Windows has no stop signal that a test can send.
bool pause_piped(const piped_child&, bool) {
  return false;
}

std::string make_write_only_folder(const fs::path& /*folder*/) {
  return "";
}

void give_folder_back(const fs::path& /*folder*/) {}

std::string run_as_a_user(const fs::path&) {
  return "";
}
