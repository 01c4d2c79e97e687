#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

// The image file holds FRAME_COUNT frame records after a short lead.
// Offsets are from the start of the file; n is the frame number, 0 to 999.
//
//   offset         size  content
//   0                 8  image lead          (never read)
//   8 + 4104*n        8  record lead of n    (never read)
//   16 + 4104*n    4096  payload of n: 1024 words, most significant byte first
//
// Bytes after the payload of frame 999 are ignored.

// Written for the tool's Windows host; other hosts map it (see host_path).
inline constexpr const char* IMAGE_PATH = "d:/Ksiazka/v22_50_1i.img";

inline constexpr int FRAME_COUNT = 1000;
inline constexpr int IMAGE_LEAD_BYTES = 8;
inline constexpr int RECORD_LEAD_BYTES = 8;
inline constexpr int PAYLOAD_WORDS = 1024;
inline constexpr int PAYLOAD_BYTES = PAYLOAD_WORDS * 4;
inline constexpr int RECORD_BYTES = 4104;
static_assert(RECORD_BYTES == RECORD_LEAD_BYTES + PAYLOAD_BYTES);

// One frame's payload, its words as they lie in the image (host-order reads
// of big-endian words).
struct frame_payload {
  std::uint32_t words[PAYLOAD_WORDS];
};
static_assert(sizeof(frame_payload) == PAYLOAD_BYTES);

struct frame_payload_free {
  void operator()(frame_payload* p) const { std::free(p); }
};
using frame_payload_ptr = std::unique_ptr<frame_payload, frame_payload_free>;

enum class read_status {
  ok,
  image_not_opened,
  no_memory,
  read_failed,  // a seek failed, or the image ended or failed before the whole payload
};

struct read_result {
  read_status status;
  frame_payload_ptr payload;  // set only with read_status::ok
};

// The distance from the end of the image lead to the payload of frame n:
// 4104*n + 8. The tool reports it as the frame's offset.
std::int32_t seek_distance(int n);

// The absolute offset of the payload of frame n: 4104*n + 16.
std::int32_t payload_offset(int n);

// Opens the image at IMAGE_PATH (as this host reaches it), reads the payload
// of frame n into a fresh buffer and closes the image again.
read_result read_frame_payload(int n);

// The same, from the image at `image_path` as given.
read_result read_frame_payload_from(const std::string& image_path, int n);
