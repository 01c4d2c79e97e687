// Linked into a test copy of the tool: its closes come here. The close of
// ramka007.bin closes the file and then reports an error, as a delayed write
// error on a network share or an exceeded quota is reported only at the
// close. Every other close is passed on.
//
// POSIX: linked with -Wl,--wrap=close. Windows: the C runtime's _close is
// called through its import pointer, which --wrap does not reach, so this
// file defines that pointer itself, and calls the runtime's own _close.

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>

#include <string>
#endif

namespace {

const char FAILING_FILE[] = "ramka007.bin";

// Whether the path of an open file ends in the failing file's name.
bool is_failing(const char* path, std::size_t length) {
  const std::size_t name = sizeof FAILING_FILE - 1;
  return length >= name && std::memcmp(path + length - name, FAILING_FILE, name) == 0;
}

}  // namespace

#ifdef _WIN32
namespace {

int __cdecl failing_close(int file) {
  using close_call = int(__cdecl*)(int);
  static const auto real_close = reinterpret_cast<close_call>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"msvcrt.dll"), "_close")));
  char path[MAX_PATH] = "";
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(file));
  const DWORD length = GetFinalPathNameByHandleA(handle, path, sizeof path, 0);
  const int closed = real_close(file);
  if (closed == 0 && length > 0 && length < sizeof path && is_failing(path, length)) {
    errno = EIO;
    return -1;
  }
  return closed;
}

}  // namespace

// The import pointer through which the tool calls _close.
extern "C" {
int(__cdecl* _imp___close)(int) = failing_close;
}
#else
extern "C" int __real_close(int file);

extern "C" int __wrap_close(int file) {
  char path[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(file);
  const ssize_t length = readlink(link.c_str(), path, sizeof path);
  const int closed = __real_close(file);
  if (closed == 0 && length > 0 && is_failing(path, static_cast<std::size_t>(length))) {
    errno = EIO;
    return -1;
  }
  return closed;
}
#endif
