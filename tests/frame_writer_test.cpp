#include "frame_writer.h"
#include <algorithm>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "host.h"
#include "test_support.h"

namespace {

// A payload whose byte i (in image order) is `first` + i, wrapping at 256.
frame_payload counting_payload(unsigned char first) {
  frame_payload p;
  unsigned char raw[PAYLOAD_BYTES];
  for (int i = 0; i < PAYLOAD_BYTES; ++i) {
    raw[i] = static_cast<unsigned char>(first + i);
  }
  std::memcpy(p.words, raw, PAYLOAD_BYTES);
  return p;
}

// What the frame file of `p` must hold: each word's four bytes reversed.
bytes reversed_bytes(const frame_payload& p) {
  unsigned char raw[PAYLOAD_BYTES];
  std::memcpy(raw, p.words, PAYLOAD_BYTES);
  bytes out(PAYLOAD_BYTES);
  for (int w = 0; w < PAYLOAD_WORDS; ++w) {
    for (int k = 0; k < 4; ++k) {
      out[4 * w + k] = raw[4 * w + 3 - k];
    }
  }
  return out;
}

TEST(FrameFileName, DigitsOfTheFrameNumber) {
  struct {
    int n;
    const char* name;
  } const cases[] = {
      {0, "ramka000.bin"},    // all zeros, as the template
      {7, "ramka007.bin"},    // leading zeros kept
      {42, "ramka042.bin"},   //
      {120, "ramka120.bin"},  // a zero units digit
      {999, "ramka999.bin"},  // the last frame
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frame_file_name(c.n), c.name);
  }
  for (int n = 0; n < FRAME_COUNT; ++n) {
    ASSERT_EQ(frame_file_name(n).size(), 12U) << n;
  }
}

TEST(ReverseWordBytes, TurnsTheFourBytesRound) {
  struct {
    std::uint32_t in;
    std::uint32_t out;
  } const cases[] = {
      {0x01020304U, 0x04030201U},  // every byte moves
      {0xff000000U, 0x000000ffU},  // top byte to bottom
      {0x00000000U, 0x00000000U},  // zero stays zero
      {0xababababU, 0xababababU},  // four equal bytes stay
      {0x12345678U, 0x78563412U},  //
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reverse_word_bytes(c.in), c.out) << std::hex << c.in;
    EXPECT_EQ(reverse_word_bytes(reverse_word_bytes(c.in)), c.in) << std::hex << c.in;
  }
}

class FrameWriter : public ::testing::Test {
 protected:
  scoped_temp_dir dir_;
  scoped_cwd cwd_{dir_.path()};
};

// Writes frame n as a run of one frame does: its batch is finished at once.
write_status write_one(int n, const frame_payload& p) {
  frame_batch batch;
  const write_status written = write_frame_file(batch, n, p);
  const write_status finished = finish_frame_files(batch);
  return written != write_status::ok ? written : finished;
}

TEST_F(FrameWriter, WritesEveryWordReversed) {
  const frame_payload p = counting_payload(0);
  const frame_payload before = p;
  ASSERT_EQ(write_one(12, p), write_status::ok);
  EXPECT_EQ(file_bytes("ramka012.bin"), reversed_bytes(p));
  EXPECT_EQ(std::memcmp(&p, &before, sizeof p), 0) << "the payload must not change";

  const frame_payload zeros{};
  ASSERT_EQ(write_one(0, zeros), write_status::ok);
  EXPECT_EQ(file_bytes("ramka000.bin"), bytes(PAYLOAD_BYTES, 0));
}

TEST_F(FrameWriter, ReplacesAnExistingFile) {
  ASSERT_TRUE(write_file("ramka003.bin", bytes(3 * PAYLOAD_BYTES, 0x55)));  // longer
  ASSERT_TRUE(write_file("ramka004.bin", bytes(10, 0x55)));                 // shorter
  const frame_payload p = counting_payload(9);
  ASSERT_EQ(write_one(3, p), write_status::ok);
  ASSERT_EQ(write_one(4, p), write_status::ok);
  EXPECT_EQ(file_bytes("ramka003.bin"), reversed_bytes(p));
  EXPECT_EQ(file_bytes("ramka004.bin"), reversed_bytes(p));
}

