// Times full runs of frame_export against reference programs, in rounds:
// each round runs the tool and every reference once, in an order that
// rotates from round to round. It prints the median time of each program
// and, for each reference, the median of the per-round ratios tool/reference.
// On a shared machine the noise moves the runs of one round alike, so the
// ratio is the figure to read.
//
//   compare IMAGE ROUNDS FOLDER TOOL REFERENCE...
//
// Every program runs as `PROGRAM IMAGE` (the tool ignores the argument) in
// a scratch folder in FOLDER with no frame files in it, its standard output
// to a file beside it.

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

constexpr int WARM_UP_ROUNDS = 3;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 != 0 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Runs `program image` in `dir` with standard output to `out`; returns the
// seconds taken.
double timed_run(const std::string& program, const std::string& image, const fs::path& dir,
                 const fs::path& out) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0 || dup2(fd, 1) < 0 || chdir(dir.c_str()) != 0) {
      _exit(127);
    }
    execl(program.c_str(), program.c_str(), image.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "compare: %s failed (status %d)\n", program.c_str(), status);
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fputs("usage: compare IMAGE ROUNDS FOLDER TOOL REFERENCE...\n", stderr);
    return 2;
  }
  const std::string image = fs::absolute(argv[1]).string();
  const int rounds = std::atoi(argv[2]);
  if (rounds < 1) {
    std::fputs("compare: ROUNDS must be 1 or more\n", stderr);
    return 2;
  }
  const fs::path folder = argv[3];
  std::vector<std::string> programs;  // the tool first, then the references
  for (int i = 4; i < argc; ++i) {
    programs.push_back(fs::absolute(argv[i]).string());
  }

  // All runs on one processor: moving between processors, with caches to
  // fill anew, is one of the larger sources of noise.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  (void)sched_setaffinity(0, sizeof one, &one);  // unpinned runs are only noisier

  const fs::path scratch = folder / ("frame_export_bench_" + std::to_string(getpid()));
  fs::create_directories(scratch);
  const fs::path frames = scratch / "frames";
  const fs::path out = scratch / "stdout.txt";
  const std::size_t count = programs.size();
  std::vector<std::vector<double>> times(count), ratios(count);
  for (int round = 0; round < WARM_UP_ROUNDS + rounds; ++round) {
    std::vector<double> t(count);
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t p = (k + static_cast<std::size_t>(round)) % count;
      empty_folder(frames);
      t[p] = timed_run(programs[p], image, frames, out);
    }
    if (round >= WARM_UP_ROUNDS) {
      for (std::size_t p = 0; p < count; ++p) {
        times[p].push_back(t[p]);
        ratios[p].push_back(t[0] / t[p]);
      }
    }
  }
  fs::remove_all(scratch);

  std::printf("%s, median of %d rounds:\n", folder.c_str(), rounds);
  std::printf("  %-20s %7.2f ms\n", fs::path(programs[0]).filename().c_str(),
              1e3 * median(times[0]));
  for (std::size_t p = 1; p < count; ++p) {
    std::printf("  %-20s %7.2f ms   tool / this %.3f\n", fs::path(programs[p]).filename().c_str(),
                1e3 * median(times[p]), median(ratios[p]));
  }
  return 0;
}
