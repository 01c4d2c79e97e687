/*
 * Makes sample images, derives from an image the frame files that its export must give, and reads
 * and writes whole files. sample_image and expected_frame find a payload by the same layout
 * constants, so a change to these moves both together.
 */
#include "sample_image.h"

#include <cstdint>
#include <cstdio>

namespace {

// Frame n's payload starts at 8 + 4104 * n + 8, so frame 1's is at 4120.
constexpr std::size_t IMAGE_LEAD = 8;
constexpr std::size_t RECORD_LEAD = 8;
constexpr std::size_t PAYLOAD = 4096;
constexpr std::size_t RECORD = RECORD_LEAD + PAYLOAD;

// A 32-bit integer hash: neighbouring inputs give unrelated outputs.
std::uint32_t mix(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

}  // namespace

// `records` must not be negative, as it is cast to an unsigned size; 0 gives the 8 lead bytes
// alone.
bytes sample_image(int records, unsigned char lead_byte) {
  bytes image(IMAGE_LEAD + RECORD * static_cast<std::size_t>(records), lead_byte);
  for (std::size_t n = 0; n < static_cast<std::size_t>(records); ++n) {
    const std::size_t start = IMAGE_LEAD + RECORD * n + RECORD_LEAD;
    for (std::size_t i = 0; i < PAYLOAD; ++i) {
      image[start + i] =
          static_cast<unsigned char>(mix(static_cast<std::uint32_t>(n * PAYLOAD + i)));
    }
  }
  return image;
}

bytes expected_frame(const bytes& image, int n) {
  const std::size_t start = IMAGE_LEAD + RECORD * static_cast<std::size_t>(n) + RECORD_LEAD;
  if (image.size() < start + PAYLOAD) {
    return {};
  }
  bytes frame(PAYLOAD);
  for (std::size_t i = 0; i < PAYLOAD; ++i) {
    // Keeps the word and mirrors the place within it: i = 5 reads payload byte 4 + (3 - 1) = 6.
    frame[i] = image[start + (i / 4) * 4 + (3 - i % 4)];
  }
  return frame;
}

std::string expected_frame_name(int n) {
  char name[32];
  std::snprintf(name, sizeof name, "ramka%03d.bin", n);
  return name;
}

bool read_file(const std::string& path, bytes& out) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return false;
  }
  out.clear();
  unsigned char chunk[65536];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    out.insert(out.end(), chunk, chunk + got);
  }
  // fread returns 0 at the end and on an error alike; only ferror tells them apart. After an error
  // `out` keeps what was read so far.
  const bool ok = std::ferror(file) == 0;
  return std::fclose(file) == 0 && ok;
}

bool write_file(const std::string& path, const bytes& content) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    return false;
  }
  // An empty vector may have no storage at all, and fwrite takes no null pointer.
  const bool written =
      content.empty() || std::fwrite(content.data(), 1, content.size(), file) == content.size();
  // fclose stands first so that the file is closed even after a short write. Its result counts
  // because buffered bytes may reach the file, and fail, only here.
  return std::fclose(file) == 0 && written;
}
