// End-to-end runs of the built tool on generated images at its built-in path.
// This build of the tool reaches that path inside the build tree.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "image_reader.h"
#include "run_tool.h"
#include "test_support.h"

#if !defined(FRAME_EXPORT_EXE) || !defined(FRAME_EXPORT_NO_MEMORY_EXE) || \
    !defined(FRAME_EXPORT_FAILING_CLOSE_EXE)
#error \
    "FRAME_EXPORT_EXE, FRAME_EXPORT_NO_MEMORY_EXE and FRAME_EXPORT_FAILING_CLOSE_EXE must name the tools built for the tests"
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
// The same, but the close of ramka007.bin reports an error, as a delayed
// write error on a network share or a quota does.
const std::string tool_failing_close = fs::absolute(FRAME_EXPORT_FAILING_CLOSE_EXE).string();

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
      {"frame file whose close fails", full, nullptr, 7, "numner 700", "Cannot write output file.",
       1, &tool_failing_close},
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

// Under a file size limit (ulimit -f) with SIGXFSZ at its default, a write
// past the limit must fail like one on a full disk, not end the tool. The
// progress goes to a file under the same limit.
TEST_F(Run, FileSizeLimitIsAWriteFailure) {
  if (limit_file_size(0).empty()) {
    GTEST_SKIP() << "this host cannot limit the size of the files a program writes";
  }
  const bytes image = sample_image(1000);
  place_image(image);
  struct {
    const char* what;
    long limit;  // bytes
    int status;
  } const cases[] = {
      // Frame 0's file takes part of the frame, then a write fails.
      {"a frame file cut short", 2048, 1},
      // Not a byte of frame 0's file, nor of the progress.
      {"no file may grow", 0, 1},
      // The frame files fit; the progress log is cut at the limit and the
      // export goes on to the end.
      {"a progress log that fills up", 8192, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scoped_temp_dir work;
    const tool_run r = run_tool(tool, work.path(), "", limit_file_size(c.limit));
    // What the tool prints, as far as the limit lets it reach the file.
    const std::string printed = c.status == 0 ? lines_before(1000) : frame_lines(0);
    EXPECT_EQ(r.out, printed.substr(0, std::min<std::size_t>(printed.size(), c.limit)));
    if (c.status == 0) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      expect_frames(work.path(), image, 1000);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, c.limit > 0 ? line("Cannot write output file.") : "");
      EXPECT_EQ(frame_files_in(work.path()), 0);
    }
  }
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
  std::optional<scoped_temp_dir> frames;
  frames.emplace(TOOL_IMAGE.parent_path().parent_path());
  const fs::path folder = frames->path();
  const tool_run r = run_tool(tool, folder);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  expect_frames(folder, image, 1000);
  frames.reset();
  EXPECT_FALSE(fs::exists(folder)) << "the frames were not cleaned up from " << folder;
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

// How long an interrupted tool may take to end.
constexpr int INTERRUPT_MILLIS = 1000;

// The tool's exit status once it has ended after an interrupt. A tool
// still running INTERRUPT_MILLIS later fails the test, and is killed.
int status_after_interrupt(piped_run& run) {
  if (!run.ended_within(INTERRUPT_MILLIS)) {
    ADD_FAILURE() << "the tool was still running " << INTERRUPT_MILLIS << " ms after the interrupt";
    run.kill();
  }
  return run.wait();
}

// Waits up to 5 s until `file` holds `content`.
bool file_becomes(const fs::path& file, const bytes& content) {
  for (int tries = 0; tries < 5000; ++tries) {
    if (file_bytes(file.string()) == content) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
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
    EXPECT_EQ(status_after_interrupt(run), kind.status);
    EXPECT_EQ(run.err(), "");
    EXPECT_EQ(frame_files_in(work.path()), 1000);
    expect_frames(work.path(), image, 1000);
  }
}

// As with `frame_export | less` and less paused: the reader stays and reads
// nothing, and the tool must still go, whichever of its three lines it
// waits in.
TEST_F(Run, InterruptEndsTheRunWhileTheReaderIsStuck) {
  if (HOST_INTERRUPT_COUNT == 0) {
    GTEST_SKIP() << "this host cannot send the tool an interrupt";
  }
  place_image(sample_image(1000));
  // The tool writes its progress in 4 KiB blocks, and the pipe takes one
  // block; a reader that stops after `read` bytes leaves the tool waiting
  // in the line that fills the block after. Checked by holding interrupts
  // from each line on: on both hosts these rows wait in all three lines.
  const long stops[] = {100, 2 * 4096 + 100, 3 * 4096 + 100, 6 * 4096 + 100};
  for (const long read : stops) {
    SCOPED_TRACE("the reader stops after " + std::to_string(read) + " bytes");
    scoped_temp_dir work;
    piped_run run(tool, work.path());
    ASSERT_TRUE(run.started());
    ASSERT_EQ(run.read_bytes(read), lines_before(1000).substr(0, read));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the pipe fills
    if (!run.interrupt(HOST_INTERRUPTS[0].signal)) {
      GTEST_SKIP() << "this host cannot send the tool an interrupt";
    }
    EXPECT_EQ(status_after_interrupt(run), HOST_INTERRUPTS[0].status);
  }
}

