// mingw calls the C runtime's and Windows' functions through import
// pointers, such as __imp__close, which -Wl,--wrap does not reach. So this
// file defines those pointers itself, aimed at hooks that call the DLLs'
// own functions. The pointers' names follow each architecture's decoration:
// on x86 a C name gains a leading underscore, and a WINAPI (stdcall) one
// the size of its arguments as well.

#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tool_fault.h"

#if defined(__i386__)
#define CDECL_IMPORT(name) "__imp__" name
#define WINAPI_IMPORT(name, argument_bytes) "__imp__" name "@" argument_bytes
#else
#define CDECL_IMPORT(name) "__imp_" name
#define WINAPI_IMPORT(name, argument_bytes) "__imp_" name
#endif

namespace {

// The function `name` of the loaded DLL `dll`, as a `Function`.
template <typename Function>
Function real(const wchar_t* dll, const char* name) {
  return reinterpret_cast<Function>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(dll), name)));
}

using create_call = HANDLE(WINAPI*)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                                    HANDLE);
using move_call = BOOL(WINAPI*)(LPCSTR, LPCSTR, DWORD);
using terminate_call = BOOL(WINAPI*)(HANDLE, UINT);
using flush_call = BOOL(WINAPI*)(HANDLE);
using handler_call = BOOL(WINAPI*)(PHANDLER_ROUTINE, BOOL);

int __cdecl close_hook(int file) {
  return tool_close(file);
}

int __cdecl write_hook(int file, const void* buffer, unsigned size) {
  return static_cast<int>(tool_write(file, buffer, size));
}

// A file that the create may make is reported before the call, and once it
// exists.
HANDLE WINAPI create_hook(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flags, HANDLE model) {
  static const auto call = real<create_call>(L"kernel32.dll", "CreateFileA");
  const bool makes = disposition == CREATE_NEW || disposition == CREATE_ALWAYS;
  if (makes) {
    tool_creating(path);
  }
  const HANDLE file = call(path, access, share, security, disposition, flags, model);
  if (file != INVALID_HANDLE_VALUE && makes) {
    const DWORD saved = GetLastError();
    tool_created(path);
    SetLastError(saved);
  }
  return file;
}

// MoveFileEx's flags by name, bits without one in hex, as the rename log
// shows them.
std::string move_flag_names(DWORD flags) {
  static const struct {
    DWORD flag;
    const char* name;
  } known[] = {
      {MOVEFILE_REPLACE_EXISTING, "MOVEFILE_REPLACE_EXISTING"},
      {MOVEFILE_COPY_ALLOWED, "MOVEFILE_COPY_ALLOWED"},
      {MOVEFILE_DELAY_UNTIL_REBOOT, "MOVEFILE_DELAY_UNTIL_REBOOT"},
      {MOVEFILE_WRITE_THROUGH, "MOVEFILE_WRITE_THROUGH"},
      {MOVEFILE_CREATE_HARDLINK, "MOVEFILE_CREATE_HARDLINK"},
      {MOVEFILE_FAIL_IF_NOT_TRACKABLE, "MOVEFILE_FAIL_IF_NOT_TRACKABLE"},
  };
  std::string names;
  for (const auto& k : known) {
    if ((flags & k.flag) != 0) {
      names += names.empty() ? "" : "|";
      names += k.name;
      flags &= ~k.flag;
    }
  }
  if (flags != 0 || names.empty()) {
    char rest[16];
    (void)std::snprintf(rest, sizeof rest, "0x%lx", static_cast<unsigned long>(flags));
    names += names.empty() ? "" : "|";
    names += rest;
  }
  return names;
}

// Adds a rename that succeeded to the log that RENAME_LOG_VARIABLE names,
// if any. Through the C runtime's own stream, whose calls do not come back
// through these hooks; each line is flushed at once, so that a tool that
// is ended outright leaves its renames logged.
void log_rename(LPCSTR from, LPCSTR to, DWORD flags) {
  static std::FILE* log = [] {
    const char* path = std::getenv(RENAME_LOG_VARIABLE);
    return path != nullptr ? std::fopen(path, "ab") : nullptr;
  }();
  if (log != nullptr) {
    (void)std::fprintf(log, "%s %s %s\n", from, to, move_flag_names(flags).c_str());
    (void)std::fflush(log);
  }
}

