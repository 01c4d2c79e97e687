// The least I/O that frame_export's own contract allows. Per frame:
//   - the image is opened, the payload taken with one positioned read, and
//     the image closed again, so that an image that goes missing ends the
//     run at that frame;
//   - the frame is written to a new temporary file, which is closed and
//     renamed to the frame's name, so that a frame file is whole or absent
//     however the run ends; with --plain, the frame file itself is
//     truncated, written and closed instead, as a plain reference for
//     what that guarantee costs;
//   - the three progress lines go to a buffered standard output or, with
//     --console, each straight to the console with one write of its own:
//     the least a console that shows each line as it is printed needs;
//   - with --durable, the frames survive a power cut too, with the fewest
//     flushes that allow: every frame is written under its temporary name
//     first, the disk is waited for once (and on Windows, where no call
//     flushes many files, each frame's data before its close), then all are
//     renamed, and the file system is flushed again before the end, which
//     on FAT writes the renamed files' entries whole. The tool waits for the
//     disk once a batch, so that an interrupt or a failure keeps the frames
//     before it; --batch N does the same every N frames, to show what a
//     batch size costs (--batch 1: a wait for every frame).
// Every result is checked. Full runs of the tool are measured against it:
// the gap is then what the tool's own code costs.
//
//   contract_floor [--console] [--plain | --durable [--batch N]] IMAGE
//       writes ramka000.bin .. ramka999.bin into the working folder

#include <cstdio>
#include <cstring>
#include <string>

#include "frame_writer.h"
#include "image_reader.h"
#include "platform.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

bool console = false;
bool plain = false;
bool durable = false;
int batch = FRAME_COUNT;  // --batch N: frames per wait for the disk

// One progress line, whole. The console form is the platform's own write
// call, with the line end that the console shows.
bool print(const char* format, int a, int b = 0, int c = 0) {
  char line[64];
  const int length = std::snprintf(line, sizeof line, format, a, b, c);
  if (length <= 0 || !console) {
    return length > 0 && std::fputs(line, stdout) >= 0;
  }
#ifdef _WIN32
  line[length - 1] = '\r';
  line[length] = '\n';
  DWORD put = 0;
  return WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(length + 1), &put,
                   nullptr) &&
         put == static_cast<DWORD>(length + 1);
#else
  return write(1, line, static_cast<std::size_t>(length)) == length;
#endif
}

bool export_frame(const std::string& image_path, int h, int t, int u) {
  const int n = 100 * h + 10 * t + u;
  if (!print("podaje numer ramki:%d%d%d\n", h, t, u) ||
      !print("podaje offset: %d\n", static_cast<int>(seek_distance(n)))) {
    return false;
  }
  frame_payload payload;
  const os_file in = open_for_reading(image_path);
  if (in == NO_FILE) {
    return false;
  }
  const bool read_whole = read_exactly_at(in, payload_offset(n), payload.words, PAYLOAD_BYTES);
  if (!close_file(in) || !read_whole) {
    return false;
  }
  if (!print("numner %d%d%d\n", u, t, h)) {
    return false;
  }
  frame_payload reversed;
  reverse_payload(payload, reversed);
  const std::string name = plain ? frame_file_name(n) : temporary_file_name(n);
  const os_file out = plain ? create_for_writing(name) : create_new_file(name);
  if (out == NO_FILE) {
    return false;
  }
  const bool written =
      write_all(out, reversed.words, PAYLOAD_BYTES) && (!durable || flush_file(out));
  return close_file(out) && written && (plain || durable || replace_file(name, frame_file_name(n)));
}

// The durable form's batch of frames `from` to `to`-1: their data on the
// disk, then their renames.
bool put_frames_in_place(int from, int to) {
  if (!flush_written_files()) {
    return false;
  }
  for (int n = from; n < to; ++n) {
    if (!replace_file(temporary_file_name(n), frame_file_name(n))) {
      return false;
    }
  }
  return flush_put_in_place();
}

}  // namespace

int main(int argc, char** argv) {
  int options = 0;
  for (int i = 1; i < argc - 1; ++i) {
    if (std::strcmp(argv[i], "--batch") == 0 && i + 2 < argc) {
      batch = std::atoi(argv[++i]);
      options += 2;
      continue;
    }
    bool* const option = std::strcmp(argv[i], "--console") == 0   ? &console
                         : std::strcmp(argv[i], "--plain") == 0   ? &plain
                         : std::strcmp(argv[i], "--durable") == 0 ? &durable
                                                                  : nullptr;
    if (option != nullptr && !*option) {
      *option = true;
      ++options;
    }
  }
  if (argc < 2 || options != argc - 2 || (plain && durable) || batch < 1 || batch > FRAME_COUNT ||
      (batch != FRAME_COUNT && !durable)) {
    std::fputs("usage: contract_floor [--console] [--plain | --durable [--batch N]] IMAGE\n",
               stderr);
    return 2;
  }
  const std::string image = argv[argc - 1];
  look_at_working_folder();
  for (int h = 0; h <= 9; ++h) {
    for (int t = 0; t <= 9; ++t) {
      for (int u = 0; u <= 9; ++u) {
        const int n = 100 * h + 10 * t + u;
        const bool batch_ends = durable && ((n + 1) % batch == 0 || n + 1 == FRAME_COUNT);
        if (!export_frame(image, h, t, u) ||
            (batch_ends && !put_frames_in_place((n / batch) * batch, n + 1))) {
          std::perror("contract_floor");
          return 1;
        }
      }
    }
  }
  if (durable && !flush_folder()) {
    std::perror("contract_floor");
    return 1;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
