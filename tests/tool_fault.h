#pragma once

// Test copies of the tool with a fault planted in its file calls. Each copy
// links one fault file (fail_close.cpp, wait_write.cpp), which defines
// tool_close and tool_write, and the hook file of its host
// (tool_fault_posix.cpp, tool_fault_win32.cpp), which sends the tool's own
// close and write calls there and gives the fault what it needs.

#include <string>

// The tool's close and write calls come here.
int tool_close(int file);
long tool_write(int file, const void* buffer, unsigned size);

// The C runtime's own calls.
int real_close(int file);
long real_write(int file, const void* buffer, unsigned size);

// Whether the file open as `file` is called `name`, in whatever folder.
bool open_file_is(int file, const char* name);

// Sets errno as a full disk (ENOSPC) or a failed device (EIO) does.
void set_errno_no_space();
void set_errno_io();
