#pragma once

// Helpers shared by the tests: real files in folders of their own.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <system_error>

#include "sample_image.h"

#ifndef FRAME_EXPORT_SMALL_DISK
#error "FRAME_EXPORT_SMALL_DISK must name the folder where the test command mounts a small disk"
#endif

// A fresh, empty folder in `base`, removed with everything in it when the
// object goes.
class scoped_temp_dir {
 public:
  explicit scoped_temp_dir(
      const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    static std::atomic<int> counter{0};
    for (;;) {
      path_ = base / ("frame_export_test_" + std::to_string(std::random_device{}()) + "_" +
                      std::to_string(counter++));
      if (std::filesystem::create_directory(path_)) {
        break;
      }
    }
  }
  ~scoped_temp_dir() {
    std::error_code ignored;  // a leftover temp folder is no reason to fail a test
    std::filesystem::remove_all(path_, ignored);
  }
  scoped_temp_dir(const scoped_temp_dir&) = delete;
  scoped_temp_dir& operator=(const scoped_temp_dir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Makes `dir` the working directory while the object lives.
class scoped_cwd {
 public:
  explicit scoped_cwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~scoped_cwd() { std::filesystem::current_path(old_); }
  scoped_cwd(const scoped_cwd&) = delete;
  scoped_cwd& operator=(const scoped_cwd&) = delete;

 private:
  std::filesystem::path old_;
};

// The bytes of `text`, to write to a file.
inline bytes as_bytes(const std::string& text) {
  return bytes(text.begin(), text.end());
}

// The whole content of a file; empty if it cannot be read.
inline bytes file_bytes(const std::string& path) {
  bytes content;
  return read_file(path, content) ? content : bytes{};
}

// The whole content of a file as text; empty if it cannot be read.
inline std::string file_text(const std::filesystem::path& path) {
  const bytes content = file_bytes(path.string());
  return std::string(content.begin(), content.end());
}

// The small disk that the test command mounts while the tests run, when it
// runs as root (tests/small_disk.sh): a few pages of tmpfs that a few frame
// files fill. Empty if it is not there. Made absolute before any test
// changes folder; the trailing separator makes Windows ask about the
// folder's own disk, not its parent's.
inline const std::filesystem::path SMALL_DISK = [] {
  std::error_code error;
  const auto path = std::filesystem::absolute(FRAME_EXPORT_SMALL_DISK, error);
  const auto space = std::filesystem::space(path / "", error);
  return !error && space.capacity > 0 && space.capacity <= 64 * 1024 ? path
                                                                     : std::filesystem::path();
}();

// How many more 4096-byte files fit on the disk that holds `dir`. The
// trailing separator makes Windows ask about the folder's own disk.
inline int files_that_fit(const std::filesystem::path& dir) {
  return static_cast<int>(std::filesystem::space(dir / "").available / 4096);
}

// What a folder holds: each entry's name and content, an entry that is not
// a regular file (a folder, a link, a FIFO) as NOT_A_FILE.
using folder_content = std::map<std::string, bytes>;
inline const bytes NOT_A_FILE = as_bytes("<not a file>");

inline folder_content content_of(const std::filesystem::path& dir) {
  folder_content content;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    content[name] = entry.is_regular_file() && !entry.is_symlink()
                        ? file_bytes(entry.path().string())
                        : NOT_A_FILE;
  }
  return content;
}

// Checks that `dir` holds exactly `expected`, and reports each name that is
// missing, left over or different.
inline void expect_folder(const std::filesystem::path& dir, const folder_content& expected) {
  const folder_content found = content_of(dir);
  std::string wrong;
  int count = 0;
  const auto note = [&](const std::string& name, const char* what) {
    if (++count <= 10) {
      wrong += "\n  " + name + ": " + what;
    }
  };
  for (const auto& [name, content] : expected) {
    const auto it = found.find(name);
    if (it == found.end()) {
      note(name, "missing");
    } else if (it->second != content) {
      note(name, it->second == NOT_A_FILE ? "not a file" : "wrong content");
    }
  }
  for (const auto& [name, content] : found) {
    if (expected.count(name) == 0) {
      note(name, "should not be there");
    }
  }
  EXPECT_EQ(count, 0) << "in " << dir << ":" << wrong;
}
