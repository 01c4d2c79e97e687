// mingw calls the C runtime's _close and _write through the import pointers
// __imp___close and __imp___write, which -Wl,--wrap does not reach. So this
// file defines those pointers itself, and calls msvcrt's own functions.

#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstring>

#include "tool_fault.h"

namespace {

FARPROC msvcrt(const char* name) {
  return GetProcAddress(GetModuleHandleW(L"msvcrt.dll"), name);
}

int __cdecl close_hook(int file) {
  return tool_close(file);
}

int __cdecl write_hook(int file, const void* buffer, unsigned size) {
  return static_cast<int>(tool_write(file, buffer, size));
}

}  // namespace

// The import pointers through which the tool calls _close and _write.
extern "C" {
int(__cdecl* _imp___close)(int) = close_hook;
int(__cdecl* _imp___write)(int, const void*, unsigned) = write_hook;
}

int real_close(int file) {
  using close_call = int(__cdecl*)(int);
  static const auto call = reinterpret_cast<close_call>(reinterpret_cast<void*>(msvcrt("_close")));
  return call(file);
}

long real_write(int file, const void* buffer, unsigned size) {
  using write_call = int(__cdecl*)(int, const void*, unsigned);
  static const auto call = reinterpret_cast<write_call>(reinterpret_cast<void*>(msvcrt("_write")));
  return call(file, buffer, size);
}

bool open_file_is(int file, const char* name) {
  char path[MAX_PATH] = "";
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(file));
  const DWORD length = GetFinalPathNameByHandleA(handle, path, sizeof path, 0);
  const std::size_t size = std::strlen(name);
  return length > size && length < sizeof path && path[length - size - 1] == '\\' &&
         std::memcmp(path + length - size, name, size) == 0;
}

void set_errno_no_space() {
  errno = ENOSPC;
}

void set_errno_io() {
  errno = EIO;
}