// Frame 5's file is a waiting file: the tool waits in its write of frame 5,
// with the file open, for as long as the test likes. Returns once it waits
// there; frames 0 to 5 of the earlier export in `work` are gone.
void hold_in_frame_5(const fs::path& work, const bytes& image, piped_run& run) {
  ASSERT_TRUE(run.started());
  // Frame 4's file is whole just before frame 5's is opened.
  ASSERT_TRUE(file_becomes(work / expected_frame_name(4), expected_frame(image, 4)))
      << "frame 4's file never came";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into the write
}

// An earlier export in `work`, frames 0 to 5 taken away for the run to
// write again.
void write_export_without_first_frames(const fs::path& work, const bytes& image) {
  write_earlier_export(work, image);
  for (int n = 0; n <= 5; ++n) {
    fs::remove(work / expected_frame_name(n));
  }
}

// Frames other than 5 in `work`: the run's 0 to 4, the earlier 6 to 999.
void expect_frames_but_5(const fs::path& work, const bytes& image) {
  for (int n = 0; n < FRAME_COUNT; ++n) {
    if (n != 5) {
      const std::string name = expected_frame_name(n);
      ASSERT_EQ(file_bytes((work / name).string()), expected_frame(image, n)) << name;
    }
  }
}

// An interrupt while a frame file is open must wait until the file is
// whole.
TEST_F(Run, InterruptWhileAFrameFileIsOpenWaitsUntilItIsWhole) {
  const bytes image = sample_image(1000);
  place_image(image);
  for (int i = 0; i < HOST_INTERRUPT_COUNT; ++i) {
    const host_interrupt& kind = HOST_INTERRUPTS[i];
    SCOPED_TRACE(kind.name);
    scoped_temp_dir work;
    write_export_without_first_frames(work.path(), image);
    waiting_file held(work.path() / expected_frame_name(5));
    if (!held.made()) {
      GTEST_SKIP() << "this host cannot make a file whose write waits for a reader";
    }
    piped_run run(tool, work.path());
    hold_in_frame_5(work.path(), image, run);
    ASSERT_TRUE(run.interrupt(kind.signal));
    ASSERT_FALSE(run.ended_within(300)) << "the interrupt ended the tool with a frame file open";
    bytes written;
    ASSERT_TRUE(held.drain(5000, written)) << "the tool never closed frame 5's file";
    EXPECT_EQ(written, expected_frame(image, 5));
    EXPECT_EQ(status_after_interrupt(run), kind.status);
    EXPECT_EQ(run.err(), "");
    expect_frames_but_5(work.path(), image);
  }
}

// A frame file that never finishes, as on a share that stalls: the first
// interrupt waits for it, the second ends the tool at once and leaves no
// part of the frame.
TEST_F(Run, SecondInterruptEndsARunWhoseFrameFileDoesNotFinish) {
  const bytes image = sample_image(1000);
  place_image(image);
  for (int i = 0; i < HOST_INTERRUPT_COUNT; ++i) {
    const host_interrupt& kind = HOST_INTERRUPTS[i];
    SCOPED_TRACE(kind.name);
    scoped_temp_dir work;
    write_export_without_first_frames(work.path(), image);
    const fs::path frame_5 = work.path() / expected_frame_name(5);
    waiting_file held(frame_5);
    if (!held.made()) {
      GTEST_SKIP() << "this host cannot make a file whose write waits for a reader";
    }
    piped_run run(tool, work.path());
    hold_in_frame_5(work.path(), image, run);
    ASSERT_TRUE(run.interrupt(kind.signal));
    ASSERT_FALSE(run.ended_within(300)) << "the first interrupt ended the tool in its write";
    ASSERT_TRUE(run.interrupt(kind.signal));
    EXPECT_EQ(status_after_interrupt(run), kind.status);
    EXPECT_EQ(run.err(), "");
    if (HOST_REMOVES_WAITING_FILES) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(frame_5))) << "frame 5's file was left";
    }
    expect_frames_but_5(work.path(), image);
  }
  if (!HOST_REMOVES_WAITING_FILES) {
    GTEST_SKIP() << "the tool ended at once, but this host cannot remove a FIFO that is open "
                    "(Wine refuses to delete one), so the removal is not shown";
  }
}

