/*
 * Sets up what the end-to-end tests share and works out what a run must print and leave. The path
 * constants are filled in during static initialisation, where is_read_only probes folders by
 * writing to them, and IMAGE_FILE is derived from TOOL_IMAGE, so TOOL_IMAGE must stay defined
 * above it. Expected text is built up from third_line through frame_lines to lines_before, and
 * expected files come from expected_frame and expected_frame_name.
 */
#include "tool_test.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "frame_writer.h"
#include "image_reader.h"

#if !defined(FRAME_EXPORT_EXE) || !defined(FRAME_EXPORT_NO_MEMORY_EXE) ||                  \
    !defined(FRAME_EXPORT_FAILING_CLOSE_EXE) || !defined(FRAME_EXPORT_WAITING_CALL_EXE) || \
    !defined(FRAME_EXPORT_FAILING_FLUSH_EXE)
#error \
    "FRAME_EXPORT_EXE and the FRAME_EXPORT_*_EXE of its copies must name the tools built for the tests"
#endif
#if !defined(FRAME_EXPORT_IMAGE_SOURCE) || !defined(FRAME_EXPORT_READ_ONLY_FOLDER) || \
    !defined(FRAME_EXPORT_READ_ONLY_SOURCE)
#error \
    "FRAME_EXPORT_IMAGE_SOURCE and FRAME_EXPORT_READ_ONLY_* must name the read-only views' folders"
#endif

namespace fs = std::filesystem;

const std::string TOOL = fs::absolute(FRAME_EXPORT_EXE).string();
const std::string TOOL_WITHOUT_MEMORY = fs::absolute(FRAME_EXPORT_NO_MEMORY_EXE).string();
const std::string TOOL_FAILING_CLOSE = fs::absolute(FRAME_EXPORT_FAILING_CLOSE_EXE).string();
const std::string TOOL_WAITING_CALL = fs::absolute(FRAME_EXPORT_WAITING_CALL_EXE).string();
const std::string TOOL_FAILING_FLUSH = fs::absolute(FRAME_EXPORT_FAILING_FLUSH_EXE).string();

namespace {

// Where the tool reads its image, written out rather than mapped with the
// tool's own host_path: a wrong mapping cannot then move the test's image
// along with the tool.
const fs::path TOOL_IMAGE = TOOL_IMAGE_PATH;

// Whether the test command has made `folder` a read-only view
// (tests/read_only_view.sh), as when it runs as root.
bool is_read_only(const fs::path& folder) {
  // The error is dropped because the probe decides: a folder that could not be made fails the
  // write too, and counts as read-only.
  std::error_code error;
  fs::create_directories(folder, error);
  const fs::path probe = folder / "probe";
  if (write_file(probe.string(), bytes{1})) {
    fs::remove(probe, error);
    return false;
  }
  return true;
}

}  // namespace

const fs::path READ_ONLY_FOLDER = is_read_only(FRAME_EXPORT_READ_ONLY_FOLDER)
                                      ? fs::absolute(FRAME_EXPORT_READ_ONLY_FOLDER)
                                      : fs::path();
const fs::path READ_ONLY_SOURCE = fs::absolute(FRAME_EXPORT_READ_ONLY_SOURCE);

// When the image's folder is a read-only view of FRAME_EXPORT_IMAGE_SOURCE,
// the tests write the image into that source.
const fs::path IMAGE_FILE = is_read_only(TOOL_IMAGE.parent_path())
                                ? fs::absolute(FRAME_EXPORT_IMAGE_SOURCE) / TOOL_IMAGE.filename()
                                : TOOL_IMAGE;

// The old image goes first, and having none to remove is no error. ASSERT_TRUE returns from this
// function only, so after a failed write the caller still runs on, with the test marked as failed.
void place_image(const std::optional<bytes>& image) {
  std::error_code ignored;
  fs::remove(IMAGE_FILE, ignored);
  if (image) {
    fs::create_directories(IMAGE_FILE.parent_path());
    ASSERT_TRUE(write_file(IMAGE_FILE.string(), *image));
  }
}

std::string line(const std::string& text) {
  return text + CONSOLE_LINE_END;
}

// Takes n from 0 to 999, as the buffer holds three digits and the terminator. Frame 7 is "007" and
// gives "700"; frame 55 gives "550".
std::string third_line(int n) {
  char digits[4];
  std::snprintf(digits, sizeof digits, "%03d", n);
  return std::string("numner ") + digits[2] + digits[1] + digits[0];
}

std::string frame_lines(int n, bool with_third) {
  char digits[4];
  std::snprintf(digits, sizeof digits, "%03d", n);
  // The offset is that of the frame's record, not of its payload, which starts 8 bytes later:
  // frame 2 prints 4104 * 2 + 8 = 8216.
  std::string text = line(std::string("podaje numer ramki:") + digits) +
                     line("podaje offset: " + std::to_string(4104 * n + 8));
  if (with_third) {
    text += line(third_line(n));
  }
  return text;
}

std::string lines_before(int n) {
  std::string text;
  for (int k = 0; k < n; ++k) {
    text += frame_lines(k);
  }
  return text;
}

// Integer division gives n's batch, and the next batch's first frame is the count. With batches of
// 10, frame 25 would give (2 + 1) * 10 = 30. The minimum matters when the last batch is short.
int frames_printed_at_rename_of(int n) {
  return std::min(FRAME_COUNT, (n / FRAMES_PER_FLUSH + 1) * FRAMES_PER_FLUSH);
}

// A frame that the image does not hold whole is still entered, with empty content.
folder_content frames_of(const bytes& image, int from, int to) {
  folder_content frames;
  for (int n = from; n < to; ++n) {
    frames[expected_frame_name(n)] = expected_frame(image, n);
  }
  return frames;
}

void write_earlier_export(const fs::path& dir, const bytes& image) {
  for (int n = 0; n < FRAME_COUNT; ++n) {
    ASSERT_TRUE(write_file((dir / expected_frame_name(n)).string(), expected_frame(image, n)));
  }
}

void expect_ordinary_frames(const fs::path& dir, fs::perms perms) {
  for (int n = 0; n < FRAME_COUNT; ++n) {
    const fs::path file = dir / expected_frame_name(n);
    const fs::perms found = fs::status(file).permissions();
    // std::oct stays in force on the stream, so the second mode is printed in octal too.
    ASSERT_EQ(found, perms) << file << ": mode 0" << std::oct << static_cast<unsigned>(found)
                            << ", not 0" << static_cast<unsigned>(perms);
    ASSERT_TRUE(is_ordinary_file(file)) << file;
  }
}
