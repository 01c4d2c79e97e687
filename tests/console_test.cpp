// End-to-end runs of the built tool: its progress on a terminal, into a
// pipe and into a log.

#include "tool_test.h"

namespace fs = std::filesystem;

namespace {

using Console = ToolTest;

// Part of the progress always reaches the pipe after its reader has gone,
// since the pipe and the tool's buffer hold far less than a whole run prints.
TEST_F(Console, ReaderThatStopsEarlyCutsNothingShort) {
  const bytes image = sample_image(1000);
  place_image(image);
  tool_on_pipe run(TOOL, work_.path());
  ASSERT_TRUE(run.started());
  EXPECT_EQ(run.read_lines(3), frame_lines(0));
  run.close_output();
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(run.err(), "");
  expect_folder(work_.path(), frames_of(image, 0, 1000));
}

// Redirected, the progress goes out in blocks: a few dozen writes for the
// 3000 lines of a full run, where a write per line or per character would
// make thousands. Each read of this pipe takes one write.
TEST_F(Console, RedirectedProgressGoesOutInBlocks) {
  place_image(sample_image(1000));
  tool_on_pipe run(TOOL, work_.path(), child_output::packet_pipe);
  if (!run.started()) {
    GTEST_SKIP() << "this host cannot count the writes into a pipe";
  }
  int writes = 0;
  EXPECT_EQ(run.read_rest(&writes), lines_before(1000));
  EXPECT_EQ(run.wait(), 0);
  EXPECT_GT(writes, 0);
  EXPECT_LE(writes, 60) << "the progress went out in small writes";
}

// On a terminal each line shows as soon as it is printed, nothing held
// back, and each on a line of its own: with the tool held in its write of
// frame 55's file, the screen already shows frame 55's third line.
TEST_F(Console, TerminalShowsEachLineAsItIsPrinted) {
  const bytes image = sample_image(1000);
  place_image(image);
  held_call hold;
  tool_on_terminal run(TOOL_WAITING_CALL, work_.path(), {}, {}, hold.sh_setup());
  if (!run.started()) {
    GTEST_SKIP() << "no tmux here to give the tool a terminal of its own (the test command "
                    "installs it)";
  }
  ASSERT_TRUE(hold.reached(nullptr, work_.path()));
  EXPECT_EQ(run.shown_once(third_line(HELD_FRAME), STEP_MILLIS),
            on_screen(lines_before(HELD_FRAME + 1)));
  hold.release();
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(run.shown(), on_screen(lines_before(1000)));
  expect_folder(work_.path(), frames_of(image, 0, 1000));
}

// With one stream redirected and the other on the terminal, each line goes
// where it belongs: the progress to standard output, the failure to
// standard error.
TEST_F(Console, StreamsGoWhereTheyBelong) {
  place_image(sample_image(1000));
  // A folder at frame 5's name is found at frame 5's turn.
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
    tool_on_terminal run(TOOL, work.path(), out, err);
    if (!run.started()) {
      GTEST_SKIP() << "no tmux here to give the tool a terminal of its own (the test command "
                      "installs it)";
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

TEST_F(Console, LogOfBothStreamsReadsInOrder) {
  place_image(sample_image(1000));
  fs::create_directory(work_.path() / "ramka005.bin");
  int status = 0;
  const std::string log = run_tool_into_one_log(TOOL, work_.path(), status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(log, lines_before(6) + line("Cannot open output file."));
}

// The same when the disk fills up: the failing frame's three lines come
// before the line about it.
TEST_F(Console, LogOfBothStreamsReadsInOrderWhenTheDiskFills) {
  if (SMALL_DISK.empty()) {
    GTEST_SKIP() << "no small disk to fill: the test command mounts one when it runs as root";
  }
  place_image(sample_image(1000));
  scoped_temp_dir work(SMALL_DISK);
  const int fit = files_that_fit(work.path());
  ASSERT_GT(fit, 0);
  int status = 0;
  const std::string log = run_tool_into_one_log(TOOL, work.path(), status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(log, lines_before(fit + 1) + line("Cannot write output file."));
}

}  // namespace