// A signal that the tool was started with ignored, as nohup ignores SIGHUP
// and a shell SIGINT for a background job, stays ignored; the others still
// end it, by themselves.
TEST_F(Run, SignalsIgnoredAtStartStayIgnored) {
  if (!HOST_CAN_IGNORE_SIGNALS) {
    GTEST_SKIP() << "this host cannot start a program with signals ignored";
  }
  const bytes image = sample_image(1000);
  place_image(image);
  // POSIX's own numbers, as in `kill -1`: Windows names no SIGHUP.
  const int hangup = 1;
  const int interrupt = 2;
  const int terminate = 15;
  struct {
    const char* what;
    int ignored[2];  // 0-terminated
    int sent[2];     // in this order, 0 for none
    int status;
  } const cases[] = {
      {"nohup: SIGHUP ignored", {hangup, 0}, {hangup, 0}, 0},
      {"SIGINT ignored, then SIGTERM",
       {interrupt, 0},
       {interrupt, terminate},
       killed_by(terminate)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scoped_temp_dir work;
    write_earlier_export(work.path(), image);
    piped_run run(tool, work.path(), child_output::small_pipe, c.ignored);
    ASSERT_TRUE(run.started());
    ASSERT_EQ(run.read_lines(3), frame_lines(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the pipe fills
    for (const int sig : c.sent) {
      if (sig != 0) {
        ASSERT_TRUE(run.interrupt(sig));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    const std::string rest = run.read_rest();
    EXPECT_EQ(run.wait(), c.status);
    if (c.status == 0) {
      EXPECT_EQ(frame_lines(0) + rest, lines_before(1000));
    }
    EXPECT_EQ(frame_files_in(work.path()), 1000);
    expect_frames(work.path(), image, 1000);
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

// What a terminal shows of console lines: the lines, without the line
// ends that moved the cursor there.
std::string on_screen(const std::string& lines) {
  std::string shown;
  for (const char c : lines) {
    if (c != '\r') {
      shown += c;
    }
  }
  return shown;
}

// On a terminal each line shows as soon as it is printed, nothing held
// back, and each on a line of its own: with the tool held in its write of
// frame 5's file, the screen already shows frame 5's third line.
TEST_F(Run, TerminalShowsEachLineAsItIsPrinted) {
  const bytes image = sample_image(1000);
  place_image(image);
  waiting_file held(work_.path() / expected_frame_name(5));
  if (!held.made()) {
    GTEST_SKIP() << "this host cannot make a file whose write waits for a reader";
  }
  terminal_run run(tool, work_.path());
  if (!run.started()) {
    GTEST_SKIP() << "this host cannot give the tool a terminal of its own";
  }
  EXPECT_EQ(run.shown_once(third_line(5), 10000), on_screen(lines_before(6)));
  bytes written;
  EXPECT_TRUE(held.drain(5000, written)) << "the tool never closed frame 5's file";
  EXPECT_EQ(written, expected_frame(image, 5));
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(run.shown(), on_screen(lines_before(1000)));
}

// With one stream redirected and the other on the terminal, each line goes
// where it belongs: the progress to standard output, the failure to
// standard error.
TEST_F(Run, ConsoleStreamsGoWhereTheyBelong) {
  place_image(sample_image(1000));
  const std::string progress = lines_before(6);
  const std::string error = line("Cannot open output file.");
  struct {
    const char* what;
    bool out_to_file;
    bool err_to_file;
  } const cases[] = {
      {"both on the terminal", false, false},
      {"standard output to a file", true, false},
      {"standard error to a file", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scoped_temp_dir work;
    scoped_temp_dir streams;
    fs::create_directory(work.path() / "ramka005.bin");  // frame 5 fails
    const fs::path out = c.out_to_file ? streams.path() / "out" : fs::path();
    const fs::path err = c.err_to_file ? streams.path() / "err" : fs::path();
    terminal_run run(tool, work.path(), out, err);
    if (!run.started()) {
      GTEST_SKIP() << "this host cannot give the tool a terminal of its own";
    }
    EXPECT_EQ(run.wait(), 1);
    EXPECT_EQ(run.shown(),
              on_screen((c.out_to_file ? "" : progress) + (c.err_to_file ? "" : error)));
    if (c.out_to_file) {
      EXPECT_EQ(file_text(out), progress);
    }
    if (c.err_to_file) {
      EXPECT_EQ(file_text(err), error);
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
