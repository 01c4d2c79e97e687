#pragma once

#include <cstdint>
#include <string>

#include "image_reader.h"
#include "platform.h"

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
  not_written,  // a short write, a failed close or a failed flush to the
                // disk; nothing of this frame is left
};

// The frames written under their temporary names that wait to be put in
// place, in the order they were written (FRAMES_PER_FLUSH at most; see
// platform.h), and the last frame put in place so far, if any.
struct frame_batch {
  int frames[FRAMES_PER_FLUSH];
  int count = 0;
  int last_placed = -1;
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

// Writes frame n under its temporary name in the current working directory
// and adds it to `batch`; a full batch is then put in place
// (put_frames_in_place). A folder at frame n's name is found first, and is
// not_opened. On failure nothing of frame n is left, and the frames before
// it in the batch wait to be put in place; a failure to put the batch in
// place is returned too.
write_status write_frame_file(frame_batch& batch, int n, const frame_payload& payload);

// Puts the frames of `batch` in place: waits until their data is on the
// disk, then renames each to its own name, replacing any file or link of
// that name, in order, then calls flush_put_in_place once for them. A frame
// that cannot be put in place, and every one after it, is removed, and
// whatever stood at its name stays as it was. The batch is empty
// afterwards.
write_status put_frames_in_place(frame_batch& batch);

// Puts the frames of `batch` in place, then waits until every frame put in
// place is on the disk under its name: once it returns ok, a power cut or
// a pulled USB stick leaves every frame that was written.
write_status finish_frame_files(frame_batch& batch);
