#include "run.h"

#include <cstdarg>
#include <cstdio>

#include "frame_writer.h"
#include "image_reader.h"
#include "platform.h"
#include "usage.h"

namespace {

// Prints one console line; a console gets it in one write.
[[gnu::format(printf, 2, 3)]] void print_line(std::FILE* stream, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  print_line_v(stream, format, args);
  va_end(args);
}

// Prints a failure line on standard error. Standard output is block-buffered
// when redirected, so it is flushed first: a log that holds both streams
// then reads in the order the lines were printed.
void report_error(const char* line) {
  (void)std::fflush(stdout);
  print_line(stderr, "%s", line);
}

// The line for a frame file that failed, on standard error, and the run's
// exit status for it.
int report_write_failure(write_status status) {
  report_error(status == write_status::not_opened ? "Cannot open output file.\n"
                                                  : "Cannot write output file.\n");
  return 1;
}

// Exports frame 100*h + 10*t + u, whose file joins `batch`; returns 0 or
// the run's exit status.
int export_frame(frame_batch& batch, int h, int t, int u) {
  const int n = 100 * h + 10 * t + u;
  print_line(stdout, "podaje numer ramki:%d%d%d\n", h, t, u);
  print_line(stdout, "podaje offset: %d\n", static_cast<int>(seek_distance(n)));

  read_result read = read_frame_payload(n);
  switch (read.status) {
    case read_status::ok:
      break;
    case read_status::image_not_opened:
      print_line(stdout, "Blad otwarcia pliku\n");
      return -1;
    case read_status::no_memory:
      print_line(stdout, "Blad calloc\n");
      return -1;
    case read_status::read_failed:
      print_line(stdout, "Blad odczytu pliku\n");
      return -1;
  }

  // The digits once more, units first.
  print_line(stdout, "numner %d%d%d\n", u, t, h);

  const write_status written = write_frame_file(batch, n, *read.payload);
  return written == write_status::ok ? 0 : report_write_failure(written);
}

// Exports the frames in order, until the first failure; returns 0 or the
// run's exit status.
int export_frames(frame_batch& batch) {
  // The digits are the loop counters; the frame number is made from them.
  for (int h = 0; h <= 9; ++h) {
    for (int t = 0; t <= 9; ++t) {
      for (int u = 0; u <= 9; ++u) {
        const int status = export_frame(batch, h, t, u);
        if (status != 0) {
          return status;
        }
      }
    }
  }
  return 0;
}

}  // namespace

int run_frame_export() {
  frame_batch batch;
  const int status = export_frames(batch);
  // The frames written before a failure stay. Exit status 0 says that all
  // of them are on the disk, so the last ones are put in place, and the
  // folder flushed, before it. After a failure its status stands, whatever
  // this finds.
  const write_status finished = finish_frame_files(batch);
  if (status != 0 || finished == write_status::ok) {
    return status;
  }
  return report_write_failure(finished);
}

// The tool takes no arguments; any given are ignored, except a first one
// that asks for the usage or the version (usage.h). That answer is printed
// before the working folder is looked at or the image opened, and the tool
// ends with status 0, having touched no file.
int main(int argc, char** argv) {
  ignore_write_signals();
  fail_without_dialogs();
  guard_interrupts();
  set_up_console();
  switch (request_of(argc, argv)) {
    case request::help:
      print_usage();
      return 0;
    case request::version:
      print_version();
      return 0;
    case request::run:
      break;
  }
  look_at_working_folder();
  return run_frame_export();
}