BOOL WINAPI move_hook(LPCSTR from, LPCSTR to, DWORD flags) {
  static const auto call = real<move_call>(L"kernel32.dll", "MoveFileExA");
  tool_renaming(from);
  const BOOL moved = call(from, to, flags);
  if (moved != 0) {
    const DWORD saved = GetLastError();
    log_rename(from, to, flags);
    SetLastError(saved);
  }
  return moved;
}

// The error that a flush failed by the fault reports: the one that
// FLUSH_ERROR_VARIABLE names, or a failed device's.
DWORD failed_flush_error() {
  const char* named = std::getenv(FLUSH_ERROR_VARIABLE);
  char* end = nullptr;
  const unsigned long code = named != nullptr ? std::strtoul(named, &end, 10) : 0;
  return named != nullptr && end != named && *end == '\0' && code != 0
             ? static_cast<DWORD>(code)
             : static_cast<DWORD>(ERROR_IO_DEVICE);
}

// A flush of a folder carries its names; of a file, that file's data.
BOOL WINAPI flush_hook(HANDLE file) {
  static const auto call = real<flush_call>(L"kernel32.dll", "FlushFileBuffers");
  BY_HANDLE_FILE_INFORMATION information{};
  char path[MAX_PATH] = "";
  const bool folder = GetFileInformationByHandle(file, &information) != 0 &&
                      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const DWORD length = folder ? 0 : GetFinalPathNameByHandleA(file, path, sizeof path, 0);
  const bool named = length > 0 && length < sizeof path;
  if (!tool_flushing(folder ? flushed::folder : flushed::frame_data, named ? path : "")) {
    SetLastError(failed_flush_error());
    return FALSE;
  }
  return call(file);
}

// The tool's console handler, which handler_hook puts behind one that
// reports each call first.
PHANDLER_ROUTINE tool_handler = nullptr;

BOOL WINAPI reporting_handler(DWORD event) {
  tool_interrupted();
  return tool_handler(event);
}

BOOL WINAPI handler_hook(PHANDLER_ROUTINE routine, BOOL add) {
  static const auto call = real<handler_call>(L"kernel32.dll", "SetConsoleCtrlHandler");
  if (routine == nullptr || !add) {
    return call(routine, add);
  }
  tool_handler = routine;
  return call(reporting_handler, add);
}

// Only the tool's own end is reported: a program may end another one.
BOOL WINAPI terminate_hook(HANDLE process, UINT status) {
  static const auto call = real<terminate_call>(L"kernel32.dll", "TerminateProcess");
  if (process == GetCurrentProcess() || GetProcessId(process) == GetCurrentProcessId()) {
    tool_ending();
  }
  return call(process, status);
}

}  // namespace

// The import pointers through which the tool makes these calls.
int(__cdecl* close_import)(int) __asm__(CDECL_IMPORT("_close")) = close_hook;
int(__cdecl* write_import)(int, const void*, unsigned) __asm__(CDECL_IMPORT("_write")) = write_hook;
create_call create_import __asm__(WINAPI_IMPORT("CreateFileA", "28")) = create_hook;
move_call move_import __asm__(WINAPI_IMPORT("MoveFileExA", "12")) = move_hook;
terminate_call terminate_import __asm__(WINAPI_IMPORT("TerminateProcess", "8")) = terminate_hook;
flush_call flush_import __asm__(WINAPI_IMPORT("FlushFileBuffers", "4")) = flush_hook;
handler_call handler_import __asm__(WINAPI_IMPORT("SetConsoleCtrlHandler", "8")) = handler_hook;

int real_close(int file) {
  static const auto call = real<int(__cdecl*)(int)>(L"msvcrt.dll", "_close");
  return call(file);
}

long real_write(int file, const void* buffer, unsigned size) {
  static const auto call = real<int(__cdecl*)(int, const void*, unsigned)>(L"msvcrt.dll", "_write");
  return call(file, buffer, size);
}

bool open_file_is(int file, const char* name) {
  char path[MAX_PATH] = "";
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(file));
  const DWORD length = GetFinalPathNameByHandleA(handle, path, sizeof path, 0);
  return length > 0 && length < sizeof path && path_is(path, name);
}

void set_errno_no_space() {
  errno = ENOSPC;
}

void set_errno_io() {
  errno = EIO;
}
