// sample_image make IMAGE [RECORDS]   writes a sample image (1000 records by default)
// sample_image check IMAGE [DIR]      compares the frame files in DIR (default: .)
//                                     with what the export of IMAGE must give

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sample_image.h"

namespace {

constexpr int FRAMES = 1000;

// Status 2 sets a wrong command line apart from a failed make or check, which gives 1.
int usage() {
  std::fputs(
      "usage: sample_image make IMAGE [RECORDS]\n"
      "       sample_image check IMAGE [DIR]\n",
      stderr);
  return 2;
}

int make(const char* path, int records) {
  if (!write_file(path, sample_image(records))) {
    std::fprintf(stderr, "sample_image: cannot write %s\n", path);
    return 1;
  }
  std::printf("wrote %s: %d frame records\n", path, records);
  return 0;
}

// Goes through all 1000 frames whatever the image's size, and past each bad one, so that one run
// lists them all. An image made with 10 records therefore has at least 990 bad frames.
int check(const char* image_path, const std::string& dir) {
  bytes image;
  if (!read_file(image_path, image)) {
    std::fprintf(stderr, "sample_image: cannot read %s\n", image_path);
    return 1;
  }
  int bad = 0;
  for (int n = 0; n < FRAMES; ++n) {
    const std::string name = expected_frame_name(n);
    bytes frame;
    const bytes want = expected_frame(image, n);
    // This test must come first: `want` is empty for a frame outside the image, and an empty frame
    // file would otherwise compare equal and pass.
    if (want.empty()) {
      std::printf("%s: the image does not hold this frame\n", name.c_str());
      ++bad;
    } else if (!read_file(dir + "/" + name, frame)) {
      std::printf("%s: missing\n", name.c_str());
      ++bad;
    } else if (frame != want) {
      std::printf("%s: differs from the image\n", name.c_str());
      ++bad;
    }
  }
  if (bad != 0) {
    std::printf("%d of %d frame files are wrong\n", bad, FRAMES);
    return 1;
  }
  std::printf("all %d frame files match the image\n", FRAMES);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && argc <= 4 && std::strcmp(argv[1], "make") == 0) {
    char* end = nullptr;
    const long records = argc == 4 ? std::strtol(argv[3], &end, 10) : FRAMES;
    // `end` is still null when RECORDS is left out, so argc is tested before it is read. "12x"
    // leaves `end` at the x and is refused. A number too big for long comes back as LONG_MAX and
    // fails the upper limit, which also keeps the cast to int exact.
    if ((argc == 4 && *end != '\0') || records < 0 || records > 100000) {
      return usage();
    }
    return make(argv[2], static_cast<int>(records));
  }
  if (argc >= 3 && argc <= 4 && std::strcmp(argv[1], "check") == 0) {
    return check(argv[2], argc == 4 ? argv[3] : ".");
  }
  return usage();
}
