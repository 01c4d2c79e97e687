#pragma once

// Test copies of the tool with a fault planted in its file calls. Each copy
// links one fault file (fail_close.cpp, wait_call.cpp), which defines the
// tool_* calls below, and the hook file of its host (tool_fault_posix.cpp,
// tool_fault_win32.cpp), which sends the tool's own calls there and gives
// the fault what it needs.

#include <cstring>
#include <string>

// The frame in whose calls the waiting copy of the tool can be held
// (wait_call.cpp), and whose flush the failing copy fails (fail_flush.cpp):
// one that a tool whose progress nobody reads reaches before the pipe
// fills, some 150 frames in.
inline constexpr int HELD_FRAME = 55;

// The tool's close and write calls come here.
int tool_close(int file);
long tool_write(int file, const void* buffer, unsigned size);

// The tool is about to make the new file `path` (as it names it).
void tool_creating(const char* path);

// The tool has just made the new file `path` (as it named it); called
// before the call that made it returns.
void tool_created(const char* path);

// The tool is about to rename the file `from`.
void tool_renaming(const char* from);

// What a flush of the tool's carries to the disk.
enum class flushed {
  frame_data,  // the data of the frame files written
  folder,      // the names in the working folder
};

// The tool is about to flush: `file` names the one file whose data it
// flushes, or is nullptr where the flush covers every file written. False
// if the flush is to fail.
bool tool_flushing(flushed what, const char* file);

// The tool's interrupt handler has been called (Windows, where it runs on
// a thread of its own).
void tool_interrupted();

// The tool's interrupt handler is about to end the process (Windows, where
// the handler runs on a thread of its own while the run goes on).
void tool_ending();

// The C runtime's own calls.
int real_close(int file);
long real_write(int file, const void* buffer, unsigned size);

// Whether the file open as `file` is called `name`, in whatever folder.
bool open_file_is(int file, const char* name);

// Whether `path`, as the tool named it or the host shows it, is the file
// `name` in whatever folder.
inline bool path_is(const char* path, const char* name) {
  const std::size_t length = std::strlen(path);
  const std::size_t size = std::strlen(name);
  if (length < size || std::strcmp(path + length - size, name) != 0) {
    return false;
  }
  return length == size || path[length - size - 1] == '/' || path[length - size - 1] == '\\';
}

// What the hooks of Windows' own calls (tool_fault_win32.cpp) do besides
// passing the calls to a fault, where the environment says:
//   FLUSH_ERROR_VARIABLE  a Win32 error code, in decimal, that a flush which
//           the fault fails reports (ERROR_IO_DEVICE without it): a file
//           system with no flush for folders tells so by its error
//   RENAME_LOG_VARIABLE   a file to which each MoveFileExA that succeeds adds
//           a line "FROM TO FLAGS", the names as the tool gave them and the
//           flags by their names (MOVEFILE_REPLACE_EXISTING|...)
// The POSIX hooks do neither: a failed flush there reports EIO, and a
// rename takes no flags.
#ifdef _WIN32
inline constexpr bool HOOKS_OF_WINDOWS_CALLS = true;
#else
inline constexpr bool HOOKS_OF_WINDOWS_CALLS = false;
#endif
inline constexpr const char* FAIL_FLUSH_VARIABLE =
    "FRAME_EXPORT_TEST_FAIL_FLUSH";  // fail_flush.cpp
inline constexpr const char* FLUSH_ERROR_VARIABLE = "FRAME_EXPORT_TEST_FLUSH_ERROR";
inline constexpr const char* RENAME_LOG_VARIABLE = "FRAME_EXPORT_TEST_RENAME_LOG";

// What the POSIX hooks (tool_fault_posix.cpp) do besides, where the
// environment says:
//   FOLDER_FS_VARIABLE      "fat", "exfat" or "ext4": the working folder's
//           statfs gives that file system's magic number; "unknown": it
//           fails
//   UNKNOWN_TYPES_VARIABLE  set: every entry that readdir gives has the type
//           DT_UNKNOWN, as some file systems leave it
//   CALL_LOG_VARIABLE       a file to which each call below adds a line:
//           "create PATH" (a file made), "hold PATH" (an O_PATH open),
//           "release PATH" (its close), "rename FROM TO" and "remove
//           PATH" (ones that succeeded), "syncfs PATH", "fsync PATH" and
//           "setflags PATH" (PATH the file's as /proc shows it), the names
//           as the tool gave them
//   FAIL_CALL_VARIABLE      "syncfs N" or "fsync N": the N-th such call (from
//           1) fails with EIO; "setflags N": with EROFS
//   RENAME_PAUSE_VARIABLE   milliseconds for which the rename of frame
//           HELD_FRAME's temporary file waits first, as in a starved run
inline constexpr const char* FOLDER_FS_VARIABLE = "FRAME_EXPORT_TEST_FOLDER_FS";
inline constexpr const char* UNKNOWN_TYPES_VARIABLE = "FRAME_EXPORT_TEST_UNKNOWN_TYPES";
inline constexpr const char* CALL_LOG_VARIABLE = "FRAME_EXPORT_TEST_CALL_LOG";
inline constexpr const char* FAIL_CALL_VARIABLE = "FRAME_EXPORT_TEST_FAIL_CALL";
inline constexpr const char* RENAME_PAUSE_VARIABLE = "FRAME_EXPORT_TEST_RENAME_PAUSE";

// Sets errno as a full disk (ENOSPC) or a failed device (EIO) does.
void set_errno_no_space();
void set_errno_io();
