// A test copy of the tool whose flush to the disk fails, as when the disk
// reports an error on the way, where the environment variable
// FRAME_EXPORT_TEST_FAIL_FLUSH says:
//   data    the flush that carries frame HELD_FRAME's data: that frame's
//           own flush where each frame is flushed, else its batch's
//   folder  the flush of the working folder's names, at the end of the run
// On Windows the failed flush reports the Win32 error that
// FRAME_EXPORT_TEST_FLUSH_ERROR names, as a file system with no flush for
// folders does, or ERROR_IO_DEVICE (tool_fault.h). Every other call is
// passed on.

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "frame_writer.h"
#include "tool_fault.h"

namespace {

const std::string TEMPORARY = temporary_file_name(HELD_FRAME);

bool failing(const char* what) {
  const char* fault = std::getenv(FAIL_FLUSH_VARIABLE);
  return fault != nullptr && std::strcmp(fault, what) == 0;
}

}  // namespace

bool tool_flushing(flushed what, const char* file) {
  if (what == flushed::folder) {
    return !failing("folder");
  }
  std::error_code error;
  const bool carries_held_frame = file != nullptr ? path_is(file, TEMPORARY.c_str())
                                                  : std::filesystem::exists(TEMPORARY, error);
  return !(carries_held_frame && failing("data"));
}

int tool_close(int file) {
  return real_close(file);
}

long tool_write(int file, const void* buffer, unsigned size) {
  return real_write(file, buffer, size);
}

void tool_creating(const char*) {}
void tool_created(const char*) {}
void tool_renaming(const char*) {}
void tool_interrupted() {}
void tool_ending() {}
