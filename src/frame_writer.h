#pragma once

#include <cstdint>
#include <string>

#include "image_reader.h"

// A frame file holds exactly the 1024 payload words of one frame, each with
// its four bytes reversed (least significant byte first), and nothing else:
// file byte 4w+k is payload byte 4w+3-k, for w = 0..1023 and k = 0..3.

// Frame files are named from this template, the three zeros replaced by the
// frame number's digits. The name has no folder: files land in the current
// working directory.
inline constexpr const char* FRAME_FILE_TEMPLATE = "ramka000.bin";

enum class write_status {
  ok,
  not_opened,   // the file could not be created or truncated
  not_written,  // a short write or a failed close; the file has been removed
};

// The file name of frame n (0 to 999): "ramka" + three digits + ".bin".
std::string frame_file_name(int n);

// Reverses the four bytes of a word read from the image, giving the word as a
// little-endian host holds it.
std::uint32_t reverse_word_bytes(std::uint32_t word);

// Fills `out` with the words of `in`, the bytes of each reversed.
void reverse_payload(const frame_payload& in, frame_payload& out);

// Writes frame n's file into the current working directory, replacing any
// file of that name. Leaves no partial file behind on failure.
write_status write_frame_file(int n, const frame_payload& payload);
