// A test copy of the tool that holds one call on frame HELD_FRAME's file for as
// long as the test likes, as on a share that stalls. The test names a
// folder in the environment variable FRAME_EXPORT_TEST_HOLD, and the call
// in FRAME_EXPORT_TEST_HOLD_AT:
//   before_create  before the call that makes the temporary file
//                  ramka055.bin.part
//   create  once the temporary file has been made, before the call that
//           made it returns
//   write   half of the frame written, under the temporary name (or its own
//           name, should the tool write it there); the default
//   rename  before the temporary file is renamed
//   folder_flush  before the flush that carries the names in the working
//           folder, at the run's end once the last frame is renamed (on
//           Linux the end's syncfs), whatever the frame; the power-cut
//           leg's guest holds its run there while another program's commit
//           of the renames fails
// Without the folder, nothing waits. In the folder:
//   waiting  made by the tool once it holds the call
//   go       made by the test: the call goes on
//   fail     made by the test: the rest of a held write fails for want of
//            space (any other call goes on)
//   interrupting  made by the tool once its interrupt handler is on its
//            way (Windows, where it runs on a thread of its own)
// The tool waits a minute at most, by the clock, so that nothing outlives a
// failed test: longer than any test holds it, and less than CTest's 120 s
// for a test.
//
// Where the interrupt handler runs on a thread of its own (Windows), the
// run's thread goes on while the handler works and while the end of the
// process takes effect. To show that interleaving every time, the handler's
// end of the process first lets a held call go, and then waits a while.
// Every other call is passed on.

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "frame_writer.h"
#include "tool_fault.h"

namespace fs = std::filesystem;

namespace {

const std::string FRAME = frame_file_name(HELD_FRAME);
const std::string TEMPORARY = temporary_file_name(HELD_FRAME);

// The test's folder, if the test holds `call` and it has not been held yet.
const char* holding(const char* call) {
  static bool held = false;
  const char* folder = std::getenv("FRAME_EXPORT_TEST_HOLD");
  const char* at = std::getenv("FRAME_EXPORT_TEST_HOLD_AT");
  if (held || folder == nullptr || std::strcmp(at != nullptr ? at : "write", call) != 0) {
    return nullptr;
  }
  held = true;
  return folder;
}

// Says that the call is held, and waits for the test; false if the test
// says that it fails.
bool hold(const fs::path& control) {
  { std::ofstream waiting(control / "waiting"); }
  std::error_code error;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(control / "fail", error)) {
      return false;
    }
    if (fs::exists(control / "go", error)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

int tool_close(int file) {
  return real_close(file);
}

long tool_write(int file, const void* buffer, unsigned size) {
  if (size < 2 || !(open_file_is(file, TEMPORARY.c_str()) || open_file_is(file, FRAME.c_str()))) {
    return real_write(file, buffer, size);
  }
  const char* folder = holding("write");
  if (folder == nullptr) {
    return real_write(file, buffer, size);
  }
  const long half = real_write(file, buffer, size / 2);
  if (half <= 0) {
    return half;
  }
  if (!hold(folder)) {
    set_errno_no_space();
    return -1;
  }
  return half;
}

namespace {

// Holds `call` on `path`, if it is the held frame's temporary file and the
// test holds that call.
void hold_on_temporary(const char* call, const char* path) {
  if (path_is(path, TEMPORARY.c_str())) {
    if (const char* folder = holding(call)) {
      (void)hold(folder);
    }
  }
}

}  // namespace

void tool_creating(const char* path) {
  hold_on_temporary("before_create", path);
}

void tool_created(const char* path) {
  hold_on_temporary("create", path);
}

void tool_renaming(const char* from) {
  hold_on_temporary("rename", from);
}

bool tool_flushing(flushed what, const char*) {
  if (what == flushed::folder) {
    if (const char* folder = holding("folder_flush")) {
      (void)hold(folder);
    }
  }
  return true;
}

void tool_interrupted() {
  if (const char* folder = std::getenv("FRAME_EXPORT_TEST_HOLD")) {
    std::ofstream interrupting(fs::path(folder) / "interrupting");
  }
}

void tool_ending() {
  const char* folder = std::getenv("FRAME_EXPORT_TEST_HOLD");
  if (folder != nullptr) {
    { std::ofstream go(fs::path(folder) / "go"); }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}
