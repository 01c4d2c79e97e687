// A test copy of the tool whose write of frame 5's file, under its
// temporary name ramka005.bin.part (or its own name, should the tool write
// it there), writes half of the frame and then waits, as on a share that
// stalls, for as long as the test likes. The test names a folder in
// the environment variable FRAME_EXPORT_TEST_HOLD; without it, nothing
// waits. In that folder:
//   waiting  made by the tool once half of the frame is written
//   go       made by the test: the rest is written
//   fail     made by the test: the rest fails for want of space
// The tool waits a minute at most, so that nothing outlives a failed test.
// Every other call is passed on.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tool_fault.h"

namespace fs = std::filesystem;

int tool_close(int file) {
  return real_close(file);
}

long tool_write(int file, const void* buffer, unsigned size) {
  static bool held = false;
  const char* folder = std::getenv("FRAME_EXPORT_TEST_HOLD");
  if (held || folder == nullptr || size < 2 ||
      !(open_file_is(file, "ramka005.bin.part") || open_file_is(file, "ramka005.bin"))) {
    return real_write(file, buffer, size);
  }
  held = true;
  const long half = real_write(file, buffer, size / 2);
  if (half <= 0) {
    return half;
  }
  const fs::path control(folder);
  { std::ofstream waiting(control / "waiting"); }
  std::error_code error;
  for (int waited = 0; waited < 6000; ++waited) {
    if (fs::exists(control / "fail", error)) {
      set_errno_no_space();
      return -1;
    }
    if (fs::exists(control / "go", error)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return half;
}
