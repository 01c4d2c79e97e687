#pragma once

// What the end-to-end tests of the built tool share: its copies, its image
// at the built-in path, and what a run must print and leave. This build of
// the tool reaches that path inside the build tree.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "run_tool.h"
#include "sample_image.h"
#include "test_support.h"

// The tests' copies of the tool, made absolute before any test changes
// folder. Under Wine, a POSIX path becomes one on the drive that maps the
// POSIX root.
extern const std::string TOOL;
// The same, but it runs out of memory for the payload of frame 3.
extern const std::string TOOL_WITHOUT_MEMORY;
// The same, but the close of frame 7's file reports an error, as a delayed
// write error on a network share or a quota does.
extern const std::string TOOL_FAILING_CLOSE;
// The same, but a call on frame HELD_FRAME's files waits while a held_call says
// so (tests/wait_call.cpp).
extern const std::string TOOL_WAITING_CALL;
// The same, but a flush to the disk fails where FRAME_EXPORT_TEST_FAIL_FLUSH
// says (tests/fail_flush.cpp).
extern const std::string TOOL_FAILING_FLUSH;

// Puts `image` at the tool's image path, or removes what is there.
void place_image(const std::optional<bytes>& image);

// The file that the tool reads as its image, as the test writes it: the
// source of a read-only view when the test command has made one.
extern const std::filesystem::path IMAGE_FILE;

// A folder in which nothing can be made or removed, a read-only view of
// READ_ONLY_SOURCE, which the tests write, when the test command has made
// one (as root); empty if it has not.
extern const std::filesystem::path READ_ONLY_FOLDER;
extern const std::filesystem::path READ_ONLY_SOURCE;

// One console line as it reaches a file.
std::string line(const std::string& text);

// The third progress line of frame n, without its line end: the digits
// units first.
std::string third_line(int n);

// The progress lines of frame n, written out independently of the tool:
// all three, or only the first two.
std::string frame_lines(int n, bool with_third = true);

// The progress lines of frames 0 to n-1.
std::string lines_before(int n);

// How many frames' progress lines a run has printed when it puts frame n
// in place, and learns whether its rename is refused: those of every frame
// of n's batch.
int frames_printed_at_rename_of(int n);

// The frame files of frames `from` to `to`-1 of `image`, by name.
folder_content frames_of(const bytes& image, int from, int to);

// Fills `dir` with the frame files of a good export of `image`, as an
// earlier run left them.
void write_earlier_export(const std::filesystem::path& dir, const bytes& image);

// Checks that every frame file in `dir` is an ordinary file with the
// permissions `perms`, by default those that the test's own umask allows:
// a later run by the same user, who is not root, must be able to replace
// it, and on Windows nothing of the temporary file it was written as
// (hidden, temporary) is left on it.
void expect_ordinary_frames(const std::filesystem::path& dir,
                            std::filesystem::perms perms = new_file_perms());

// A working folder for the test, and the tool's image removed after it.
class ToolTest : public ::testing::Test {
 protected:
  void TearDown() override { place_image(std::nullopt); }
  scoped_temp_dir work_;
};
