// End-to-end runs of the built tool asked for its usage or its version: it
// answers on standard output and changes nothing, however many arguments
// follow; any other first argument is ignored, and the run exports.

#include <algorithm>
#include <sstream>

#include "tool_test.h"

#ifndef FRAME_EXPORT_VERSION
#error "FRAME_EXPORT_VERSION must be the project's version"
#endif

namespace fs = std::filesystem;

namespace {

using Usage = ToolTest;

// What a person must learn from the usage on this host: where the manual
// is, and how the host shows an interrupted run (a shell's 130 for
// SIGINT; Windows' STATUS_CONTROL_C_EXIT).
#ifdef _WIN32
const char* const MANUAL = "README.txt";
const char* const INTERRUPTED = "-1073741510";
#else
const char* const MANUAL = "man frame_export";
const char* const INTERRUPTED = "130";
#endif

enum class answer { usage, version, run };

// Checks the usage: whole lines that end as the host's console lines do,
// none wider than a terminal, naming the program, the image as this build
// reads it, the frame files, each exit status and the manual.
void expect_usage(const std::string& out) {
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.rfind("Usage: frame_export", 0), 0U) << out;
  std::istringstream lines(out);
  std::string text;
  int count = 0;
  while (std::getline(lines, text)) {
    ++count;
    const std::string end = CONSOLE_LINE_END;
    const std::string whole = text + "\n";
    ASSERT_GE(whole.size(), end.size());
    EXPECT_EQ(whole.substr(whole.size() - end.size()), end) << "line " << count << ": " << text;
    EXPECT_LE(text.size(), 80U + end.size() - 1) << "line " << count << ": " << text;
  }
  const std::string wanted[] = {
      TOOL_IMAGE_PATH, "ramka000.bin .. ramka999.bin",
      "--version",     "  0 ",
      "  1 ",          "  " + std::to_string(EXIT_STATUS_MINUS_ONE) + " ",
      INTERRUPTED,     MANUAL,
  };
  for (const std::string& w : wanted) {
    EXPECT_NE(out.find(w), std::string::npos) << "the usage does not say \"" << w << "\":\n" << out;
  }
}

// The first argument decides, and only an exact switch counts: scripts
// may pass the tool arguments of their own, which it has always ignored.
// So "--version --help" prints the version, as a first switch that ends
// a program does, and a switch after another argument starts a run.
TEST_F(Usage, FirstArgumentAsksOrIsIgnored) {
  const bytes image = sample_image(1000);
  place_image(image);  // a run would export it
  const struct {
    const char* args;
    answer expected;
  } rows[] = {
      {"--help", answer::usage},      {"--help extra", answer::usage},
      {"--version", answer::version}, {"--version --help", answer::version},
#ifdef _WIN32
      {"/?", answer::usage},  // Windows' own switch for help
#else
      {"'/?'", answer::run},  // a path, to POSIX programs, quoted for the shell
#endif
      {"extra --help", answer::run},  {"--HELP", answer::run},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args);
    scoped_temp_dir work;
    const finished_run run = run_tool(TOOL, work.path(), r.args);
    ASSERT_FALSE(run.hung) << "the rows after this one are not run";
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    switch (r.expected) {
      case answer::usage:
        expect_usage(run.out);
        expect_folder(work.path(), {});
        break;
      case answer::version:
        EXPECT_EQ(run.out, line(std::string("frame_export ") + FRAME_EXPORT_VERSION));
        expect_folder(work.path(), {});
        break;
      case answer::run:
        // Compared whole, shown from its start: a help printed instead.
        EXPECT_TRUE(run.out == lines_before(1000)) << "not a whole run's progress; it begins:\n"
                                                   << run.out.substr(0, 300);
        expect_folder(work.path(), frames_of(image, 0, 1000));
        break;
    }
  }
}

}  // namespace
