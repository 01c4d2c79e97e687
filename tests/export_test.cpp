// End-to-end runs of the built tool: what a run exports, and how a failure
// ends it.

#include <chrono>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "frame_writer.h"
#include "image_reader.h"
#include "tool_test.h"

namespace fs = std::filesystem;

namespace {

using Export = ToolTest;

TEST_F(Export, FullRunWritesEveryFrameExactly) {
  const bytes image = sample_image(1000);
  place_image(image);
  const finished_run r = run_tool(TOOL, work_.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, lines_before(1000));
  EXPECT_EQ(r.err, "");
  expect_folder(work_.path(), frames_of(image, 0, 1000));
  expect_ordinary_frames(work_.path());
}

TEST_F(Export, ArgumentsOldFilesAndExtraImageBytesChangeNothing) {
  bytes image = sample_image(1000);
  image.insert(image.end(), 5000, 0x77);  // bytes after frame 999 are ignored
  place_image(image);
  ASSERT_TRUE(write_file(work_.file("ramka010.bin"), bytes(9000, 1)));  // replaced
  // A temporary file that a killed run left goes too. Its tail, past a
  // frame's length, and its mode, which no umask gives a new file, must
  // not reach the frame.
  const fs::path leftover = work_.path() / "ramka011.bin.part";
  ASSERT_TRUE(write_file(leftover.string(), bytes(3 * PAYLOAD_BYTES, 2)));
  fs::permissions(leftover, fs::perms::owner_all);
  const finished_run r = run_tool(TOOL, work_.path(), "-h --help ramka.img");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, lines_before(1000));
  EXPECT_EQ(r.err, "");
  expect_folder(work_.path(), frames_of(image, 0, 1000));
  expect_ordinary_frames(work_.path());
}

// Frame files get 0666 less the umask that the tool is started with,
// whatever it is; the other tests run under 022 alone. A temporary file
// that a killed run left at frame 0's temporary name, with a mode that no
// umask gives, must not pass that on.
TEST_F(Export, FrameModesFollowTheUmask) {
  if (!HOST_HAS_UMASK) {
    GTEST_SKIP() << "this host has no umask: a new file's access comes from its folder's";
  }
  const bytes image = sample_image(1000);
  place_image(image);
  struct {
    const char* what;
    int umask;
    fs::perms perms;
  } const cases[] = {
      {"umask 002, files shared with a group", 002, static_cast<fs::perms>(0664)},
      {"umask 077, files for the owner alone", 077, static_cast<fs::perms>(0600)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scoped_temp_dir work;
    const fs::path leftover = work.path() / "ramka000.bin.part";
    ASSERT_TRUE(write_file(leftover.string(), bytes(PAYLOAD_BYTES, 2)));
    fs::permissions(leftover, fs::perms::owner_all);
    const int own = set_umask(c.umask);  // the tool inherits it
    const finished_run r = run_tool(TOOL, work.path());
    set_umask(own);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    expect_folder(work.path(), frames_of(image, 0, 1000));
    expect_ordinary_frames(work.path(), c.perms);
  }
}

// What a run that fails at `failing_frame` must leave: the progress lines up
// to that frame's first two, then `last_line`; `err` (or nothing) on standard
// error; and in the folder the frames before it, byte for byte, nothing of
// the failing frame, and the entries `others` that the test made.
void expect_stopped_at(const finished_run& r, const fs::path& work, const bytes& image,
                       int failing_frame, const std::string& last_line, const char* err, int status,
                       const folder_content& others = {}) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.out,
            lines_before(failing_frame) + frame_lines(failing_frame, false) + line(last_line));
  EXPECT_EQ(r.err, err != nullptr ? line(err) : "");
  folder_content expected = frames_of(image, 0, failing_frame);
  expected.insert(others.begin(), others.end());
  expect_folder(work, expected);
}

// The same for a run whose rename of `failing_frame` is refused. The rename
// comes once the frame's batch is written, so the progress runs on to the
// end of the batch before the failure line; the frames before the failing
// one stay, and nothing of it or of the later ones.
void expect_refused_at(const finished_run& r, const fs::path& work, const bytes& image,
                       int failing_frame, const folder_content& others) {
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, lines_before(frames_printed_at_rename_of(failing_frame)));
  EXPECT_EQ(r.err, line("Cannot open output file."));
  folder_content expected = frames_of(image, 0, failing_frame);
  expected.insert(others.begin(), others.end());
  expect_folder(work, expected);
}

