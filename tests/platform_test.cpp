#include "platform.h"

#include <gtest/gtest.h>

#include <string>

#include "host.h"

#ifndef FRAME_EXPORT_TEST_DRIVE_ROOT
#error "FRAME_EXPORT_TEST_DRIVE_ROOT must name the drive root of the tests' copy of the library"
#endif

namespace {

// Where the tests' copy of the library reaches a path, as this host must:
// Windows opens every path as written; elsewhere "X:/rest" lies at
// "<drive root>/x/rest", and any other path stays as it is.
TEST(HostPath, DriveLettersAndOtherPaths) {
  const std::string root = FRAME_EXPORT_TEST_DRIVE_ROOT;
  struct {
    const char* path;
    std::string elsewhere;  // where a host without drive letters reaches it
  } const cases[] = {
      {"d:/Ksiazka/v22_50_1i.img", root + "/d/Ksiazka/v22_50_1i.img"},  // the tool's image
      {"D:/Ksiazka/v22_50_1i.img", root + "/d/Ksiazka/v22_50_1i.img"},  // the letter in lower case
      {"z:/", root + "/z/"},                                            // a drive's root
      {"d:Ksiazka/x.img", "d:Ksiazka/x.img"},  // no slash after the letter: not a drive path
      {"d:", "d:"},                            // a letter alone
      {"dd:/x", "dd:/x"},                      // two letters
      {"1:/x", "1:/x"},                        // not a letter
      {"/mnt/d/x.img", "/mnt/d/x.img"},        // an absolute POSIX path
      {"Ksiazka/x.img", "Ksiazka/x.img"},      // a relative path
      {"", ""},                                // nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_path(c.path), HOST_HAS_DRIVE_LETTERS ? std::string(c.path) : c.elsewhere)
        << c.path;
  }
}

// D: is often a card reader or DVD drive with no disk in it. Opening the
// image there must fail at once, not wait behind a "No Disk" dialog, and
// the flags that the tool was started with stay.
TEST(ErrorDialogs, MissingDiskFailsWithoutADialog) {
  if (FAIL_CRITICAL_ERRORS == 0) {
    GTEST_SKIP() << "this host shows no dialog for a drive without a disk";
  }
  const unsigned started_with = process_error_mode();
  set_process_error_mode(NO_OPEN_FILE_ERROR_BOX);
  fail_without_dialogs();
  EXPECT_EQ(process_error_mode(), NO_OPEN_FILE_ERROR_BOX | FAIL_CRITICAL_ERRORS);
  set_process_error_mode(started_with);
}

}  // namespace
