#include "platform.h"  // first: winsock2.h must come before windows.h

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <climits>
#include <cstdio>
#include <string>

// Windows has drive letters, and its C runtime takes forward slashes.
std::string host_path(const char* path) {
  return path;
}

// A write to a pipe whose reader has gone fails with ERROR_BROKEN_PIPE, and
// the process goes on; Windows has no file size limit: nothing to do.
void ignore_write_signals() {}

// By default, opening a file on a removable drive with no medium in it, as
// D: often is, puts up a "No Disk" message box and waits until somebody
// clicks. With critical errors failed, the image then fails to open like a
// missing file. The other flags that the process was given are kept.
void fail_without_dialogs() {
  const UINT inherited = SetErrorMode(SEM_FAILCRITICALERRORS);
  (void)SetErrorMode(inherited | SEM_FAILCRITICALERRORS);
}

namespace {

// The console that a stream shows on, or nullptr when it is redirected.
HANDLE stdout_console = nullptr;
HANDLE stderr_console = nullptr;

HANDLE console_of(std::FILE* stream) {
  DWORD mode = 0;
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0 ? handle : nullptr;
}

}  // namespace

// MSVCRT writes an unbuffered stream as it is given it, and mingw-w64's
// printf gives it a character at a time: on a console, a write per
// character, each one of them drawn on its own. Through MSVCRT even a whole
// line reaches a console a character at a time, converted one by one. So
// a line for a console is written with one WriteFile of its own, and MSVCRT
// is left the redirected streams, buffered: standard output in blocks,
// standard error emptied after each line (MSVCRT has no line buffering;
// _IOLBF means full buffering). Both buffers are valid sizes, so setvbuf
// cannot fail.
void set_up_console() {
  stdout_console = console_of(stdout);
  stderr_console = console_of(stderr);
  (void)std::setvbuf(stdout, nullptr, _IOFBF, 4096);
  (void)std::setvbuf(stderr, nullptr, _IOFBF, 512);
}

// The line is formatted whole first: given to a stream piece by piece,
// even a buffered one, it reaches a pipe in many small writes.
void print_line_v(std::FILE* stream, const char* format, std::va_list args) {
  char line[256];
  const int length = std::vsnprintf(line, sizeof line - 1, format, args);
  if (length <= 0 || length >= static_cast<int>(sizeof line) - 1) {
    return;  // nothing to print: the console lines are short and fixed
  }
  const HANDLE console = stream == stdout   ? stdout_console
                         : stream == stderr ? stderr_console
                                            : nullptr;
  if (console == nullptr) {
    (void)std::fputs(line, stream);  // a text stream: its '\n' reaches the file as CR LF
    if (stream == stderr) {
      (void)std::fflush(stream);
    }
    return;
  }
  // A console gets the line end that a text stream writes: CR LF.
  int size = length;
  if (line[length - 1] == '\n') {
    line[length - 1] = '\r';
    line[length] = '\n';
    ++size;
  }
  DWORD put = 0;
  (void)WriteFile(console, line, static_cast<DWORD>(size), &put, nullptr);
}

