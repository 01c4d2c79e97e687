// End-to-end runs of the built tool on generated images at its built-in path.
// This build of the tool reaches that path inside the build tree.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "image_reader.h"
#include "run_tool.h"
#include "test_support.h"

#if !defined(FRAME_EXPORT_EXE) || !defined(FRAME_EXPORT_NO_MEMORY_EXE)
#error "FRAME_EXPORT_EXE and FRAME_EXPORT_NO_MEMORY_EXE must name the tools built for the tests"
#endif
#ifndef FRAME_EXPORT_IMAGE_SOURCE
#error "FRAME_EXPORT_IMAGE_SOURCE must name the folder that the image folder may be a view of"
#endif

namespace fs = std::filesystem;

namespace {

// Made absolute before any test changes folder. Under Wine, a POSIX path
// becomes one on the drive that maps the POSIX root.
const std::string tool = fs::absolute(FRAME_EXPORT_EXE).string();
// The same, but it runs out of memory for the payload of frame 3.
const std::string tool_without_memory = fs::absolute(FRAME_EXPORT_NO_MEMORY_EXE).string();

// Where the tool reads its image, written out rather than mapped with the
// tool's own host_path: a wrong mapping cannot then move the test's image
// along with the tool.
const fs::path TOOL_IMAGE = TOOL_IMAGE_PATH;

// Whether the test command has made the image's folder a read-only view of
// FRAME_EXPORT_IMAGE_SOURCE (tests/read_only_image.sh), as when it runs as
// root. The tests then write the image into that source.
const bool IMAGE_READ_ONLY = [] {
  std::error_code error;
  fs::create_directories(TOOL_IMAGE.parent_path(), error);
  const fs::path probe = TOOL_IMAGE.parent_path() / "probe";
  if (write_file(probe.string(), bytes{1})) {
    fs::remove(probe, error);
    return false;
  }
  return true;
}();

// The file that the tool reads as its image, as the test writes it.
const fs::path IMAGE_FILE =
    IMAGE_READ_ONLY ? fs::absolute(FRAME_EXPORT_IMAGE_SOURCE) / TOOL_IMAGE.filename() : TOOL_IMAGE;

// The third progress line of frame n, without its line end: the digits
// units first.
std::string third_line(int n) {
  char digits[4];
  std::snprintf(digits, sizeof digits, "%03d", n);
  return std::string("numner ") + digits[2] + digits[1] + digits[0];
}

// The three progress lines of frame n, written out independently of the tool.
std::string frame_lines(int n, bool with_third = true) {
  char digits[4];
  std::snprintf(digits, sizeof digits, "%03d", n);
  std::string text = std::string("podaje numer ramki:") + digits + CONSOLE_LINE_END +
                     "podaje offset: " + std::to_string(4104 * n + 8) + CONSOLE_LINE_END;
  if (with_third) {
    text += third_line(n) + CONSOLE_LINE_END;
  }
  return text;
}

// One console line as it reaches a file.
std::string line(const std::string& text) {
  return text + CONSOLE_LINE_END;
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
  const fs::path& path = IMAGE_FILE;
  std::error_code ignored;
  fs::remove(path, ignored);
  if (image) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(write_file(path.string(), *image));
  }
}