TEST_F(Export, FailureStopsTheRunAndKeepsEarlierFrames) {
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
    const std::string* exe = &TOOL;
  } const cases[] = {
      {"no image", std::nullopt, nullptr, 0, "Blad otwarcia pliku", nullptr, EXIT_STATUS_MINUS_ONE},
      {"no memory for a payload", full, nullptr, 3, "Blad calloc", nullptr, EXIT_STATUS_MINUS_ONE,
       &TOOL_WITHOUT_MEMORY},
      {"image cut inside a payload", cut, nullptr, 600, "Blad odczytu pliku", nullptr,
       EXIT_STATUS_MINUS_ONE},
      {"image ends before the last frame", sample_image(999), nullptr, 999, "Blad odczytu pliku",
       nullptr, EXIT_STATUS_MINUS_ONE},
      // A folder at a frame's name is found at that frame's turn: no
      // rename can replace it.
      {"a folder at a frame's name", full, "ramka005.bin", 5, "numner 500",
       "Cannot open output file.", 1},
      {"a folder at the last frame's name", full, "ramka999.bin", 999, "numner 999",
       "Cannot open output file.", 1},
      // Nothing can be made under the temporary name.
      {"a folder at a frame's temporary name", full, "ramka004.bin.part", 4, "numner 400",
       "Cannot open output file.", 1},
      {"frame file whose close fails", full, nullptr, 7, "numner 700", "Cannot write output file.",
       1, &TOOL_FAILING_CLOSE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scoped_temp_dir work;
    place_image(c.image);
    folder_content others;
    if (c.folder != nullptr) {
      fs::create_directory(work.path() / c.folder);
      others[c.folder] = NOT_A_FILE;
    }
    const finished_run r = run_tool(*c.exe, work.path());
    expect_stopped_at(r, work.path(), full, c.failing_frame, c.last_line, c.err, c.status, others);
  }
}

// In a folder where nothing can be made or removed, as on a read-only
// mount, a symbolic link that leads elsewhere or a FIFO at frame 0's
// temporary name stays. The create that follows must neither follow the
// link nor open the FIFO: the run stops at frame 0, and the file that the
// link leads to is as it was. The FIFO's reader is held, so that a tool
// that opened it would write into it rather than hang.
TEST_F(Export, WhatCannotBeRemovedAtTheTemporaryNameIsLeftAlone) {
  if (READ_ONLY_FOLDER.empty()) {
    GTEST_SKIP() << "no read-only folder: the test command mounts one when it runs as root";
  }
  const bytes image = sample_image(1000);
  place_image(image);
  scoped_temp_dir elsewhere;
  const fs::path victim = elsewhere.path() / "victim";
  const bytes victim_content(100, 0x33);
  ASSERT_TRUE(write_file(victim.string(), victim_content));
  const fs::path temporary = READ_ONLY_SOURCE / "ramka000.bin.part";
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a symbolic link");
    std::error_code error;
    fs::remove(temporary, error);
    std::intptr_t reader = -1;
    if (fifo) {
      reader = make_fifo(temporary);
      if (reader == -1) {
        GTEST_SKIP() << "this host has no FIFOs";
      }
    } else {
      fs::create_symlink(victim, temporary, error);
      if (error) {
        GTEST_SKIP() << "this host cannot make a symbolic link: " << error.message();
      }
    }
    const finished_run r = run_tool(TOOL, READ_ONLY_FOLDER);
    expect_stopped_at(r, READ_ONLY_FOLDER, image, 0, "numner 000", "Cannot open output file.", 1,
                      {{"ramka000.bin.part", NOT_A_FILE}});
    if (fifo) {
      EXPECT_EQ(close_fifo(reader), 0) << "the frame was written into the FIFO";
    }
    EXPECT_EQ(file_bytes(victim.string()), victim_content);
    fs::remove(temporary, error);
  }
}

// Writes an earlier frame 5 into `dir` that differs from the new one, and
// returns its content.
bytes write_earlier_frame_5(const fs::path& dir) {
  const bytes earlier(PAYLOAD_BYTES, 0x5a);
  EXPECT_TRUE(write_file((dir / "ramka005.bin").string(), earlier));
  return earlier;
}

// An earlier frame file that is read-only. POSIX replaces it, as mv does,
// since the folder's permission decides; Windows refuses, and the run stops
// there with the earlier file kept. Wine's rename replaces it as POSIX
// does (host.h).
TEST_F(Export, ReadOnlyEarlierFrame) {
  const bytes image = sample_image(1000);
  place_image(image);
  const bytes earlier = write_earlier_frame_5(work_.path());
  const fs::path frame_5 = work_.path() / "ramka005.bin";
  const auto writable = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  fs::permissions(frame_5, writable, fs::perm_options::remove);
  const finished_run r = run_tool(TOOL, work_.path());
  if (HOST_REPLACES_READ_ONLY_FILES) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    expect_folder(work_.path(), frames_of(image, 0, 1000));
  } else {
    expect_refused_at(r, work_.path(), image, 5, {{"ramka005.bin", earlier}});
  }
  std::error_code error;
  fs::permissions(frame_5, fs::perms::owner_write, fs::perm_options::add, error);  // to clean up
}

