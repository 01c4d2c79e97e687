#pragma once

// What the command line asks of the tool. It takes no arguments and
// ignores any that scripts pass, but a person who types --help or
// --version expects an answer, not an export over the folder.

// What the tool is asked to do.
enum class request {
  run,      // export the frames
  help,     // print how it is used
  version,  // print its version
};

// Reads the request from the command line: the first argument alone
// decides. "--help" (on Windows also "/?") asks for the usage, "--version"
// for the version; anything else, or nothing, for a run. What follows the
// first argument is ignored, as every argument of a run is.
request request_of(int argc, const char* const* argv);

// Prints, on standard output, how the tool is used: what it reads, where it
// writes, its exit statuses and where its manual is. Touches no file.
void print_usage();

// Prints "frame_export VERSION" on standard output.
void print_version();