namespace {

// The temporary frame files that an interrupt removes: the first
// removal_count of removal_names.
//
// The console control handler runs on a thread of its own, while the run
// goes on. So the run makes, renames and removes a frame's files only while
// it holds this lock, and the handler takes the lock and never gives it
// back: a step that had begun is finished first, and every later one waits
// until the process is gone. Without that, the run could make its
// temporary file just after the handler removed it, or fail to rename one
// that the handler had removed and print an error, while TerminateProcess
// takes effect. A write or a flush is not held up: the handler removes a
// file that is still open, which goes as the process ends.
//
// An SRW lock is not fair: the run's thread may take it again, step after
// step, while the handler waits for it. So the handler says that it is on
// its way before it asks for the lock, and a step that finds that said
// once it holds the lock gives the lock up and starts nothing.
//
// A lock that needs no setting up: the frame writer names files before
// guard_interrupts() has run, as in its tests.
SRWLOCK interrupt_lock = SRWLOCK_INIT;
volatile LONG interrupt_coming = 0;
std::string removal_names[MOST_REMOVED_ON_INTERRUPT];
int removal_count = 0;

// Takes the interrupt lock for a step of the run; never returns once an
// interrupt is on its way.
void lock_for_a_step() {
  AcquireSRWLockExclusive(&interrupt_lock);
  if (InterlockedCompareExchange(&interrupt_coming, 0, 0) != 0) {
    ReleaseSRWLockExclusive(&interrupt_lock);
    for (;;) {
      Sleep(INFINITE);  // the handler ends the process
    }
  }
}

// Runs `step`, a call that makes, renames or removes a frame's file, under
// the interrupt lock, and returns what it returns.
template <typename Step>
auto as_one_step(Step step) {
  lock_for_a_step();
  const auto result = step();
  ReleaseSRWLockExclusive(&interrupt_lock);
  return result;
}

// Ends the process as Windows' default handler does, with the status
// STATUS_CONTROL_C_EXIT. TerminateProcess, not ExitProcess: exiting
// flushes standard output, which a console or pipe that nobody reads can
// hold for ever.
[[noreturn]] void die_interrupted() {
  (void)TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
  for (;;) {
    Sleep(INFINITE);  // TerminateProcess ends this thread too
  }
}

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;  // the default handler's
  }
  // The frame files are always whole: the ones being made are still under
  // their temporary names, which go, as make removes a target it was
  // making. One that is open for sharing deletion, Windows removes as the
  // process ends, before a wait for the process returns. Under Wine the
  // server removes it once it has closed the ended process's handles, and
  // a Windows parent's wait returns after that too; a POSIX parent, such as
  // a shell, may see the end a moment before. The lock is kept until then
  // (see interrupt_lock).
  (void)InterlockedExchange(&interrupt_coming, 1);
  AcquireSRWLockExclusive(&interrupt_lock);
  for (int i = 0; i < removal_count; ++i) {
    (void)DeleteFileA(removal_names[i].c_str());
  }
  die_interrupted();
}

}  // namespace

void guard_interrupts() {
  // Fails only for want of memory; Ctrl+C then ends the run as by default.
  (void)SetConsoleCtrlHandler(on_console_event, TRUE);
}

void interrupt_removes(const std::string& name) {
  lock_for_a_step();
  if (removal_count < MOST_REMOVED_ON_INTERRUPT) {
    removal_names[removal_count++] = name;
  }
  ReleaseSRWLockExclusive(&interrupt_lock);
}

void interrupt_removes_nothing() {
  lock_for_a_step();
  removal_count = 0;
  ReleaseSRWLockExclusive(&interrupt_lock);
}

// The C runtime's low-level calls, always in binary mode: text mode would
// turn bytes 0x0d 0x0a into 0x0a and stop reading at 0x1a.
os_file open_for_reading(const std::string& path) {
  return _open(path.c_str(), _O_RDONLY | _O_BINARY);
}