// The frames of a batch stay under their temporary names, each already
// whole, until the batch is full or finished; then they are in place, and
// nothing else is left.
TEST_F(FrameWriter, ABatchWaitsUnderTemporaryNamesUntilFullOrFinished) {
  frame_batch batch;
  folder_content waiting;
  folder_content placed;
  const auto write = [&](int n) {
    const frame_payload p = counting_payload(static_cast<unsigned char>(n));
    ASSERT_EQ(write_frame_file(batch, n, p), write_status::ok) << n;
    waiting[temporary_file_name(n)] = reversed_bytes(p);
    placed[frame_file_name(n)] = reversed_bytes(p);
  };
  for (int n = 0; n < FRAMES_PER_FLUSH - 1; ++n) {
    write(n);
  }
  expect_folder(dir_.path(), waiting);
  write(FRAMES_PER_FLUSH - 1);  // the batch is full
  expect_folder(dir_.path(), placed);
  EXPECT_EQ(batch.count, 0);
  // Then a batch that the end of the run cuts short (where a batch holds
  // more than one frame).
  waiting = placed;
  for (int n = FRAMES_PER_FLUSH; n < FRAMES_PER_FLUSH + std::min(2, FRAMES_PER_FLUSH - 1); ++n) {
    write(n);
  }
  expect_folder(dir_.path(), waiting);
  EXPECT_EQ(finish_frame_files(batch), write_status::ok);
  expect_folder(dir_.path(), placed);
}

// A folder that stands at a frame's name is found at that frame's turn,
// before anything of it is made; the frames before it are put in place.
TEST_F(FrameWriter, AFolderAtTheNameIsFoundAtTheFramesTurn) {
  std::filesystem::create_directory("ramka005.bin");
  frame_batch batch;
  for (int n = 3; n <= 4; ++n) {
    ASSERT_EQ(write_frame_file(batch, n, counting_payload(2)), write_status::ok) << n;
  }
  EXPECT_EQ(write_frame_file(batch, 5, counting_payload(2)), write_status::not_opened);
  EXPECT_EQ(finish_frame_files(batch), write_status::ok);
  const bytes frame = reversed_bytes(counting_payload(2));
  expect_folder(dir_.path(),
                {{"ramka003.bin", frame}, {"ramka004.bin", frame}, {"ramka005.bin", NOT_A_FILE}});
}

// A rename that is refused, as by a folder made at the frame's name once
// the frame was written, ends the run there: the frames before it are in
// place, and nothing of it or of the later frames is left.
TEST_F(FrameWriter, ARefusedRenameDropsThatFrameAndTheRestOfTheBatch) {
  if (FRAMES_PER_FLUSH < 6) {
    GTEST_SKIP() << "each frame is put in place at its own turn here: no frame waits";
  }
  frame_batch batch;
  for (int n = 3; n <= 8; ++n) {
    ASSERT_EQ(write_frame_file(batch, n, counting_payload(2)), write_status::ok) << n;
  }
  std::filesystem::create_directory("ramka005.bin");
  EXPECT_EQ(finish_frame_files(batch), write_status::not_opened);
  const bytes frame = reversed_bytes(counting_payload(2));
  expect_folder(dir_.path(),
                {{"ramka003.bin", frame}, {"ramka004.bin", frame}, {"ramka005.bin", NOT_A_FILE}});
}

// Frames are written under a name of their own in the same folder, which a
// script that globs the frames never takes for one, and which is the same
// in every run, so that a later run replaces one that a killed run left.
TEST(TemporaryFileName, BesideTheFrameAndNeverAFrame) {
  for (int n = 0; n < FRAME_COUNT; ++n) {
    const std::string name = temporary_file_name(n);
    ASSERT_EQ(name.rfind(frame_file_name(n), 0), 0U) << name;
    ASSERT_EQ(name.find_first_of("/\\"), std::string::npos) << name;
    ASSERT_NE(name.substr(name.size() - 4), ".bin") << name;
  }
}

