// The least I/O that frame_export's own contract allows. Per frame:
//   - the image is opened, the payload taken with one positioned read, and
//     the image closed again, so that an image that goes missing ends the
//     run at that frame;
//   - the frame file is opened, written and closed;
//   - the three progress lines go to a buffered standard output.
// Every result is checked. Full runs of the tool are measured against it:
// the gap is then what the tool's own code costs.
//
//   contract_floor IMAGE    writes ramka000.bin .. ramka999.bin into the working folder

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "frame_writer.h"
#include "image_reader.h"

namespace {

bool export_frame(const char* image_path, int h, int t, int u) {
  const int n = 100 * h + 10 * t + u;
  if (std::printf("podaje numer ramki:%d%d%d\n", h, t, u) < 0 ||
      std::printf("podaje offset: %d\n", static_cast<int>(seek_distance(n))) < 0) {
    return false;
  }
  frame_payload payload;
  const int in = open(image_path, O_RDONLY);
  if (in < 0) {
    return false;
  }
  const bool read_whole =
      pread(in, payload.words, PAYLOAD_BYTES, payload_offset(n)) == PAYLOAD_BYTES;
  if (close(in) != 0 || !read_whole) {
    return false;
  }
  if (std::printf("numner %d%d%d\n", u, t, h) < 0) {
    return false;
  }
  frame_payload reversed;
  reverse_payload(payload, reversed);
  const std::string name = frame_file_name(n);
  const int out = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (out < 0) {
    return false;
  }
  const bool written = write(out, reversed.words, PAYLOAD_BYTES) == PAYLOAD_BYTES;
  return close(out) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: contract_floor IMAGE\n", stderr);
    return 2;
  }
  for (int h = 0; h <= 9; ++h) {
    for (int t = 0; t <= 9; ++t) {
      for (int u = 0; u <= 9; ++u) {
        if (!export_frame(argv[1], h, t, u)) {
          std::perror("contract_floor");
          return 1;
        }
      }
    }
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
