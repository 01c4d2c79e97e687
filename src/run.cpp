#include "run.h"

#include <cstdio>

#include "frame_writer.h"
#include "image_reader.h"
#include "platform.h"

namespace {

// Prints a failure line on standard error. Standard output is block-buffered
// when redirected, so it is flushed first: a log that holds both streams
// then reads in the order the lines were printed.
void report_error(const char* line) {
  (void)std::fflush(stdout);
  (void)std::fputs(line, stderr);
}

// Exports frame 100*h + 10*t + u; returns 0 or the run's exit status.
int export_frame(int h, int t, int u) {
  const int n = 100 * h + 10 * t + u;
  std::printf("podaje numer ramki:%d%d%d\n", h, t, u);
  std::printf("podaje offset: %d\n", static_cast<int>(seek_distance(n)));

  read_result read = read_frame_payload(n);
  switch (read.status) {
    case read_status::ok:
      break;
    case read_status::image_not_opened:
      std::puts("Blad otwarcia pliku");
      return -1;
    case read_status::no_memory:
      std::puts("Blad calloc");
      return -1;
    case read_status::read_failed:
      std::puts("Blad odczytu pliku");
      return -1;
  }

  // The digits once more, units first.
  std::printf("numner %d%d%d\n", u, t, h);

  switch (write_frame_file(n, *read.payload)) {
    case write_status::ok:
      return 0;
    case write_status::not_opened:
      report_error("Cannot open output file.\n");
      return 1;
    case write_status::not_written:
      report_error("Cannot write output file.\n");
      return 1;
  }
  return 1;
}

}  // namespace

int run_frame_export() {
  // The digits are the loop counters; the frame number is made from them.
  for (int h = 0; h <= 9; ++h) {
    for (int t = 0; t <= 9; ++t) {
      for (int u = 0; u <= 9; ++u) {
        const int status = export_frame(h, t, u);
        if (status != 0) {
          return status;
        }
      }
    }
  }
  return 0;
}

// The tool takes no arguments; any given are ignored.
int main() {
  ignore_broken_pipe();
  return run_frame_export();
}