// An earlier frame file that another program, such as a viewer, holds open
// without sharing deletion: Windows refuses to replace it, and the run
// stops there with the file kept.
TEST_F(Export, EarlierFrameHeldOpenByAViewer) {
  const bytes image = sample_image(1000);
  place_image(image);
  const bytes earlier = write_earlier_frame_5(work_.path());
  const fs::path frame_5 = work_.path() / "ramka005.bin";
  std::optional<file_held_open> viewer(frame_5);
  if (!viewer->held()) {
    GTEST_SKIP() << "this host has no sharing modes: an open file does not keep a rename from "
                    "replacing it";
  }
  const finished_run r = run_tool(TOOL, work_.path());
  viewer.reset();
  expect_refused_at(r, work_.path(), image, 5, {{"ramka005.bin", earlier}});
}

// A flush that fails means that frames may not be on the disk: a write
// failure, never status 0. The frames that were flushed stay.
TEST_F(Export, FlushThatFailsIsAWriteFailure) {
  const bytes image = sample_image(1000);
  place_image(image);
  // Where each frame is flushed, the failure comes with the failing
  // frame's own lines, and the frames before it stay; a batch's flush
  // fails once all of the batch is written, and only the batches before it
  // stay.
  const int data_lines =
      HOST_FLUSHES_EACH_FRAME ? HELD_FRAME + 1 : frames_printed_at_rename_of(HELD_FRAME);
  const int data_kept =
      HOST_FLUSHES_EACH_FRAME ? HELD_FRAME : HELD_FRAME / FRAMES_PER_FLUSH * FRAMES_PER_FLUSH;
  struct {
    const char* fault;
    int lines;  // of how many frames
    int kept;   // frames 0 to kept-1
  } const cases[] = {
      {"data", data_lines, data_kept},
      // Every frame is written and put in place, but its name may not be on
      // the disk.
      {"folder", 1000, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    scoped_temp_dir work;
    const scoped_environment fault(FAIL_FLUSH_VARIABLE, c.fault);
    const finished_run r = run_tool(TOOL_FAILING_FLUSH, work.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, lines_before(c.lines));
    EXPECT_EQ(r.err, line("Cannot write output file."));
    expect_folder(work.path(), frames_of(image, 0, c.kept));
  }
}

// A run that has already failed keeps its own line and status, whatever
// the flushes that end it find: the frames written before the failure are
// still put in place and flushed. Where each frame is flushed at its own
// turn, no data flush is left for the end.
TEST_F(Export, FlushThatFailsAfterAFailureLeavesTheFirstFailure) {
  const bytes image = sample_image(1000);
  place_image(sample_image(100));  // frame 100 cannot be read
  struct {
    const char* fault;
    int kept;  // frames 0 to kept-1
  } const cases[] = {
      // The last batch, frames 0 to 99, cannot be made durable: it goes.
      {"data", 0},
      // Frames 0 to 99 are in place, but their names may not be on the disk.
      {"folder", 100},
  };
  for (const auto& c : cases) {
    if (HOST_FLUSHES_EACH_FRAME && std::string(c.fault) == "data") {
      continue;  // frame 55's own flush fails first, a failure of its own
    }
    SCOPED_TRACE(c.fault);
    scoped_temp_dir work;
    const scoped_environment fault(FAIL_FLUSH_VARIABLE, c.fault);
    const finished_run r = run_tool(TOOL_FAILING_FLUSH, work.path());
    EXPECT_EQ(r.status, EXIT_STATUS_MINUS_ONE);
    EXPECT_EQ(r.out, lines_before(100) + frame_lines(100, false) + line("Blad odczytu pliku"));
    EXPECT_EQ(r.err, "");
    expect_folder(work.path(), frames_of(image, 0, c.kept));
  }
}

// A folder that the tool may write in but not read, such as a drop folder
// of mode 0300: the flushes reach the disk through a file that the tool
// has written, not through the folder, so the run ends with 0 and every
// frame. That they are made there is shown by one that fails.
TEST_F(Export, FolderThatMayBeWrittenButNotRead) {
  const bytes image = sample_image(1000);
  place_image(image);
  struct {
    const char* what;
    const char* fault;  // for the failing-flush copy, if any
    int status;
    int lines;  // of how many frames
    int kept;   // frames 0 to kept-1
  } const cases[] = {
      {"a whole run", nullptr, 0, 1000, 1000},
      {"the names' flush fails", "folder", 1, 1000, 1000},
      {"the data's flush fails", "data", 1, frames_printed_at_rename_of(HELD_FRAME),
       HELD_FRAME / FRAMES_PER_FLUSH * FRAMES_PER_FLUSH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scoped_temp_dir work;
    const std::string as_writer = make_write_only_folder(work.path());
    if (as_writer.empty()) {
      GTEST_SKIP() << "this host has no mode bits: who may list a folder is set in its ACL";
    }
    const scoped_environment fault(FAIL_FLUSH_VARIABLE, c.fault != nullptr ? c.fault : "");
    const finished_run r =
        run_tool(c.fault != nullptr ? TOOL_FAILING_FLUSH : TOOL, work.path(), "", as_writer);
    give_folder_back(work.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, lines_before(c.lines));
    EXPECT_EQ(r.err, c.status == 0 ? "" : line("Cannot write output file."));
    expect_folder(work.path(), frames_of(image, 0, c.kept));
  }
}

// A folder made at a frame's name once the frame has been written, while
// the run goes on, is found when the frame is renamed: at the end of its
// batch, or at once where each frame is put in place at its own turn. The
// frames before it stay, and nothing of it or of the later ones.
TEST_F(Export, FolderMadeAtAFramesNameDuringTheRun) {
  const bytes image = sample_image(1000);
  place_image(image);
  const std::string name = frame_file_name(HELD_FRAME);
  std::string out;
  {
    held_call hold(held_at::create);
    tool_on_pipe run(TOOL_WAITING_CALL, work_.path());
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(hold.reached(&run));
    fs::create_directory(work_.path() / name);
    hold.release();
    out = run.read_rest();
    EXPECT_EQ(run.wait(), 1);
    EXPECT_EQ(run.err(), line("Cannot open output file."));
  }
  // The progress up to the held frame was read and dropped while the tool
  // was held; what came after must end where the rename came.
  const std::string expected = lines_before(frames_printed_at_rename_of(HELD_FRAME));
  ASSERT_LE(out.size(), expected.size());
  EXPECT_EQ(out, expected.substr(expected.size() - out.size()));
  folder_content frames = frames_of(image, 0, HELD_FRAME);
  frames[name] = NOT_A_FILE;
  expect_folder(work_.path(), frames);
}

TEST_F(Export, DiskThatFillsUpStopsTheRun) {
  if (SMALL_DISK.empty()) {
    GTEST_SKIP() << "no small disk to fill: the test command mounts one when it runs as root";
  }
  const bytes image = sample_image(1000);
  place_image(image);
  scoped_temp_dir work(SMALL_DISK);
  const int fit = files_that_fit(work.path());
  ASSERT_GT(fit, 0);
  ASSERT_LT(fit, 100);
  const finished_run r = run_tool(TOOL, work.path());
  // The frame that finds the disk full leaves no partial file.
  expect_stopped_at(r, work.path(), image, fit, third_line(fit), "Cannot write output file.", 1);
}

// Under a file size limit (ulimit -f) with SIGXFSZ at its default, a write
// past the limit must fail like one on a full disk, not end the tool. The
// progress goes to a file under the same limit.
TEST_F(Export, FileSizeLimitIsAWriteFailure) {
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
    const finished_run r = run_tool(TOOL, work.path(), "", limit_file_size(c.limit));
    // What the tool prints, as far as the limit lets it reach the file.
    const std::string printed = c.status == 0 ? lines_before(1000) : frame_lines(0);
    EXPECT_EQ(r.out, printed.substr(0, std::min<std::size_t>(printed.size(), c.limit)));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(r.err, "");
      expect_folder(work.path(), frames_of(image, 0, 1000));
    } else {
      EXPECT_EQ(r.err, c.limit > 0 ? line("Cannot write output file.") : "");
      expect_folder(work.path(), {});
    }
  }
}