TEST_F(FrameWriter, NotOpenedWhenTheNameIsTaken) {
  // A folder of that name cannot be replaced by a file, whoever runs the
  // test, nor can a file be made under the temporary name of a folder.
  const struct {
    const char* folder;
    int n;
  } cases[] = {{"ramka005.bin", 5}, {"ramka006.bin.part", 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    scoped_temp_dir dir;
    const scoped_cwd cwd(dir.path());
    std::filesystem::create_directory(c.folder);
    EXPECT_EQ(write_one(c.n, counting_payload(1)), write_status::not_opened);
    expect_folder(dir.path(), {{c.folder, NOT_A_FILE}});
  }
}

// Whatever stands at the frame's name or its temporary name, a link or a
// FIFO that someone put there, is replaced, never followed or written
// through: the file that a link leads to stays as it was.
TEST_F(FrameWriter, LinksAreReplacedNotFollowed) {
  const frame_payload p = counting_payload(4);
  const bytes victim_content(100, 0x33);
  scoped_temp_dir elsewhere;
  const std::filesystem::path victim = elsewhere.path() / "victim";
  ASSERT_TRUE(write_file(victim.string(), victim_content));
  for (const char* name : {"ramka007.bin", "ramka007.bin.part"}) {
    SCOPED_TRACE(std::string("a link at ") + name);
    scoped_temp_dir dir;
    const scoped_cwd cwd(dir.path());
    std::error_code error;
    std::filesystem::create_symlink(victim, name, error);
    if (error) {
      GTEST_SKIP() << "this host cannot make a symbolic link: " << error.message();
    }
    EXPECT_EQ(write_one(7, p), write_status::ok);
    expect_folder(dir.path(), {{"ramka007.bin", reversed_bytes(p)}});
    EXPECT_EQ(file_bytes(victim.string()), victim_content);
  }
}

// The same for a hard link, which Wine makes too: the file whose content it
// shares stays as it was.
TEST_F(FrameWriter, HardLinksAreReplacedNotWrittenThrough) {
  const frame_payload p = counting_payload(6);
  const bytes other_content(100, 0x34);
  for (const char* name : {"ramka007.bin", "ramka007.bin.part"}) {
    SCOPED_TRACE(std::string("a hard link at ") + name);
    scoped_temp_dir dir;
    const scoped_cwd cwd(dir.path());
    ASSERT_TRUE(write_file("other", other_content));
    std::filesystem::create_hard_link("other", name);
    EXPECT_EQ(write_one(7, p), write_status::ok);
    expect_folder(dir.path(), {{"ramka007.bin", reversed_bytes(p)}, {"other", other_content}});
  }
}

TEST_F(FrameWriter, FifosAreReplacedNotWrittenThrough) {
  const frame_payload p = counting_payload(5);
  for (const char* name : {"ramka008.bin", "ramka008.bin.part"}) {
    SCOPED_TRACE(std::string("a FIFO at ") + name);
    scoped_temp_dir dir;
    const scoped_cwd cwd(dir.path());
    // Its reader is held, so that a tool that opened it would not wait.
    const std::intptr_t reader = make_fifo(dir.path() / name);
    if (reader == -1) {
      GTEST_SKIP() << "this host has no FIFOs";
    }
    EXPECT_EQ(write_one(8, p), write_status::ok);
    EXPECT_EQ(close_fifo(reader), 0) << "the frame was written into the FIFO";
    expect_folder(dir.path(), {{"ramka008.bin", reversed_bytes(p)}});
  }
}

TEST(FrameWriterOnSmallDisk, NotWrittenOnAFullDiskLeavesNoFile) {
  if (SMALL_DISK.empty()) {
    GTEST_SKIP() << "no small disk to fill: the test command mounts one when it runs as root";
  }
  // A real disk that is full: the file is created, and its write fails.
  // The earlier frame file stays as it was.
  scoped_temp_dir dir(SMALL_DISK);
  const scoped_cwd cwd(dir.path());
  const bytes earlier(10, 0x44);
  ASSERT_TRUE(write_file("ramka009.bin", earlier));
  const bytes filler(static_cast<std::size_t>(files_that_fit(dir.path())) * PAYLOAD_BYTES, 0x55);
  ASSERT_TRUE(write_file("filler", filler));
  EXPECT_EQ(write_one(9, counting_payload(3)), write_status::not_written);
  expect_folder(dir.path(), {{"filler", filler}, {"ramka009.bin", earlier}});
}

}  // namespace
