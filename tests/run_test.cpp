// End-to-end runs of the built tool on generated images at its built-in path.
// This build of the tool reaches that path inside the build tree.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>

#include "image_reader.h"
#include "platform.h"
#include "run_tool.h"
#include "test_support.h"

#ifndef FRAME_EXPORT_EXE
#error "FRAME_EXPORT_EXE must name the tool built for the tests"
#endif

namespace fs = std::filesystem;

namespace {

// Made absolute before any test changes folder. Under Wine, a POSIX path
// becomes one on the drive that maps the POSIX root.
const std::string tool = fs::absolute(FRAME_EXPORT_EXE).string();

// The three progress lines of frame n, written out independently of the tool.
std::string frame_lines(int n, bool with_third = true) {
  char digits[4];
  std::snprintf(digits, sizeof digits, "%03d", n);
  std::string text = std::string("podaje numer ramki:") + digits + CONSOLE_LINE_END +
                     "podaje offset: " + std::to_string(4104 * n + 8) + CONSOLE_LINE_END;
  if (with_third) {
    text += std::string("numner ") + digits[2] + digits[1] + digits[0] + CONSOLE_LINE_END;
  }
  return text;
}

// One console line as it reaches a file.
std::string line(const char* text) {
  return std::string(text) + CONSOLE_LINE_END;
}

std::string lines_before(int n) {
  std::string text;
  for (int k = 0; k < n; ++k) {
    text += frame_lines(k);
  }
  return text;
}

// Puts `image` at the tool's image path, or removes what is there.
void place_image(const std::optional<bytes>& image) {
  const fs::path path = host_path(IMAGE_PATH);
  std::error_code ignored;
  fs::remove(path, ignored);
  if (image) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(write_file(path.string(), *image));
  }
}

int frame_files_in(const fs::path& dir) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    count += entry.path().filename().string().rfind("ramka", 0) == 0 ? 1 : 0;
  }
  return count;
}

// Checks that frames 0 to kept-1 are in `dir`, byte for byte, and no others.
void expect_frames(const fs::path& dir, const bytes& image, int kept) {
  for (int n = 0; n < kept; ++n) {
    const std::string name = expected_frame_name(n);
    ASSERT_EQ(file_bytes((dir / name).string()), expected_frame(image, n)) << name;
  }
}

class Run : public ::testing::Test {
 protected:
  void TearDown() override { place_image(std::nullopt); }
  scoped_temp_dir work_;
};

TEST_F(Run, FullRunWritesEveryFrameExactly) {
  const bytes image = sample_image(1000);
  place_image(image);
  const tool_run r = run_tool(tool, work_.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, lines_before(1000));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(frame_files_in(work_.path()), 1000);
  expect_frames(work_.path(), image, 1000);
}

TEST_F(Run, ArgumentsOldFilesAndExtraImageBytesChangeNothing) {
  bytes image = sample_image(1000);
  image.insert(image.end(), 5000, 0x77);  // bytes after frame 999 are ignored
  place_image(image);
  ASSERT_TRUE(write_file(work_.file("ramka010.bin"), bytes(9000, 1)));  // cut to size
  const tool_run r = run_tool(tool, work_.path(), "-h --help ramka.img");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, lines_before(1000));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(frame_files_in(work_.path()), 1000);
  expect_frames(work_.path(), image, 1000);
}

TEST_F(Run, FailureStopsTheRunAndKeepsEarlierFrames) {
  const bytes full = sample_image(1000);
  const bytes cut(full.begin(), full.begin() + payload_offset(600) + 100);
  struct {
    const char* what;
    std::optional<bytes> image;
    const char* folder;     // a folder of this name stands in the working folder
    const char* full_disk;  // this name leads to a device that is always full
    int failing_frame;
    const char* last_line;  // after the failing frame's first two lines
    const char* err;        // the line on standard error, if any
    int status;
  } const cases[] = {
      {"no image", std::nullopt, nullptr, nullptr, 0, "Blad otwarcia pliku", "",
       EXIT_STATUS_MINUS_ONE},
      {"image cut inside a payload", cut, nullptr, nullptr, 600, "Blad odczytu pliku", "",
       EXIT_STATUS_MINUS_ONE},
      {"image ends before the last frame", sample_image(999), nullptr, nullptr, 999,
       "Blad odczytu pliku", "", EXIT_STATUS_MINUS_ONE},
      {"frame file cannot be opened", full, "ramka005.bin", nullptr, 5, "numner 500",
       "Cannot open output file.", 1},
      {"frame file cannot be written", full, nullptr, "ramka007.bin", 7, "numner 700",
       "Cannot write output file.", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scoped_temp_dir work;
    place_image(c.image);
    if (c.folder != nullptr) {
      fs::create_directory(work.path() / c.folder);
    }
    if (c.full_disk != nullptr) {
      std::error_code error;
      fs::create_symlink("/dev/full", work.path() / c.full_disk, error);
      if (error || !fs::exists("/dev/full")) {
        continue;  // no /dev/full on this host
      }
    }
    const tool_run r = run_tool(tool, work.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, lines_before(c.failing_frame) + frame_lines(c.failing_frame, false) +
                         line(c.last_line));
    EXPECT_EQ(r.err, *c.err != '\0' ? line(c.err) : "");
    // Earlier frames stay; the failing frame leaves no file of its own.
    const int leftovers = (c.folder != nullptr) ? 1 : 0;
    EXPECT_EQ(frame_files_in(work.path()), c.failing_frame + leftovers);
    expect_frames(work.path(), full, c.failing_frame);
    if (c.full_disk != nullptr) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(work.path() / c.full_disk)));
    }
  }
}

TEST_F(Run, LogOfBothStreamsReadsInOrder) {
  place_image(sample_image(1000));
  fs::create_directory(work_.path() / "ramka005.bin");
  int status = 0;
  const std::string log = run_tool_one_log(tool, work_.path(), status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(log, lines_before(6) + line("Cannot open output file."));
}

}  // namespace
