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

// A frame is written under a temporary name in the same folder, then
// renamed to its own: the frame file is at every moment absent, the
// earlier whole file or the new whole file, however the run ends. The
// temporary name is fixed for each frame, so a later run replaces one that
// a killed run left, and it does not match ramka*.bin.
inline constexpr const char* TEMPORARY_SUFFIX = ".part";

enum class write_status {
  ok,
  not_opened,   // the temporary file could not be made, or the frame could
                // not be put at its name; nothing of this frame is left
  not_written,  // a short write or a failed close; nothing of this frame is left
};

// The file name of frame n (0 to 999): "ramka" + three digits + ".bin".
std::string frame_file_name(int n);

// The temporary name of frame n's file: its name + TEMPORARY_SUFFIX.
std::string temporary_file_name(int n);

// Reverses the four bytes of a word read from the image, giving the word as a
// little-endian host holds it.
std::uint32_t reverse_word_bytes(std::uint32_t word);

// Fills `out` with the words of `in`, the bytes of each reversed.
void reverse_payload(const frame_payload& in, frame_payload& out);

// Writes frame n's file into the current working directory, replacing any
// file or link of that name. On failure, whatever stood at the name stays
// as it was, and no temporary file is left.
write_status write_frame_file(int n, const frame_payload& payload);
