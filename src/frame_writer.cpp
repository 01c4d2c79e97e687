#include "frame_writer.h"

#include <bit>

#include "platform.h"

// htonl swaps bytes only where the host is little-endian; on a big-endian
// host it would leave the words as they are and the files would be wrong.
static_assert(std::endian::native == std::endian::little,
              "frame files are written for little-endian hosts");

std::string frame_file_name(int n) {
  std::string name(FRAME_FILE_TEMPLATE);
  name[5] = static_cast<char>('0' + n / 100);
  name[6] = static_cast<char>('0' + n / 10 % 10);
  name[7] = static_cast<char>('0' + n % 10);
  return name;
}

std::uint32_t reverse_word_bytes(std::uint32_t word) {
  return htonl(word);
}

VECTOR_CLONES void reverse_payload(const frame_payload& in, frame_payload& out) {
  for (int w = 0; w < PAYLOAD_WORDS; ++w) {
    out.words[w] = reverse_word_bytes(in.words[w]);
  }
}

write_status write_frame_file(int n, const frame_payload& payload) {
  // A separate array, every word of it written: nothing of an earlier frame
  // can reach this one, and the caller's payload stays as it was.
  frame_payload reversed;
  reverse_payload(payload, reversed);
  const std::string name = frame_file_name(n);
  const os_file file = create_for_writing(name);
  if (file == NO_FILE) {
    return write_status::not_opened;
  }
  const bool written = write_all(file, reversed.words, PAYLOAD_BYTES);
  // A file system may report a failed write only when the file is closed.
  const bool closed = close_file(file);
  if (!written || !closed) {
    // A frame file is whole or absent. If even the removal fails, the
    // status still tells the run that this frame is not written.
    (void)remove_file(name);
    return write_status::not_written;
  }
  return write_status::ok;
}
