/*
 * Checks where each frame's payload lies in an image and what the reader hands back for it. The
 * layout test pins the offset arithmetic to literal numbers; the reader tests then write generated
 * images to a temporary folder, read frames back by path, and compare status and bytes. Expected
 * bytes are cut from the image with payload_offset, so a wrong offset shows up first in the layout
 * test.
 */
#include "image_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "test_support.h"

namespace {

// The payload of frame n as it lies in `image`, untouched.
bytes payload_in_image(const bytes& image, int n) {
  // The image must hold all of frame n, as these iterators are not bounds-checked.
  const auto start = image.begin() + payload_offset(n);
  return bytes(start, start + PAYLOAD_BYTES);
}

// Copies the words as they lie in memory, so the comparison also catches a reader that swaps bytes
// within a word.
bytes payload_bytes(const frame_payload& payload) {
  bytes out(PAYLOAD_BYTES);
  std::memcpy(out.data(), payload.words, PAYLOAD_BYTES);
  return out;
}

TEST(ImageLayout, OffsetsOfFrames) {
  struct {
    int n;
    std::int32_t seek;
    std::int32_t payload;
  } const cases[] = {
      {0, 8, 16},                              // first frame, right after two leads
      {1, 4104 + 8, 4104 + 16},                // one whole record further
      {999, 4104 * 999 + 8, 4104 * 999 + 16},  // last frame, ends at the end of the image
  };
  for (const auto& c : cases) {
    EXPECT_EQ(seek_distance(c.n), c.seek) << "frame " << c.n;
    EXPECT_EQ(payload_offset(c.n), c.payload) << "frame " << c.n;
  }
  // Ties the last frame to the image size: 8 bytes, then 1000 whole records with nothing after the
  // last payload.
  EXPECT_EQ(payload_offset(999) + PAYLOAD_BYTES, 8 + 1000 * RECORD_BYTES);
}

TEST(ImageReader, ReadsEachPayloadUntouched) {
  scoped_temp_dir dir;
  const bytes image = sample_image(3);
  ASSERT_TRUE(write_file(dir.file("image"), image));
  for (int n = 0; n < 3; ++n) {
    const read_result r = read_frame_payload_from(dir.file("image"), n);
    // Must be an ASSERT, since the next line dereferences the payload, which is null on failure.
    ASSERT_EQ(r.status, read_status::ok) << "frame " << n;
    EXPECT_EQ(payload_bytes(*r.payload), payload_in_image(image, n)) << "frame " << n;
  }
}

TEST(ImageReader, LeadsChangeNothing) {
  scoped_temp_dir dir;
  ASSERT_TRUE(write_file(dir.file("a"), sample_image(2, 0x00)));
  ASSERT_TRUE(write_file(dir.file("b"), sample_image(2, 0xff)));
  for (int n = 0; n < 2; ++n) {
    const read_result a = read_frame_payload_from(dir.file("a"), n);
    const read_result b = read_frame_payload_from(dir.file("b"), n);
    ASSERT_EQ(a.status, read_status::ok);
    ASSERT_EQ(b.status, read_status::ok);
    EXPECT_EQ(payload_bytes(*a.payload), payload_bytes(*b.payload)) << "frame " << n;
  }
}

TEST(ImageReader, ImagesThatDoNotHoldTheWholePayload) {
  const bytes three = sample_image(3);
  const auto cut = [&](std::size_t size) { return bytes(three.begin(), three.begin() + size); };
  // The cuts follow from the offsets: payload_offset(1) + 1001 = 4120 + 1001 keeps 5121 bytes, an
  // odd count into the payload. payload_offset(2) - 3 = 8221 lies 5 bytes past frame 2's seek
  // target of 8216.
  struct {
    const char* what;
    bytes image;
    int frame;
    read_status want;
  } const cases[] = {
      {"image ends right after the payload", three, 2, read_status::ok},
      {"image goes on after the payload", sample_image(5), 2, read_status::ok},
      {"payload cut one byte short", cut(three.size() - 1), 2, read_status::read_failed},
      {"payload cut inside a word", cut(payload_offset(1) + 1001), 1, read_status::read_failed},
      {"image ends inside the record lead", cut(payload_offset(2) - 3), 2,
       read_status::read_failed},
      {"payload wholly past the end", three, 7, read_status::read_failed},
      {"empty image", bytes{}, 0, read_status::read_failed},
  };
  for (const auto& c : cases) {
    scoped_temp_dir dir;
    ASSERT_TRUE(write_file(dir.file("image"), c.image));
    const read_result r = read_frame_payload_from(dir.file("image"), c.frame);
    EXPECT_EQ(r.status, c.want) << c.what;
    // A payload comes back exactly when the status is ok, so a partly read one is never handed
    // out.
    EXPECT_EQ(r.payload != nullptr, c.want == read_status::ok) << c.what;
  }
}

TEST(ImageReader, ImageThatCannotBeRead) {
  scoped_temp_dir dir;
  // A missing image has its own status, unlike the empty one above, which opens and then fails in
  // the read.
  EXPECT_EQ(read_frame_payload_from(dir.file("missing"), 0).status, read_status::image_not_opened);

  // A folder in place of the image: POSIX opens it and fails the read, Windows
  // refuses to open it. Either way it must not pass for a payload.
  std::filesystem::create_directory(dir.file("folder"));
  const read_result r = read_frame_payload_from(dir.file("folder"), 0);
  EXPECT_NE(r.status, read_status::ok);
  EXPECT_EQ(r.payload, nullptr);
}

}  // namespace
