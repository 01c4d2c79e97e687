// Times full runs of frame_export against the floor program, alternating
// the two run by run, and prints the median of each and the median of the
// ratios of each pair. On a shared machine the noise moves both runs of a
// pair alike, so the ratio is the figure to read.
//
//   compare TOOL FLOOR IMAGE PAIRS FOLDER...
//
// In each FOLDER it makes a scratch folder; every run starts there with no
// frame files, and the tool's standard output goes to a file beside them.

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int WARM_UP_PAIRS = 3;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 != 0 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Runs argv in `dir` with standard output to `out`; returns seconds taken.
double timed_run(const std::vector<std::string>& args, const fs::path& dir, const fs::path& out) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0 || dup2(fd, 1) < 0 || chdir(dir.c_str()) != 0) {
      _exit(127);
    }
    std::vector<char*> argv;
    for (const auto& a : args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "compare: %s failed (status %d)\n", args[0].c_str(), status);
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Removes the frame files of the last run, then gives the kernel a moment
// to finish freeing them, so that the work does not fall into the next run.
void empty_folder(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directory(dir);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void compare_in(const std::string& tool, const std::string& floor, const std::string& image,
                int pairs, const fs::path& folder) {
  const fs::path scratch = folder / ("frame_export_bench_" + std::to_string(getpid()));
  fs::create_directories(scratch);
  const fs::path frames = scratch / "frames";
  const fs::path out = scratch / "stdout.txt";
  std::vector<double> tool_times, floor_times, ratios;
  for (int i = 0; i < WARM_UP_PAIRS + pairs; ++i) {
    // Which of the pair goes first alternates too.
    double t = 0, f = 0;
    for (int leg = 0; leg < 2; ++leg) {
      empty_folder(frames);
      if ((leg == 0) == (i % 2 == 0)) {
        t = timed_run({tool}, frames, out);
      } else {
        f = timed_run({floor, image}, frames, out);
      }
    }
    if (i >= WARM_UP_PAIRS) {
      tool_times.push_back(t);
      floor_times.push_back(f);
      ratios.push_back(t / f);
    }
  }
  fs::remove_all(scratch);
  std::printf("%-28s tool %7.2f ms   floor %7.2f ms   ratio %.3f   (%d pairs)\n", folder.c_str(),
              1e3 * median(tool_times), 1e3 * median(floor_times), median(ratios), pairs);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fputs("usage: compare TOOL FLOOR IMAGE PAIRS FOLDER...\n", stderr);
    return 2;
  }
  const int pairs = std::atoi(argv[4]);
  if (pairs < 1) {
    std::fputs("compare: PAIRS must be 1 or more\n", stderr);
    return 2;
  }
  // All runs on one processor: moving between processors, with caches to
  // fill anew, is one of the larger sources of noise.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  (void)sched_setaffinity(0, sizeof one, &one);  // unpinned runs are only noisier

  const std::string tool = fs::absolute(argv[1]).string();
  const std::string floor = fs::absolute(argv[2]).string();
  const std::string image = fs::absolute(argv[3]).string();
  for (int i = 5; i < argc; ++i) {
    compare_in(tool, floor, image, pairs, argv[i]);
  }
  return 0;
}
