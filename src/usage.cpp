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

// Whether `argument` is one of the switches that ask for the usage here.
bool asks_for_help(const char* argument) {
  for (const char* help : usage_of_host().help_switches) {
    if (help != nullptr && std::strcmp(argument, help) == 0) {
      return true;
    }
  }
  return false;
}

// The switches that ask for the usage, as the usage names them: "--help",
// or "--help or /?".
std::string help_switch_names() {
  std::string names;
  for (const char* help : usage_of_host().help_switches) {
    if (help != nullptr) {
      names += names.empty() ? "" : " or ";
      names += help;
    }
  }
  return names;
}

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
  const host_usage& host = usage_of_host();
  put("Usage: %s\n", host.program);
  put("Exports the 1000 frames of the image file\n");
  put("  %s\n", host_path(IMAGE_PATH).c_str());
  put("to ramka000.bin .. ramka999.bin in the current folder, replacing the\n");
  put("frame files there. Any argument is ignored, unless the first is\n");
  put("%s (this text) or --version.\n", help_switch_names().c_str());
  put("Exit status:\n");
  put("  0      all 1000 frame files written, and on the disk\n");
  put("  1      a frame file could not be made, written, flushed or renamed\n");
  for (const char* line : host.status_lines) {
    if (line != nullptr) {
      put("%s", line);
    }
  }
  put("%s", host.manual_line);
}

void print_version() {
  put("frame_export %s\n", FRAME_EXPORT_VERSION);
}
