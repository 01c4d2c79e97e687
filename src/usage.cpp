#include "usage.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "image_reader.h"
#include "platform.h"

#ifndef FRAME_EXPORT_VERSION
#error "FRAME_EXPORT_VERSION must be the project's version"
#endif

namespace {

// What differs between the hosts' usage: the program's name, how a person
// asks for it, how the host shows exit status -1 and an interrupted run,
// and where the manual is.
#ifdef _WIN32
const char* const PROGRAM = "frame_export.exe";
const char* const HELP_SWITCHES = "--help or /?";
const char* const HOST_STATUS_LINES[] = {
    "  -1     the image could not be opened or read, or memory ran out\n",
    "  -1073741510 (0xC000013A)  stopped by Ctrl+C, Ctrl+Break or closing\n",
    "         the console window\n",
};
const char* const MANUAL_LINE = "The guide: README.txt, beside frame_export.exe\n";
bool asks_for_help(const char* argument) {
  return std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "/?") == 0;
}
#else
const char* const PROGRAM = "frame_export";
const char* const HELP_SWITCHES = "--help";
const char* const HOST_STATUS_LINES[] = {
    "  255    (-1) the image could not be opened or read, or memory ran out\n",
    "  128+N  killed by signal N: 130 by Ctrl+C (SIGINT), 143 by SIGTERM\n",
};
const char* const MANUAL_LINE = "The manual: man frame_export\n";
bool asks_for_help(const char* argument) {
  return std::strcmp(argument, "--help") == 0;
}
#endif

// Prints one line through the console layer, which gives a Windows console
// its CR LF as it does every line of the run.
[[gnu::format(printf, 1, 2)]] void put(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  print_line_v(stdout, format, args);
  va_end(args);
}

}  // namespace

request request_of(int argc, const char* const* argv) {
  if (argc < 2 || argv[1] == nullptr) {
    return request::run;
  }
  if (asks_for_help(argv[1])) {
    return request::help;
  }
  return std::strcmp(argv[1], "--version") == 0 ? request::version : request::run;
}

// The image's path is printed as this build reaches it, not as it is
// written for Windows: on Linux that is where the image must be put. Only
// the path is worked out; nothing is opened.
void print_usage() {
  put("Usage: %s\n", PROGRAM);
  put("Exports the 1000 frames of the image file\n");
  put("  %s\n", host_path(IMAGE_PATH).c_str());
  put("to ramka000.bin .. ramka999.bin in the current folder, replacing the\n");
  put("frame files there. Any argument is ignored, unless the first is\n");
  put("%s (this text) or --version.\n", HELP_SWITCHES);
  put("Exit status:\n");
  put("  0      all 1000 frame files written, and on the disk\n");
  put("  1      a frame file could not be made, written, flushed or renamed\n");
  for (const char* line : HOST_STATUS_LINES) {
    put("%s", line);
  }
  put("%s", MANUAL_LINE);
}

void print_version() {
  put("frame_export %s\n", FRAME_EXPORT_VERSION);
}