bool read_exactly_at(os_file file, std::int64_t offset, void* buffer, std::size_t size) {
  if (_lseeki64(file, offset, SEEK_SET) != offset) {
    return false;
  }
  auto* at = static_cast<char*>(buffer);
  while (size > 0) {
    const unsigned chunk = size > INT_MAX ? INT_MAX : static_cast<unsigned>(size);
    const int got = _read(file, at, chunk);
    if (got <= 0) {
      return false;  // 0: the file ends first
    }
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

namespace {

// Opened through CreateFile for one more sharing right than _open gives:
// deletion, so that an interrupt can remove a temporary frame file that is
// still open (guard_interrupts). Returns a C runtime descriptor for it.
os_file open_handle(const std::string& path, DWORD disposition) {
  const HANDLE handle = CreateFileA(path.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return NO_FILE;
  }
  const int file = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  if (file == NO_FILE) {
    (void)CloseHandle(handle);  // no descriptor could be had: the open fails
  }
  return file;
}

}  // namespace

os_file create_for_writing(const std::string& path) {
  return open_handle(path, CREATE_ALWAYS);
}

// CREATE_NEW fails on anything there. Then DeleteFile removes that, a link
// itself rather than what it leads to, and the create is tried once more.
// If DeleteFile fails, as on a folder or a read-only file, the second create
// fails too. The new file is an ordinary one: not hidden, not read-only,
// not temporary, which the rename keeps.
os_file create_new_file(const std::string& path) {
  return as_one_step([&] {
    const os_file file = open_handle(path, CREATE_NEW);
    if (file != NO_FILE) {
      return file;
    }
    (void)DeleteFileA(path.c_str());
    return open_handle(path, CREATE_NEW);
  });
}

// Refused where `to` is a folder, a read-only file, or a file that another
// program holds open without sharing deletion, as a viewer may. With
// MOVEFILE_WRITE_THROUGH, MoveFileEx returns only once the move is on the
// disk.
bool replace_file(const std::string& from, const std::string& to) {
  return as_one_step([&] {
    return MoveFileExA(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  });
}

bool write_all(os_file file, const void* buffer, std::size_t size) {
  const auto* at = static_cast<const char*>(buffer);
  while (size > 0) {
    const unsigned chunk = size > INT_MAX ? INT_MAX : static_cast<unsigned>(size);
    const int put = _write(file, at, chunk);
    if (put <= 0) {
      return false;
    }
    at += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

// Windows has no call that flushes many files at once for a program
// without administrator rights (FlushFileBuffers of the volume needs them),
// so each frame's data is flushed before the file is closed, and the batch
// needs nothing more.
bool flush_file(os_file file) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(file));
  return handle != INVALID_HANDLE_VALUE && FlushFileBuffers(handle) != 0;
}

// Each file's data is on the disk once its own flush_file has returned.
bool flush_written_files() {
  return true;
}

// Every frame is renamed with MOVEFILE_WRITE_THROUGH (see replace_file).
bool flush_put_in_place() {
  return true;
}

// NTFS, FAT and exFAT under Windows take a rename that is written through
// as it is, and a rename cannot replace a folder: nothing to look at.
void look_at_working_folder() {}

bool name_takes_a_file(const std::string& /*name*/) {
  return true;
}

// The renames are on the disk already: MOVEFILE_WRITE_THROUGH (see
// replace_file). The folder's own flush carries them there also where the
// layer beneath takes no notice of that flag, as under Wine, which turns
// this flush into an fsync of the folder. A folder is opened as a file only
// with backup semantics. Where the folder cannot be opened so, as on some
// shares, or its file system has no flush for folders, the renames' own
// write-through stands; a flush that fails for any other reason is a
// failure.
bool flush_folder() {
  const HANDLE folder =
      CreateFileA(".", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) {
    return true;
  }
  const bool flushed = FlushFileBuffers(folder) != 0 || GetLastError() == ERROR_INVALID_FUNCTION ||
                       GetLastError() == ERROR_NOT_SUPPORTED;
  return CloseHandle(folder) != 0 && flushed;
}

bool close_file(os_file file) {
  return _close(file) == 0;
}

bool remove_file(const std::string& path) {
  return as_one_step([&] { return std::remove(path.c_str()) == 0; });
}

// "/?" is how Windows' own programs are asked for help. The exit status is
// read as signed, as %ERRORLEVEL% shows it, STATUS_CONTROL_C_EXIT too. The
// package has no manual page; its guide comes beside the program.
const host_usage& usage_of_host() {
  static const host_usage usage = {
      "frame_export.exe",
      {"--help", "/?"},
      {"  -1     the image could not be opened or read, or memory ran out\n",
       "  -1073741510 (0xC000013A)  stopped by Ctrl+C, Ctrl+Break or closing\n",
       "         the console window\n"},
      "The guide: README.txt, beside frame_export.exe\n",
  };
  return usage;
}
