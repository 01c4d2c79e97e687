// The least I/O that makes the 1000 frame files: the image read once, then
// one open, one write and one close per frame file. It prints nothing.
// Full runs of frame_export are measured against it.
//
//   floor IMAGE     writes ramka000.bin .. ramka999.bin into the working folder

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr int FRAMES = 1000;
constexpr int WORDS = 1024;
constexpr std::size_t RECORD = 8 + 4 * WORDS;
constexpr std::size_t IMAGE = 8 + RECORD * FRAMES;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: floor IMAGE\n", stderr);
    return 2;
  }
  // Not zero-filled first: the read is the only pass over this memory.
  const std::unique_ptr<unsigned char[]> image(new unsigned char[IMAGE]);
  const int in = open(argv[1], O_RDONLY);
  if (in < 0 || read(in, image.get(), IMAGE) != static_cast<ssize_t>(IMAGE) || close(in) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  std::uint32_t frame[WORDS];
  char name[] = "ramka000.bin";
  for (int n = 0; n < FRAMES; ++n) {
    std::memcpy(frame, &image[16 + RECORD * n], sizeof frame);
    for (auto& word : frame) {
      word = htonl(word);
    }
    name[5] = static_cast<char>('0' + n / 100);
    name[6] = static_cast<char>('0' + n / 10 % 10);
    name[7] = static_cast<char>('0' + n % 10);
    const int out = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0 || write(out, frame, sizeof frame) != sizeof frame || close(out) != 0) {
      std::perror(name);
      return 1;
    }
  }
  return 0;
}
