#include "frame_writer.h"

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

TEST_F(FrameWriter, WritesEveryWordReversed) {
  const frame_payload p = counting_payload(0);
  const frame_payload before = p;
  ASSERT_EQ(write_frame_file(12, p), write_status::ok);
  EXPECT_EQ(file_bytes("ramka012.bin"), reversed_bytes(p));
  EXPECT_EQ(std::memcmp(&p, &before, sizeof p), 0) << "the payload must not change";

  const frame_payload zeros{};
  ASSERT_EQ(write_frame_file(0, zeros), write_status::ok);
  EXPECT_EQ(file_bytes("ramka000.bin"), bytes(PAYLOAD_BYTES, 0));
}

TEST_F(FrameWriter, ReplacesAnExistingFile) {
  ASSERT_TRUE(write_file("ramka003.bin", bytes(3 * PAYLOAD_BYTES, 0x55)));  // longer
  ASSERT_TRUE(write_file("ramka004.bin", bytes(10, 0x55)));                 // shorter
  const frame_payload p = counting_payload(9);
  ASSERT_EQ(write_frame_file(3, p), write_status::ok);
  ASSERT_EQ(write_frame_file(4, p), write_status::ok);
  EXPECT_EQ(file_bytes("ramka003.bin"), reversed_bytes(p));
  EXPECT_EQ(file_bytes("ramka004.bin"), reversed_bytes(p));
}

TEST_F(FrameWriter, NotOpenedWhenTheNameIsTaken) {
  // A folder of that name cannot be opened as a file, whoever runs the test.
  std::filesystem::create_directory("ramka005.bin");
  EXPECT_EQ(write_frame_file(5, counting_payload(1)), write_status::not_opened);
  EXPECT_TRUE(std::filesystem::is_directory("ramka005.bin"));
}

TEST_F(FrameWriter, NotWrittenOnAFullDeviceLeavesNoFile) {
  // The name leads to a device on which every write fails for want of space.
  if (!link_to_full_device(dir_.path() / "ramka006.bin")) {
    GTEST_SKIP() << "this host has no device that is always full";
  }
  EXPECT_EQ(write_frame_file(6, counting_payload(2)), write_status::not_written);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status("ramka006.bin")));
}

TEST(FrameWriterOnSmallDisk, NotWrittenOnAFullDiskLeavesNoFile) {
  if (SMALL_DISK.empty()) {
    GTEST_SKIP() << "no small disk to fill: the test command mounts one when it runs as root";
  }
  // A real disk that is full: the file is created, and its write fails.
  scoped_temp_dir dir(SMALL_DISK);
  const scoped_cwd cwd(dir.path());
  const bytes filler(static_cast<std::size_t>(files_that_fit(dir.path())) * PAYLOAD_BYTES, 0x55);
  ASSERT_TRUE(write_file("filler", filler));
  EXPECT_EQ(write_frame_file(9, counting_payload(3)), write_status::not_written);
  EXPECT_FALSE(std::filesystem::exists("ramka009.bin"));
  EXPECT_EQ(file_bytes("filler"), filler);
}

}  // namespace
