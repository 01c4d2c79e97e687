// End-to-end runs of the built tool that are stopped: interrupted, killed
// outright or paused. However a run ends, every frame file is whole: the
// earlier run's, the new one, or absent.

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "frame_writer.h"
#include "image_reader.h"
#include "tool_test.h"

namespace fs = std::filesystem;

namespace {

// How long an interrupted tool may take to end. It removes the temporary
// files of its batch first, up to 500 on POSIX and one on Windows: well
// under a second, a few seconds under Wine with every core busy. Less than
// the minute for which the waiting copy holds a call, so that a tool that
// put the interrupt off until the held call returned fails here.
constexpr int INTERRUPT_MILLIS = 20000;

// How long the host may take to hand the tool an interrupt, where the
// handler has a thread of its own: Wine turns the signal into a console
// event and starts a thread for it, in well under a second, or a few
// seconds with every core busy.
constexpr int HANDED_OVER_MILLIS = 20000;

// Why a test of many rows stops at a row whose tool hung.
constexpr const char* ONE_HANG =
    "the rows after this one are not run: each would wait for the same hang";

// Sends the tool the interrupt `signal`; a test fails if it cannot be sent.
void interrupt(tool_on_pipe& run, int signal) {
  EXPECT_TRUE(run.interrupt(signal)) << "the interrupt could not be sent";
}

// The tool's exit status once it has ended after an interrupt. A tool
// still running INTERRUPT_MILLIS later fails the test, and is killed.
int status_after_interrupt(tool_on_pipe& run) {
  (void)run.ends_within(INTERRUPT_MILLIS, "its end after the interrupt");
  return run.wait();
}

using Stop = ToolTest;

// Held on a full pipe, the tool waits in a console write with no frame file
// open. An interrupt then ends it at once, as the interrupt ends a program
// on its host, and no frame file, new or left by the earlier run, is broken.
TEST_F(Stop, InterruptWhileTheReaderWaitsBreaksNoFrameFile) {
  if (HOST_INTERRUPT_COUNT == 0) {
    GTEST_SKIP() << "this host cannot send the tool an interrupt";
  }
  const bytes image = sample_image(1000);
  place_image(image);
  for (int i = 0; i < HOST_INTERRUPT_COUNT; ++i) {
    const host_interrupt& kind = HOST_INTERRUPTS[i];
    SCOPED_TRACE(kind.name);
    scoped_temp_dir work;
    write_earlier_export(work.path(), image);
    tool_on_pipe run(TOOL, work.path());
    ASSERT_TRUE(run.started());
    ASSERT_EQ(run.read_lines(3), frame_lines(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the pipe fills
    interrupt(run, kind.signal);
    EXPECT_EQ(status_after_interrupt(run), kind.status);
    ASSERT_FALSE(run.hung()) << ONE_HANG;
    EXPECT_EQ(run.err(), "");
    expect_folder(work.path(), frames_of(image, 0, 1000));
  }
}

// As with a pager that is paused: the reader stays and reads nothing, and
// the tool must still go, whichever of its three lines it waits in.
TEST_F(Stop, InterruptEndsTheRunWhileTheReaderIsStuck) {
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
    tool_on_pipe run(TOOL, work.path());
    ASSERT_TRUE(run.started());
    ASSERT_EQ(run.read_bytes(read), lines_before(1000).substr(0, read));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the pipe fills
    interrupt(run, HOST_INTERRUPTS[0].signal);
    EXPECT_EQ(status_after_interrupt(run), HOST_INTERRUPTS[0].status);
    ASSERT_FALSE(run.hung()) << ONE_HANG;
  }
}

// What a run stopped in frame 55's write leaves over an earlier export:
// every frame whole, and no temporary file.
TEST_F(Stop, InterruptWhileAFrameIsWrittenLeavesEveryFrameWhole) {
  const bytes image = sample_image(1000);
  place_image(image);
  struct row {
    std::string what;
    int sent[2];       // the interrupts, in this order; 0 for none
    bool write_fails;  // the held write then fails, as on a full disk
  };
  std::vector<row> rows;
  for (int i = 0; i < HOST_INTERRUPT_COUNT; ++i) {
    const host_interrupt& kind = HOST_INTERRUPTS[i];
    rows.push_back({kind.name, {kind.signal, 0}, false});
    // A tool that put the interrupt off until the write ended would then
    // report the failure instead.
    rows.push_back({std::string(kind.name) + ", then the write fails", {kind.signal, 0}, true});
  }
  if (HOST_INTERRUPT_COUNT > 0) {
    // Two at once, as `timeout` sends them to the tool and its group.
    const host_interrupt& first = HOST_INTERRUPTS[0];
    rows.push_back({std::string("two of ") + first.name, {first.signal, first.signal}, false});
  }
  if (HOST_INTERRUPT_COUNT > 1) {
    // Ctrl+C, then kill: it dies of one of them.
    const host_interrupt& first = HOST_INTERRUPTS[0];
    const host_interrupt& last = HOST_INTERRUPTS[HOST_INTERRUPT_COUNT - 1];
    rows.push_back(
        {std::string(first.name) + ", then " + last.name, {first.signal, last.signal}, false});
  }
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    scoped_temp_dir work;
    write_earlier_export(work.path(), image);
    held_call hold;
    tool_on_pipe run(TOOL_WAITING_CALL, work.path());
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(hold.reached(&run));
    interrupt(run, r.sent[0]);
    if (r.sent[1] != 0) {
      (void)run.interrupt(r.sent[1]);  // the tool may have ended already
    }
    if (r.write_fails) {
      hold.fail();
    }
    const int status = status_after_interrupt(run);
    ASSERT_FALSE(run.hung()) << ONE_HANG;
    bool died_of_one_sent = false;
    for (int i = 0; i < HOST_INTERRUPT_COUNT; ++i) {
      for (const int sig : r.sent) {
        died_of_one_sent |=
            sig != 0 && HOST_INTERRUPTS[i].signal == sig && HOST_INTERRUPTS[i].status == status;
      }
    }
    EXPECT_TRUE(died_of_one_sent) << "exit status " << status;
    EXPECT_EQ(run.err(), "");
    expect_folder(work.path(), frames_of(image, 0, 1000));
  }
}

// The first frame of the held frame's batch. A batch's frames wait under
// their temporary names until it is full, and an interrupt removes them:
// on POSIX, whose batches hold 500 frames, every frame so far. Windows
// flushes each frame on its own and puts it in place at its own turn: an
// interrupt keeps every frame whose lines were printed but the one in
// flight. That is written out here, not taken from the tool's batch size,
// so that a tool that gathered Windows' frames in batches again fails.
const int HELD_BATCH =
    HOST_FLUSHES_EACH_FRAME ? HELD_FRAME : HELD_FRAME / FRAMES_PER_FLUSH * FRAMES_PER_FLUSH;

// The interrupt comes while the run is in a call on frame 55's files, all
// three of whose lines have been printed: just before or just after its
// temporary file is made, in its write, or just before its rename, once
// the batch is written. Where the interrupt handler runs on a thread of
// its own (Windows), the run's thread goes on meanwhile: the waiting copy
// then lets the held call go just before the process ends, as when the
// end takes a while to take effect, and the test lets it go once the
// handler is on its way. However the two interleave, the folder holds
// whole frames and nothing else, exactly those put in place before the
// interrupt, and the tool prints no error. On FAT (POSIX, told to the
// tool by its hooks) the empty file that holds a batch's room for its
// first rename goes as well.
TEST_F(Stop, InterruptInEachCallOnAFrameFileLeavesWholeFramesOnly) {
  const bytes image = sample_image(1000);
  place_image(image);
  if (HOST_INTERRUPT_COUNT == 0) {
    GTEST_SKIP() << "this host cannot send the tool an interrupt";
  }
  const host_interrupt& kind = HOST_INTERRUPTS[0];
  // Held before the rename, the run keeps the batches before the held
  // frame's: on Windows every frame whose lines were printed but the one
  // in flight, on POSIX none. Held just before the rename, it keeps the
  // batch's frames before the held one too, renamed already; where the
  // handler has a thread of its own, the held rename had begun before it,
  // and is finished before the handler takes its lock.
  const int kept_before_rename = HELD_BATCH;
  const int kept_at_rename = HELD_FRAME + (HOST_INTERRUPTS_ON_THEIR_OWN_THREAD ? 1 : 0);
  const struct {
    const char* what;
    held_at at;
    int kept;  // frames 0 to kept-1 are left in an empty folder
  } calls[] = {
      // Where the handler has a thread of its own, the create must not
      // begin once it is on its way, or it makes a file after the handler
      // removed the temporary files.
      {"its temporary file about to be made", held_at::before_create, kept_before_rename},
      {"its temporary file just made", held_at::create, kept_before_rename},
      {"in its write", held_at::write, kept_before_rename},
      {"just before its rename", held_at::rename, kept_at_rename},
  };
  // "": the machine's own file system.
  const std::vector<std::string> file_systems =
      HOOKS_OF_WINDOWS_CALLS ? std::vector<std::string>{""} : std::vector<std::string>{"", "fat"};
  for (const auto& call : calls) {
    for (const std::string& fs : file_systems) {
      for (const bool earlier : {true, false}) {
        SCOPED_TRACE(std::string(call.what) +
                     (earlier ? ", over an earlier export" : ", in an empty folder") +
                     (fs.empty() ? "" : ", on " + fs));
        const scoped_environment kind_of_folder(FOLDER_FS_VARIABLE, fs);
        scoped_temp_dir work;
        if (earlier) {
          write_earlier_export(work.path(), image);
        }
        held_call hold(call.at);
        tool_on_pipe run(TOOL_WAITING_CALL, work.path());
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(hold.reached(&run));
        interrupt(run, kind.signal);
        if (HOST_INTERRUPTS_ON_THEIR_OWN_THREAD) {
          // Wine may hand the interrupt over a while late, and until then the
          // run rightly goes on. Once the handler is on its way, no later step
          // may start: it is given a moment to get as far as it can while
          // the call is held, and then the call goes on.
          EXPECT_TRUE(hold.handler_on_its_way(HANDED_OVER_MILLIS))
              << "the interrupt handler was not on its way " << HANDED_OVER_MILLIS
              << " ms after the interrupt";
          if (!run.ended_within(200)) {
            hold.release();
          }
        }
        EXPECT_EQ(status_after_interrupt(run), kind.status);
        ASSERT_FALSE(run.hung()) << ONE_HANG;
        EXPECT_EQ(run.err(), "");
        expect_folder(work.path(), frames_of(image, 0, earlier ? 1000 : call.kept));
      }
    }
  }
}

// The status that a shell reports for a tool that `kind` ended: 128 and the
// signal for one killed by it, else the low 8 bits of its exit status.
int shell_status(const host_interrupt& kind) {
  return kind.status == killed_by(kind.signal) ? 128 + kind.signal : kind.status & 0xff;
}

// Ctrl+C typed on the terminal while frame 55 is written, as a person
// stops a run: the screen shows every frame's lines up to frame 55's, and
// no error. Where each frame is put in place at its own turn (Windows),
// the folder keeps every frame whose lines the screen shows but the one in
// flight; on POSIX, the batches before frame 55's, none.
TEST_F(Stop, CtrlCOnATerminalKeepsTheFramesPutInPlace) {
  const bytes image = sample_image(1000);
  place_image(image);
  held_call hold;
  tool_on_terminal run(TOOL_WAITING_CALL, work_.path(), {}, {}, hold.sh_setup());
  if (!run.started()) {
    GTEST_SKIP() << "no tmux here to give the tool a terminal of its own (the test command "
                    "installs it)";
  }
  ASSERT_TRUE(hold.reached(nullptr, work_.path()));
  const std::string shown = on_screen(lines_before(HELD_FRAME + 1));
  ASSERT_EQ(run.shown_once(third_line(HELD_FRAME), STEP_MILLIS), shown);
  ASSERT_TRUE(run.type_ctrl_c()) << "tmux did not type Ctrl+C";
  if (HOST_INTERRUPTS_ON_THEIR_OWN_THREAD) {
    EXPECT_TRUE(hold.handler_on_its_way(HANDED_OVER_MILLIS))
        << "the interrupt handler was not on its way " << HANDED_OVER_MILLIS << " ms after Ctrl+C";
  }
  EXPECT_EQ(run.wait(INTERRUPT_MILLIS), shell_status(HOST_INTERRUPTS[0]));
  // The terminal echoes Ctrl+C as "^C".
  const std::string after = run.shown();
  EXPECT_TRUE(after == shown || after == shown + "^C\n")
      << "after frame " << HELD_FRAME << "'s lines the screen shows \""
      << after.substr(std::min(after.size(), shown.size())) << "\"";
  expect_folder(work_.path(), frames_of(image, 0, HELD_BATCH));
}

// Killed outright in frame 55's write, as by SIGKILL, Task Manager's "End
// task", or the out-of-memory killer: the tool cannot clean up, but the
// frames before the held batch are whole, the held batch's frames are the
// earlier run's files or absent, and only that batch's temporary files are
// left, the held one half written: on Windows, the held frame's alone. A
// later run leaves exactly the 1000 frames.
TEST_F(Stop, KilledRunLeavesEveryFrameWhole) {
  const bytes image = sample_image(1000);
  place_image(image);
  for (const bool earlier : {true, false}) {
    SCOPED_TRACE(earlier ? "over an earlier export" : "in an empty folder");
    scoped_temp_dir work;
    if (earlier) {
      write_earlier_export(work.path(), image);
    }
    {
      held_call hold;
      tool_on_pipe run(TOOL_WAITING_CALL, work.path());
      ASSERT_TRUE(run.started());
      ASSERT_TRUE(hold.reached(&run));
      run.kill();
    }
    folder_content left = content_of(work.path());
    for (int n = HELD_BATCH; n <= HELD_FRAME; ++n) {
      const auto temporary = left.find(temporary_file_name(n));
      if (temporary != left.end()) {
        // Whole up to the held frame, whose write was half done.
        EXPECT_EQ(temporary->second.size() < PAYLOAD_BYTES, n == HELD_FRAME) << temporary->first;
        left.erase(temporary);
      }
    }
    EXPECT_EQ(left.size(), earlier ? 1000U : static_cast<std::size_t>(HELD_BATCH));
    const folder_content whole = frames_of(image, 0, 1000);
    for (const auto& [name, content] : left) {
      EXPECT_EQ(content, whole.at(name)) << name;
    }
    // The frames made over the temporary files that the kill left are like
    // every other one.
    const finished_run again = run_tool(TOOL, work.path());
    EXPECT_EQ(again.status, 0);
    expect_folder(work.path(), frames_of(image, 0, 1000));
    expect_ordinary_frames(work.path());
  }
}

// A run that is paused in frame 55's write (Ctrl+Z) shows the earlier frame
// file meanwhile, whole; let go on, it ends as usual. Where the host cannot
// pause the tool, the held write shows the same.
TEST_F(Stop, PausedRunShowsTheEarlierFrame) {
  const bytes image = sample_image(1000);
  place_image(image);
  write_earlier_export(work_.path(), image);
  // Frame 55's file from the earlier run differs from the new one.
  const std::string frame = work_.file(frame_file_name(HELD_FRAME));
  const bytes earlier(PAYLOAD_BYTES, 0x5a);
  ASSERT_TRUE(write_file(frame, earlier));
  held_call hold;
  tool_on_pipe run(TOOL_WAITING_CALL, work_.path());
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(hold.reached(&run));
  EXPECT_EQ(file_bytes(frame), earlier);
  if (run.pause(true)) {
    hold.release();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(file_bytes(frame), earlier) << "the paused tool went on";
    ASSERT_TRUE(run.pause(false));
  } else {
    hold.release();
  }
  (void)run.read_rest();
  EXPECT_EQ(run.wait(), 0);
  expect_folder(work_.path(), frames_of(image, 0, 1000));
}

// A signal that the tool was started with ignored, as nohup ignores SIGHUP
// and a shell SIGINT for a background job, stays ignored; the others still
// end it, by themselves.
TEST_F(Stop, SignalsIgnoredAtStartStayIgnored) {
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
    tool_on_pipe run(TOOL, work.path(), child_output::small_pipe, c.ignored);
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
    expect_folder(work.path(), frames_of(image, 0, 1000));
  }
}

}  // namespace
