// A test copy of the tool whose close of frame 7's temporary file,
// ramka007.bin.part, closes the file and then reports an error, as a
// delayed write error on a network share or an exceeded quota is reported
// only at the close. Every other call is passed on.

#include "tool_fault.h"

int tool_close(int file) {
  const bool failing = open_file_is(file, "ramka007.bin.part");
  const int closed = real_close(file);
  if (closed == 0 && failing) {
    set_errno_io();
    return -1;
  }
  return closed;
}

long tool_write(int file, const void* buffer, unsigned size) {
  return real_write(file, buffer, size);
}

void tool_creating(const char*) {}
bool tool_flushing(flushed, const char*) {
  return true;
}
void tool_created(const char*) {}
void tool_renaming(const char*) {}
void tool_interrupted() {}
void tool_ending() {}