// At any moment the tool holds its console streams and at most the image or
// one frame file. A file left open in every frame would run out of these
// within the first few frames.
TEST_F(Export, FullRunNeedsFewOpenFiles) {
  const std::string limit = limit_open_files(16);
  if (limit.empty()) {
    GTEST_SKIP() << "this host cannot limit the files a program holds open: Windows' C "
                    "runtime allows 2048, more than a run that leaks one a frame needs";
  }
  const bytes image = sample_image(1000);
  place_image(image);
  const finished_run r = run_tool(TOOL, work_.path(), "", limit);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, lines_before(1000));
  EXPECT_EQ(r.err, "");
  expect_folder(work_.path(), frames_of(image, 0, 1000));
}

// The image is only read: from a read-only mount, as from a CD or a
// read-only share on drive D:, it exports in full.
TEST_F(Export, ReadOnlyImageExportsInFull) {
  if (IMAGE_FILE == fs::path(TOOL_IMAGE_PATH)) {
    GTEST_SKIP() << "the image's folder can be written: the test command makes it a "
                    "read-only mount when it runs as root";
  }
  const bytes image = sample_image(1000);
  place_image(image);
  const finished_run r = run_tool(TOOL, work_.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  expect_folder(work_.path(), frames_of(image, 0, 1000));
}

// Started from a folder on the image's own drive, as by a user who exports
// next to the image. On Windows a path that lost its slash after the drive
// letter ("d:Ksiazka/...") would then be taken from that folder, not from
// the drive's root.
TEST_F(Export, ExportFromAFolderOnTheImagesDrive) {
  const bytes image = sample_image(1000);
  place_image(image);
  std::optional<scoped_temp_dir> frames;
  frames.emplace(fs::path(TOOL_IMAGE_PATH).parent_path().parent_path());
  const fs::path folder = frames->path();
  const finished_run r = run_tool(TOOL, folder);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  expect_folder(folder, frames_of(image, 0, 1000));
  frames.reset();
  EXPECT_FALSE(fs::exists(folder)) << "the frames were not cleaned up from " << folder;
}

// Removes the image at the tool's path while the tool runs. Windows refuses
// to remove a file that is open, and the tool has its image open for a
// moment in every frame, so it tries again until the tool waits elsewhere.
void remove_image_under_tool() {
  std::error_code error;
  for (int tries = 0; tries < 5000 && fs::exists(IMAGE_FILE); ++tries) {
    if (!fs::remove(IMAGE_FILE, error)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ASSERT_FALSE(fs::exists(IMAGE_FILE)) << error.message();
}

// The image is opened afresh for every frame, so a frame is exported only if
// the image is there when its turn comes.
TEST_F(Export, ImageThatGoesMissingEndsTheRunAtThatFrame) {
  const bytes image = sample_image(1000);
  place_image(image);
  tool_on_pipe run(TOOL, work_.path());
  ASSERT_TRUE(run.started());
  // Frame 1's first line comes after frame 0's file is written. The tool
  // then waits on the pipe within some 150 frames, far from the end.
  std::string out = run.read_lines(4);
  ASSERT_EQ(out, frame_lines(0) + line("podaje numer ramki:001"));
  remove_image_under_tool();
  out += run.read_rest();
  EXPECT_EQ(run.wait(), EXIT_STATUS_MINUS_ONE);
  EXPECT_EQ(run.err(), "");
  // The first frame whose turn came after the removal fails; those before stay.
  const auto kept = static_cast<int>(content_of(work_.path()).size());
  EXPECT_GE(kept, 1);
  EXPECT_LT(kept, 1000);
  EXPECT_EQ(out, lines_before(kept) + frame_lines(kept, false) + line("Blad otwarcia pliku"));
  expect_folder(work_.path(), frames_of(image, 0, kept));
}

// The working folder's own flush at the end of a run (Windows). A file
// system that has no flush for folders says so with ERROR_INVALID_FUNCTION
// or ERROR_NOT_SUPPORTED; its renames, written through, are on the disk
// already, and the run ends with 0. Any other error, as from a disk that
// fails, may have lost them: a write failure, with every frame kept.
TEST_F(Export, FolderFlushErrorsOnWindows) {
  if (!HOOKS_OF_WINDOWS_CALLS) {
    GTEST_SKIP() << "Linux flushes the folder with a syncfs, every error of which is a failure: "
                    "no error there says that a file system has no flush for folders";
  }
  const bytes image = sample_image(1000);
  place_image(image);
  struct {
    const char* error;
    const char* code;  // its Win32 error code
    int status;
  } const cases[] = {
      {"ERROR_INVALID_FUNCTION", "1", 0},
      {"ERROR_NOT_SUPPORTED", "50", 0},
      {"ERROR_IO_DEVICE", "1117", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    scoped_temp_dir work;
    const scoped_environment fault(FAIL_FLUSH_VARIABLE, "folder");
    const scoped_environment error(FLUSH_ERROR_VARIABLE, c.code);
    const finished_run r = run_tool(TOOL_FAILING_FLUSH, work.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, lines_before(1000));
    EXPECT_EQ(r.err, c.status == 0 ? "" : line("Cannot write output file."));
    expect_folder(work.path(), frames_of(image, 0, 1000));
  }
}

// Windows puts each frame at its name with MoveFileEx, which must replace
// an earlier frame file and return only once the rename is on the disk:
// without MOVEFILE_WRITE_THROUGH a power cut could leave the name without
// its frame, while the run went on to report 0. The test copies log every
// rename's flags.
TEST_F(Export, EveryRenameReplacesAndIsWrittenThrough) {
  if (!HOOKS_OF_WINDOWS_CALLS) {
    GTEST_SKIP() << "a POSIX rename takes no flags: it always replaces, and a syncfs writes it";
  }
  const bytes image = sample_image(1000);
  place_image(image);
  scoped_temp_dir logs;
  const fs::path log = logs.path() / "renames";
  const scoped_environment rename_log(RENAME_LOG_VARIABLE, log.string());
  const finished_run r = run_tool(TOOL_FAILING_FLUSH, work_.path());  // no fault named
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  expect_folder(work_.path(), frames_of(image, 0, 1000));
  // One line a rename, in order; the first one that differs is shown.
  std::istringstream renames(file_text(log));
  std::string rename;
  int count = 0;
  int wrong = 0;
  for (; std::getline(renames, rename); ++count) {
    const std::string expected = temporary_file_name(count) + " " + frame_file_name(count) +
                                 " MOVEFILE_REPLACE_EXISTING|MOVEFILE_WRITE_THROUGH";
    if (rename != expected && wrong++ == 0) {
      ADD_FAILURE() << "rename " << count << ": \"" << rename << "\", not \"" << expected << "\"";
    }
  }
  EXPECT_EQ(count, 1000) << "renames logged";
  EXPECT_EQ(wrong, 0) << "renames with other names or flags";
}

// The calls of a run that the POSIX hooks logged (tool_fault.h), each split
// into its words.
std::vector<std::vector<std::string>> logged_calls(const fs::path& log) {
  std::vector<std::vector<std::string>> calls;
  std::istringstream lines(file_text(log));
  std::string text;
  while (std::getline(lines, text)) {
    std::istringstream words(text);
    std::vector<std::string> call;
    for (std::string word; words >> word;) {
      call.push_back(word);
    }
    calls.push_back(call);
  }
  return calls;
}

// Checks the order of a whole run's calls in the folder `work`, where an
// earlier export stood if `over_export`; returns the first call that breaks
// it, or "" if none. The frames' data is flushed before any of them is
// renamed, and every rename is flushed before the end. Every flush goes
// through a file of the working folder. On FAT and exFAT (`careful`) each
// syncfs is followed by an fsync of the same file, which alone empties the
// disk's cache; a frame that a rename replaces is held open from before
// the rename until the flush after it, and let go right after that flush:
// held too short, its clusters could be freed on the disk before the new
// entry is there; held to the end, a stick with room for one export only
// would fill up. Elsewhere no frame is held and no fsync made. On FAT
// (`makes_room`) an empty ROOM is made before each batch's first temporary
// file and removed before the batch's first rename, whose new entry then
// takes its place in the folder, ahead of the batch's temporary files:
// behind its own, a rename caught halfway would leave fsck.fat cutting the
// frame, not the temporary file. Elsewhere the end's flush is followed by
// a look whether the file system still takes changes (the first file's
// flags set to what they are): a journal aborted by another program's
// commit of the renames leaves that flush nothing to fail on. `flushes`
// counts the flushes.
std::string flush_order_fault(const std::vector<std::vector<std::string>>& calls,
                              const fs::path& work, bool over_export, bool careful, bool makes_room,
                              int& flushes) {
  const std::string ROOM = "ramka.part";
  const fs::path folder = fs::canonical(work);
  std::set<std::string> data_waiting;     // temporary files made since the last flush
  std::set<std::string> renames_waiting;  // frames renamed since the last flush
  std::map<std::string, int> held;        // frame: 0 held, 1 renamed, 2 its rename flushed
  bool room = false;                      // the room stands
  bool room_given_back = false;           // removed since the batch's last temporary file
  bool renaming = false;                  // the batch's renames have begun
  bool looked = false;                    // the file system asked since the last flush
  flushes = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::vector<std::string>& c = calls[i];
    const std::string at = "call " + std::to_string(i + 1) + ": " + c[0] + " " + c.at(1) + ": ";
    if (c[0] != "release") {
      for (const auto& [name, state] : held) {
        if (state == 2) {
          return at + name + " is still held after the flush of its rename";
        }
      }
    }
    if (c[0] == "create" && c[1] == ROOM) {
      if (!makes_room) {
        return at + "a room made where no file system needs it";
      }
      if (!data_waiting.empty() && !renaming) {
        return at + "the room made after the batch's first temporary file";
      }
      room = true;
    } else if (c[0] == "create") {
      if (renaming || (data_waiting.empty() && flushes == 0)) {
        renaming = false;  // a new batch
        room_given_back = false;
        if (makes_room && !room) {
          return at + "the batch's first temporary file made without the room before it";
        }
      }
      data_waiting.insert(c[1]);
    } else if (c[0] == "remove") {
      if (c[1] == ROOM) {
        room = false;
        room_given_back = true;
      }
    } else if (c[0] == "hold") {
      if (!careful) {
        return at + "a frame held where no file system needs it";
      }
      held[c[1]] = 0;
    } else if (c[0] == "rename") {
      if (data_waiting.count(c[1]) != 0) {
        return at + "renamed before its data was flushed";
      }
      if (makes_room && !renaming && !room_given_back) {
        return at + "the batch's first rename made with the room still there";
      }
      renaming = true;
      const auto h = held.find(c[2]);
      if (careful && over_export && (h == held.end() || h->second != 0)) {
        return at + "the frame it replaces was not held";
      }
      if (h != held.end()) {
        h->second = 1;
      }
      renames_waiting.insert(c[2]);
    } else if (c[0] == "release") {
      const auto h = held.find(c[1]);
      if (h == held.end() || h->second != 2) {
        return at + "let go before the flush of its rename";
      }
      held.erase(h);
    } else if (c[0] == "setflags") {
      if (careful) {
        return at + "a look at a journal where there is none";
      }
      looked = true;
    } else if (c[0] == "syncfs" || c[0] == "fsync") {
      looked = false;
      if (fs::path(c[1]).parent_path() != folder) {
        return at + "a flush through a file outside the working folder";
      }
      if (c[0] == "fsync") {
        return at +
               (careful ? "an fsync without a syncfs before it" : "an fsync that is not needed");
      }
      if (careful) {
        if (i + 1 == calls.size() || calls[i + 1][0] != "fsync" || calls[i + 1][1] != c[1]) {
          return at + "no fsync of the same file after the syncfs";
        }
        ++i;
      }
      ++flushes;
      data_waiting.clear();
      renames_waiting.clear();
      for (auto& [name, state] : held) {
        state = state == 1 ? 2 : state;
      }
    } else {
      return at + "a call the log does not know";
    }
  }
  if (!renames_waiting.empty()) {
    return "the rename of " + *renames_waiting.begin() + " is not flushed by the end";
  }
  if (!careful && !looked) {
    return "no look whether the file system still takes changes after the end's flush";
  }
  if (!held.empty()) {
    return held.begin()->first + " is never let go";
  }
  return "";
}

// The calls that a run makes for its frames on each kind of file system,
// as the hooks log them, and what a failure of each flush leaves. The
// machine's own file system stands for every kind, which a statfs that the
// hooks answer tells the tool: FAT, exFAT, or ext4 for the journaled ones. Each flush's
// result is used: a flush that fails ends the run with a write failure,
// and the frames renamed before it stay at their names.
TEST_F(Export, FlushesRenamesAndHeldFramesInOrderOnEachFileSystem) {
  if (HOOKS_OF_WINDOWS_CALLS) {
    GTEST_SKIP() << "Windows flushes and renames each frame at its own turn: "
                    "tests/wine_flush_order.sh checks its order";
  }
  const bytes image = sample_image(1000);
  place_image(image);
  // An earlier export that differs from this run's in every frame.
  folder_content earlier;
  for (int n = 0; n < FRAME_COUNT; ++n) {
    earlier[frame_file_name(n)] = bytes(PAYLOAD_BYTES, 0xee);
  }
  struct {
    const char* what;
    const char* fs;  // for the hooks
    bool over_export;
    const char* fail;             // the call that fails, if any
    int flushes;                  // -1: not counted
    int kept_new;                 // frames 0 to kept_new-1 are new, the rest earlier or absent
    int lines;                    // of how many frames
    const char* pause = nullptr;  // before the rename of frame HELD_FRAME
    std::string setup = "";
  } const cases[] = {
      // A batch's data flushed, its renames, their flush; and one at the
      // end for the clusters that the held frames freed.
      {"FAT over an earlier export", "fat", true, nullptr, 5, 1000, 1000},
      // With no frame held the last batch's flush leaves the end nothing.
      {"FAT in an empty folder", "fat", false, nullptr, 4, 1000, 1000},
      {"exFAT over an earlier export", "exfat", true, nullptr, 5, 1000, 1000},
      // exFAT's renames keep size and cluster: with no frame held they wait
      // for the next batch's flush, or the end's.
      {"exFAT in an empty folder", "exfat", false, nullptr, 3, 1000, 1000},
      {"a file system that cannot be told", "unknown", true, nullptr, 5, 1000, 1000},
      {"a journaled file system", "ext4", true, nullptr, 3, 1000, 1000},
      // Renames held up past the bound are flushed before the next one:
      // the folder's entries of size 0 must not wait for the flusher.
      {"FAT, a rename held up for 6 s", "fat", true, nullptr, 6, 1000, 1000, "6000"},
      // With few descriptors the held frames are flushed and let go early.
      {"FAT with 16 descriptors", "fat", true, nullptr, -1, 1000, 1000, nullptr,
       limit_open_files(16)},
      // Each flush of FAT's fails in turn: the first batch's data, its
      // names, the second batch's data, its names, the end.
      {"FAT, the first syncfs fails", "fat", true, "syncfs 1", -1, 0, 500},
      {"FAT, the first fsync fails", "fat", true, "fsync 1", -1, 0, 500},
      {"FAT, the second syncfs fails", "fat", true, "syncfs 2", -1, 500, 500},
      {"FAT, the second fsync fails", "fat", true, "fsync 2", -1, 500, 500},
      {"FAT, the third fsync fails", "fat", true, "fsync 3", -1, 500, 1000},
      {"FAT, the fourth fsync fails", "fat", true, "fsync 4", -1, 1000, 1000},
      {"FAT, the last fsync fails", "fat", true, "fsync 5", -1, 1000, 1000},
      {"exFAT, the second fsync fails", "exfat", true, "fsync 2", -1, 500, 500},
      {"journaled, the last syncfs fails", "ext4", true, "syncfs 3", -1, 1000, 1000},
      // A journal aborted since: the frames stay at their names, some
      // perhaps not on the disk, and the run must not end with 0.
      {"journaled, no change taken after the end's flush", "ext4", true, "setflags 1", -1, 1000,
       1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scoped_temp_dir work;
    scoped_temp_dir logs;
    const fs::path log = logs.path() / "calls";
    for (const auto& [name, content] : c.over_export ? earlier : folder_content{}) {
      ASSERT_TRUE(write_file(work.file(name), content));
    }
    const scoped_environment kind(FOLDER_FS_VARIABLE, c.fs != nullptr ? c.fs : "");
    const scoped_environment call_log(CALL_LOG_VARIABLE, log.string());
    const scoped_environment fault(FAIL_CALL_VARIABLE, c.fail != nullptr ? c.fail : "");
    const scoped_environment pause(RENAME_PAUSE_VARIABLE, c.pause != nullptr ? c.pause : "");
    const finished_run r = run_tool(TOOL_FAILING_FLUSH, work.path(), "", c.setup);
    EXPECT_EQ(r.status, c.fail != nullptr ? 1 : 0);
    EXPECT_EQ(r.out, lines_before(c.lines));
    EXPECT_EQ(r.err, c.fail != nullptr ? line("Cannot write output file.") : "");
    folder_content expected = frames_of(image, 0, c.kept_new);
    if (c.over_export) {
      for (int n = c.kept_new; n < FRAME_COUNT; ++n) {
        expected[frame_file_name(n)] = earlier.at(frame_file_name(n));
      }
    }
    expect_folder(work.path(), expected);
    if (c.fail != nullptr) {
      continue;  // the order of a run cut short is not the point
    }
    int flushes = 0;
    const std::string fs = c.fs != nullptr ? c.fs : "";
    const bool careful = fs == "fat" || fs == "exfat" || fs == "unknown";
    const bool fat = fs == "fat" || fs == "unknown";
    EXPECT_EQ(
        flush_order_fault(logged_calls(log), work.path(), c.over_export, careful, fat, flushes),
        "");
    if (c.flushes >= 0) {
      EXPECT_EQ(flushes, c.flushes);
    }
  }
}

// Under umask 0466, which leaves the frames only the owner's writing (mode
// 0200), a user who is not root cannot open them for reading: the flushes
// must reach the file system through a file that the tool still holds.
// The frames replaced on FAT are held as paths, which needs no access.
TEST_F(Export, RunUnderAUmaskThatForbidsReading) {
  if (!HOST_HAS_UMASK) {
    GTEST_SKIP() << "this host has no umask: a new file's access comes from its folder's";
  }
  const bytes image = sample_image(1000);
  place_image(image);
  for (const char* fs : {static_cast<const char*>(nullptr), "fat"}) {
    SCOPED_TRACE(fs != nullptr ? fs : "the machine's own file system");
    scoped_temp_dir work;
    write_earlier_export(work.path(), sample_image(1000, 'E'));
    const std::string as_user = run_as_a_user(work.path());
    const scoped_environment kind(FOLDER_FS_VARIABLE, fs != nullptr ? fs : "");
    const finished_run r = run_tool(fs != nullptr ? TOOL_FAILING_FLUSH : TOOL, work.path(), "",
                                    "umask 0466 && " + as_user);
    for (const auto& entry : fs::directory_iterator(work.path())) {
      fs::permissions(entry.path(), fs::perms::owner_read, fs::perm_options::add);
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    expect_folder(work.path(), frames_of(image, 0, 1000));
  }
}

// A folder at a frame's name is found at that frame's turn also where the
// working folder cannot be listed (mode 0300), as each name is then looked
// at on its own, and where the listing leaves each entry's type unknown
// (DT_UNKNOWN), as some file systems do: a file of unknown type is no
// folder, and the earlier frame file is replaced.
TEST_F(Export, FoldersAreFoundWhereTheListingCannotTell) {
  if (HOOKS_OF_WINDOWS_CALLS) {
    GTEST_SKIP() << "Windows lists no folder before the run: a folder at a frame's name refuses "
                    "that frame's own rename (Export.FailureStopsTheRunAndKeepsEarlierFrames)";
  }
  const bytes image = sample_image(1000);
  place_image(image);
  for (const bool unlisted : {true, false}) {
    SCOPED_TRACE(unlisted ? "a folder of mode 0300" : "entries of unknown type");
    scoped_temp_dir work;
    ASSERT_TRUE(write_file(work.file("ramka003.bin"), bytes(10, 3)));
    fs::create_directory(work.path() / "ramka005.bin");
    std::string as_writer;
    if (unlisted) {
      as_writer = make_write_only_folder(work.path());
      if (as_writer.empty()) {
        GTEST_SKIP() << "this host has no mode bits: who may list a folder is set in its ACL";
      }
    }
    const scoped_environment types(UNKNOWN_TYPES_VARIABLE, unlisted ? "" : "1");
    const finished_run r = run_tool(TOOL_FAILING_FLUSH, work.path(), "", as_writer);
    if (unlisted) {
      give_folder_back(work.path());
    }
    expect_stopped_at(r, work.path(), image, 5, "numner 500", "Cannot open output file.", 1,
                      {{"ramka005.bin", NOT_A_FILE}});
  }
}

}  // namespace
