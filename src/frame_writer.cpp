#include "frame_writer.h"

#include <bit>
#include <cstdio>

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

write_status write_frame_file(int n, const frame_payload& payload) {
  frame_payload reversed;
  for (int w = 0; w < PAYLOAD_WORDS; ++w) {
    reversed.words[w] = reverse_word_bytes(payload.words[w]);
  }
  const std::string name = frame_file_name(n);
  std::FILE* file = std::fopen(name.c_str(), "wb");
  if (file == nullptr) {
    return write_status::not_opened;
  }
  const bool written =
      std::fwrite(reversed.words, sizeof reversed.words[0], PAYLOAD_WORDS, file) == PAYLOAD_WORDS;
  // The close flushes what the stream still holds, so it can fail too.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    // A frame file is whole or absent. If even the removal fails, the
    // status still tells the run that this frame is not written.
    (void)std::remove(name.c_str());
    return write_status::not_written;
  }
  return write_status::ok;
}