// Removes the image at the tool's path while the tool runs. Windows refuses
// to remove a file that is open, and the tool has its image open for a
// moment in every frame, so it tries again until the tool waits elsewhere.
void remove_image_under_tool() {
  const fs::path& path = IMAGE_FILE;
  std::error_code error;
  for (int tries = 0; tries < 5000 && fs::exists(path); ++tries) {
    if (!fs::remove(path, error)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ASSERT_FALSE(fs::exists(path)) << error.message();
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
  // Made for reading and writing, as the umask allows: a later run by the
  // same user, who is not root, must be able to replace them.
  for (int n = 0; n < FRAME_COUNT; ++n) {
    const fs::path file = work_.path() / expected_frame_name(n);
    ASSERT_EQ(fs::status(file).permissions(), new_file_perms()) << file;
  }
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

// What a run that fails at `failing_frame` must leave: the progress lines up
// to that frame's first two, then `last_line`; `err` (or nothing) on standard
// error; frames before it, byte for byte, and no file of its own. `leftovers`
// counts other frame-named entries that the test made.
void expect_stopped_at(const tool_run& r, const fs::path& work, const bytes& image,
                       int failing_frame, const std::string& last_line, const char* err, int status,
                       int leftovers = 0) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.out,
            lines_before(failing_frame) + frame_lines(failing_frame, false) + line(last_line));
  EXPECT_EQ(r.err, err != nullptr ? line(err) : "");
  EXPECT_EQ(frame_files_in(work), failing_frame + leftovers);
  expect_frames(work, image, failing_frame);
}

TEST_F(Run, FailureStopsTheRunAndKeepsEarlierFrames) {
  const bytes full = sample_image(1000);
  const bytes cut(full.begin(), full.begin() + payload_offset(600) + 100);
  struct {
    const char* what;
    std::optional<bytes> image;
    const char* folder;  // a folder of this name stands in the working folder
    int failing_frame;
    const char* last_line;  // after the failing frame's first two lines
    const char* err;        // the line on standard error, if any
    int status;
    const std::string* exe = &tool;
  } const cases[] = {
      {"no image", std::nullopt, nullptr, 0, "Blad otwarcia pliku", nullptr, EXIT_STATUS_MINUS_ONE},
      {"no memory for a payload", full, nullptr, 3, "Blad calloc", nullptr, EXIT_STATUS_MINUS_ONE,
       &tool_without_memory},
      {"image cut inside a payload", cut, nullptr, 600, "Blad odczytu pliku", nullptr,
       EXIT_STATUS_MINUS_ONE},
      {"image ends before the last frame", sample_image(999), nullptr, 999, "Blad odczytu pliku",
       nullptr, EXIT_STATUS_MINUS_ONE},
      {"frame file cannot be opened", full, "ramka005.bin", 5, "numner 500",
       "Cannot open output file.", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scoped_temp_dir work;
    place_image(c.image);
    if (c.folder != nullptr) {
      fs::create_directory(work.path() / c.folder);
    }
    const tool_run r = run_tool(*c.exe, work.path());
    expect_stopped_at(r, work.path(), full, c.failing_frame, c.last_line, c.err, c.status,
                      c.folder != nullptr ? 1 : 0);
  }
}

TEST_F(Run, FrameFileOnAFullDeviceStopsTheRun) {
  const bytes image = sample_image(1000);
  place_image(image);
  if (!link_to_full_device(work_.path() / "ramka007.bin")) {
    GTEST_SKIP() << "this host has no device that is always full";
  }
  const tool_run r = run_tool(tool, work_.path());
  expect_stopped_at(r, work_.path(), image, 7, "numner 700", "Cannot write output file.", 1);
  EXPECT_FALSE(fs::exists(fs::symlink_status(work_.path() / "ramka007.bin")));
}

TEST_F(Run, DiskThatFillsUpStopsTheRun) {
  if (SMALL_DISK.empty()) {
    GTEST_SKIP() << "no small disk to fill: the test command mounts one when it runs as root";
  }
  const bytes image = sample_image(1000);
  place_image(image);
  scoped_temp_dir work(SMALL_DISK);
  const int fit = files_that_fit(work.path());
  ASSERT_GT(fit, 0);
  ASSERT_LT(fit, 100);
  const tool_run r = run_tool(tool, work.path());
  // The frame that finds the disk full leaves no partial file.
  expect_stopped_at(r, work.path(), image, fit, third_line(fit), "Cannot write output file.", 1);
}

// The file system takes part of frame 0's file, then refuses the rest: a
// short write, then a failing one. No part of a frame may be kept.
TEST_F(Run, FrameFileCutShortStopsTheRun) {
  const std::string limit = limit_file_size(2048);
  if (limit.empty()) {
    GTEST_SKIP() << "this host cannot limit the size of the files a program writes";
  }
  const bytes image = sample_image(1000);
  place_image(image);
  const tool_run r = run_tool(tool, work_.path(), "", limit);
  expect_stopped_at(r, work_.path(), image, 0, third_line(0), "Cannot write output file.", 1);
}

// At any moment the tool holds its console streams and at most the image or
// one frame file. A file left open in every frame would run out of these
// within the first few frames.
TEST_F(Run, FullRunNeedsFewOpenFiles) {
  const std::string limit = limit_open_files(16);
  if (limit.empty()) {
    GTEST_SKIP() << "this host cannot limit the files a program holds open: Windows' C "
                    "runtime allows 2048, more than a run that leaks one a frame needs";
  }
  const bytes image = sample_image(1000);
  place_image(image);
  const tool_run r = run_tool(tool, work_.path(), "", limit);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, lines_before(1000));
  EXPECT_EQ(r.err, "");
  expect_frames(work_.path(), image, 1000);
}

// The image is only read: from a read-only mount, as from a CD or a
// read-only share on drive D:, it exports in full.
TEST_F(Run, ReadOnlyImageExportsInFull) {
  if (!IMAGE_READ_ONLY) {
    GTEST_SKIP() << "the image's folder can be written: the test command makes it a "
                    "read-only mount when it runs as root";
  }
  const bytes image = sample_image(1000);
  place_image(image);
  const tool_run r = run_tool(tool, work_.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  expect_frames(work_.path(), image, 1000);
}

// Started from a folder on the image's own drive, as by a user who exports
// next to the image. On Windows a path that lost its slash after the drive
// letter ("d:Ksiazka/...") would then be taken from that folder, not from
// the drive's root.
TEST_F(Run, ExportFromAFolderOnTheImagesDrive) {
  const bytes image = sample_image(1000);
  place_image(image);
  const fs::path frames = TOOL_IMAGE.parent_path().parent_path() / "frames";
  std::error_code error;
  fs::remove_all(frames, error);
  ASSERT_TRUE(fs::create_directories(frames, error)) << error.message();
  const tool_run r = run_tool(tool, frames);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  expect_frames(frames, image, 1000);
  fs::remove_all(frames, error);
}

// A full image at the tool's path, and the tool started on it with its
// standard output into a small pipe.
class PipedRun : public Run {
 protected:
  void SetUp() override {
    place_image(image_);
    run_.emplace(tool, work_.path());
    if (!run_->started()) {
      GTEST_SKIP() << "this host cannot start the tool with its output into a small pipe";
    }
  }
  void TearDown() override {
    run_.reset();  // the tool has ended before its image goes
    Run::TearDown();
  }
  const bytes image_ = sample_image(1000);
  std::optional<piped_run> run_;
};

// Part of the progress always reaches the pipe after its reader has gone,
// since the pipe and the tool's buffer hold far less than a whole run prints.
TEST_F(PipedRun, ReaderThatStopsEarlyCutsNothingShort) {
  piped_run& run = *run_;
  EXPECT_EQ(run.read_lines(3), frame_lines(0));
  run.close_output();
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(run.err(), "");
  EXPECT_EQ(frame_files_in(work_.path()), 1000);
  expect_frames(work_.path(), image_, 1000);
}

// The image is opened afresh for every frame, so a frame is exported only if
// the image is there when its turn comes.
TEST_F(PipedRun, ImageThatGoesMissingEndsTheRunAtThatFrame) {
  piped_run& run = *run_;
  // Frame 1's first line comes after frame 0's file is written. The tool
  // then waits on the pipe within some 150 frames, far from the end.
  std::string out = run.read_lines(4);
  ASSERT_EQ(out, frame_lines(0) + line("podaje numer ramki:001"));
  remove_image_under_tool();
  out += run.read_rest();
  EXPECT_EQ(run.wait(), EXIT_STATUS_MINUS_ONE);
  EXPECT_EQ(run.err(), "");
  // The first frame whose turn came after the removal fails; those before stay.
  const int kept = frame_files_in(work_.path());
  EXPECT_GE(kept, 1);
  EXPECT_LT(kept, 1000);
  EXPECT_EQ(out, lines_before(kept) + frame_lines(kept, false) + line("Blad otwarcia pliku"));
  expect_frames(work_.path(), image_, kept);
}

// Fills `dir` with the frame files of a good export of `image`, as an
// earlier run left them.
void write_earlier_export(const fs::path& dir, const bytes& image) {
  for (int n = 0; n < FRAME_COUNT; ++n) {
    ASSERT_TRUE(write_file((dir / expected_frame_name(n)).string(), expected_frame(image, n)));
  }
}

// Held on a full pipe, the tool waits in a console write with no frame file
// open. An interrupt then ends it at once, as the interrupt ends a program
// on its host, and no frame file, new or left by the earlier run, is broken.
TEST_F(Run, InterruptWhileTheReaderWaitsBreaksNoFrameFile) {
  const bytes image = sample_image(1000);
  place_image(image);
  for (int i = 0; i < HOST_INTERRUPT_COUNT; ++i) {
    const host_interrupt& kind = HOST_INTERRUPTS[i];
    SCOPED_TRACE(kind.name);
    scoped_temp_dir work;
    write_earlier_export(work.path(), image);
    piped_run run(tool, work.path());
    ASSERT_TRUE(run.started());
    ASSERT_EQ(run.read_lines(3), frame_lines(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the pipe fills
    if (!run.interrupt(kind.signal)) {
      GTEST_SKIP() << "this host cannot send the tool an interrupt";
    }
    (void)run.read_rest();
    EXPECT_EQ(run.wait(), kind.status);
    EXPECT_EQ(run.err(), "");
    EXPECT_EQ(frame_files_in(work.path()), 1000);
    expect_frames(work.path(), image, 1000);
  }
}

// As with `frame_export | less` and less paused: the reader stays and reads
// nothing, and the tool must still go.
TEST_F(Run, InterruptEndsTheRunWhileTheReaderIsStuck) {
  if (HOST_INTERRUPT_COUNT == 0) {
    GTEST_SKIP() << "this host cannot send the tool an interrupt";
  }
  place_image(sample_image(1000));
  piped_run run(tool, work_.path());
  ASSERT_TRUE(run.started());
  ASSERT_EQ(run.read_lines(3), frame_lines(0));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the pipe fills
  if (!run.interrupt(HOST_INTERRUPTS[0].signal)) {
    GTEST_SKIP() << "this host cannot send the tool an interrupt";
  }
  ASSERT_TRUE(run.ended_within(1000)) << "the tool is still running a second after the interrupt";
  EXPECT_EQ(run.wait(), HOST_INTERRUPTS[0].status);
}

// Frame 5's file is a FIFO, so the tool's open of it waits until the test
// reads it: the tool holds the frame file open for as long as the test
// likes. An interrupt then must wait until the file is whole.
TEST_F(Run, InterruptWhileAFrameFileIsOpenWaitsUntilItIsWhole) {
  const bytes image = sample_image(1000);
  place_image(image);
  for (int i = 0; i < HOST_INTERRUPT_COUNT; ++i) {
    const host_interrupt& kind = HOST_INTERRUPTS[i];
    SCOPED_TRACE(kind.name);
    scoped_temp_dir work;
    write_earlier_export(work.path(), image);
    for (int n = 0; n <= 5; ++n) {
      fs::remove(work.path() / expected_frame_name(n));
    }
    const fs::path held = work.path() / expected_frame_name(5);
    if (!make_waiting_file(held)) {
      GTEST_SKIP() << "this host cannot make a file whose open waits for a reader "
                      "(Windows has no FIFO; Wine opens one without waiting)";
    }
    piped_run run(tool, work.path());
    ASSERT_TRUE(run.started());
    // Frame 4's file is whole just before frame 5's is opened.
    const fs::path before = work.path() / expected_frame_name(4);
    for (int tries = 0; tries < 10000 && file_bytes(before.string()).size() != 4096; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into the open
    ASSERT_TRUE(run.interrupt(kind.signal));
    ASSERT_FALSE(run.ended_within(300)) << "the interrupt ended the tool with a frame file open";
    EXPECT_EQ(read_waiting_file(held), expected_frame(image, 5));
    EXPECT_EQ(run.wait(), kind.status);
    EXPECT_EQ(run.err(), "");
    for (int n = 0; n < FRAME_COUNT; ++n) {
      if (n != 5) {
        const std::string name = expected_frame_name(n);
        ASSERT_EQ(file_bytes((work.path() / name).string()), expected_frame(image, n)) << name;
      }
    }
  }
}

// Redirected, the progress goes out in blocks: a few dozen writes for the
// 3000 lines of a full run, where a write per line or per character would
// make thousands. Each read of this pipe takes one write.
TEST_F(Run, RedirectedProgressGoesOutInBlocks) {
  place_image(sample_image(1000));
  piped_run run(tool, work_.path(), child_output::packet_pipe);
  if (!run.started()) {
    GTEST_SKIP() << "this host cannot count the writes into a pipe";
  }
  int writes = 0;
  EXPECT_EQ(run.read_rest(&writes), lines_before(1000));
  EXPECT_EQ(run.wait(), 0);
  EXPECT_GT(writes, 0);
  EXPECT_LE(writes, 60) << "the progress went out in small writes";
}

// What a terminal shows of `text`: each line feed as CR LF.
std::string on_terminal(const std::string& text) {
  std::string shown;
  for (const char c : text) {
    shown += c == '\n' ? "\r\n" : std::string(1, c);
  }
  return shown;
}

// On a terminal each line shows as soon as it is printed, nothing held
// back: with the tool held in the open of frame 5's file (a FIFO), the
// terminal already shows frame 5's third line.
TEST_F(Run, TerminalShowsEachLineAsItIsPrinted) {
  const bytes image = sample_image(1000);
  place_image(image);
  const fs::path held = work_.path() / expected_frame_name(5);
  if (!make_waiting_file(held)) {
    GTEST_SKIP() << "this host cannot make a file whose open waits for a reader";
  }
  piped_run run(tool, work_.path(), child_output::terminal);
  if (!run.started()) {
    GTEST_SKIP() << "this host cannot give the tool a terminal of its own";
  }
  const std::string shown = run.read_until(on_terminal(third_line(5) + "\n"), 2000);
  EXPECT_EQ(shown, on_terminal(lines_before(6)));
  EXPECT_EQ(read_waiting_file(held), expected_frame(image, 5));  // lets the tool go on
  EXPECT_EQ(shown + run.read_rest(), on_terminal(lines_before(1000)));
  EXPECT_EQ(run.wait(), 0);
}

TEST_F(Run, LogOfBothStreamsReadsInOrder) {
  place_image(sample_image(1000));
  fs::create_directory(work_.path() / "ramka005.bin");
  int status = 0;
  const std::string log = run_tool_one_log(tool, work_.path(), status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(log, lines_before(6) + line("Cannot open output file."));
}

// The same when the disk fills up: the failing frame's three lines come
// before the line about it.
TEST_F(Run, LogOfBothStreamsReadsInOrderWhenTheDiskFills) {
  if (SMALL_DISK.empty()) {
    GTEST_SKIP() << "no small disk to fill: the test command mounts one when it runs as root";
  }
  place_image(sample_image(1000));
  scoped_temp_dir work(SMALL_DISK);
  const int fit = files_that_fit(work.path());
  ASSERT_GT(fit, 0);
  int status = 0;
  const std::string log = run_tool_one_log(tool, work.path(), status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(log, lines_before(fit + 1) + line("Cannot write output file."));
}

}  // namespace
