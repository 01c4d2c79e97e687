// Times full runs of frame_export against reference programs, in rounds:
// each round runs the tool and every reference once, in an order that
// rotates from round to round. It prints the median time of each program
// and, for each reference, the median of the per-round ratios tool/reference.
// On a shared machine the noise moves the runs of one round alike, so the
// ratio is the figure to read.
//
//   compare [--console | --pipe] IMAGE ROUNDS FOLDER TOOL REFERENCE...
//
// Every program runs as `PROGRAM IMAGE` (the tool ignores the argument) in
// a scratch folder in FOLDER with no frame files in it, its standard output
// to a file beside it. With --console, its standard output and standard
// error are a pseudo-terminal of 80 by 24 instead, and with --pipe its
// standard output is a pipe; compare reads either as fast as it can, as a
// terminal or a reader that keeps up would, and also prints the median
// count of reads that took the output. A program may be given as words
// separated by blanks, such as "wine tool.exe" or "contract_floor
// --console"; IMAGE comes after them.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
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

// The words of a program given as "PROGRAM ARG...", the program's own path
// made absolute if it is a path.
std::vector<std::string> words_of(const std::string& program) {
  std::vector<std::string> words;
  std::istringstream in(program);
  for (std::string word; in >> word;) {
    words.push_back(word);
  }
  if (!words.empty() && words[0].find('/') != std::string::npos) {
    words[0] = fs::absolute(words[0]).string();
  }
  return words;
}

[[noreturn]] void exec_words(std::vector<std::string> words, const std::string& image) {
  words.push_back(image);
  std::vector<char*> argv;
  for (auto& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

// The signal mask with SIGCHLD let through; it is blocked otherwise.
sigset_t waking;

extern "C" void on_child(int) {}

// Where a program's standard output goes: a file, a pseudo-terminal of 80
// by 24 (standard error too), or a pipe; compare reads the last two as fast
// as it can.
enum class output { file, console, pipe };

struct run_result {
  double seconds;  // until the program has ended and all it wrote is read
  int reads;       // the reads that took its output, for a console or pipe
};

run_result timed_run(const std::string& program, const std::string& image, const fs::path& dir,
                     const fs::path& out, output to) {
  const std::vector<std::string> words = words_of(program);
  int reader = -1;
  int ends[2] = {-1, -1};
  if (to == output::pipe && pipe(ends) != 0) {
    std::perror("compare: pipe");
    std::exit(1);
  }
  struct winsize size {};
  size.ws_row = 24;
  size.ws_col = 80;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = to == output::console ? forkpty(&reader, nullptr, nullptr, &size) : fork();
  if (pid == 0) {
    const int fd = to == output::file   ? open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666)
                   : to == output::pipe ? ends[1]
                                        : 1;
    if (fd < 0 || dup2(fd, 1) < 0 || chdir(dir.c_str()) != 0 ||
        sigprocmask(SIG_SETMASK, &waking, nullptr) != 0) {
      _exit(127);
    }
    exec_words(words, image);
  }
  if (to == output::pipe) {
    (void)close(ends[1]);
    reader = ends[0];
  }
  // Read until the output ends or the program has ended, whichever comes
  // first: a process that the program starts, such as Wine's services, may
  // keep the terminal open after it. SIGCHLD, blocked elsewhere, wakes the
  // wait when the program ends.
  int reads = 0;
  int status = 0;
  bool reaped = pid < 0;
  char chunk[65536];
  while (reader >= 0 && !reaped) {
    struct pollfd ready {
      reader, POLLIN, 0
    };
    const int got = ppoll(&ready, 1, nullptr, &waking);
    if (got > 0 && read(reader, chunk, sizeof chunk) > 0) {
      ++reads;
    } else if (got > 0) {
      break;  // the end of the output: EOF, or EIO on a Linux terminal
    } else if (waitpid(pid, &status, WNOHANG) == pid) {
      reaped = true;
      while (poll(&ready, 1, 0) > 0 && read(reader, chunk, sizeof chunk) > 0) {
        ++reads;  // what it wrote last
      }
    }
  }
  if (!reaped && waitpid(pid, &status, 0) != pid) {
    status = -1;
  }
  if (reader >= 0) {
    (void)close(reader);
  }
  if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "compare: %s failed (status %d)\n", program.c_str(), status);
    std::exit(1);
  }
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), reads};
}

// Removes the frame files of the last run, then gives the kernel a moment
// to finish freeing them, so that the work does not fall into the next run.
void empty_folder(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directory(dir);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// A program's words, each path cut to its last `depth` parts.
std::string name_of(const std::string& program, int depth) {
  std::string name;
  for (const auto& word : words_of(program)) {
    if (!name.empty()) {
      name += ' ';
    }
    std::vector<std::string> parts;
    for (const auto& part : fs::path(word)) {
      if (!part.empty() && part != "/") {
        parts.push_back(part.string());
      }
    }
    const std::size_t from = parts.size() > static_cast<std::size_t>(depth)
                                 ? parts.size() - static_cast<std::size_t>(depth)
                                 : 0;
    for (std::size_t i = from; i < parts.size(); ++i) {
      name += (i > from ? "/" : "") + parts[i];
    }
  }
  return name;
}

// Each program's label: its words' file names, or as many of their last
// folders as tell it from every other program, so that two releases' tools
// (build/bench/frame_export, old/frame_export) are not both "frame_export".
std::vector<std::string> labels_of(const std::vector<std::string>& programs) {
  std::vector<std::string> labels;
  for (int depth = 1;; ++depth) {
    labels.clear();
    for (const auto& program : programs) {
      labels.push_back(name_of(program, depth));
    }
    std::vector<std::string> sorted = labels;
    std::sort(sorted.begin(), sorted.end());
    const bool apart = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
    bool whole = true;  // every path given in full: deeper tells nothing more
    for (std::size_t p = 0; p < programs.size(); ++p) {
      whole = whole && name_of(programs[p], depth + 1) == labels[p];
    }
    if (apart || whole) {
      return labels;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const output to = mode == "--console" ? output::console
                    : mode == "--pipe"  ? output::pipe
                                        : output::file;
  if (to != output::file) {
    --argc;
    ++argv;
  }
  if (argc < 6) {
    std::fputs("usage: compare [--console | --pipe] IMAGE ROUNDS FOLDER TOOL REFERENCE...\n",
               stderr);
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
    programs.emplace_back(argv[i]);
  }

  // SIGCHLD is blocked but while compare waits for output (timed_run).
  sigset_t blocked;
  (void)sigemptyset(&blocked);
  (void)sigaddset(&blocked, SIGCHLD);
  (void)sigprocmask(SIG_BLOCK, &blocked, &waking);
  (void)sigdelset(&waking, SIGCHLD);
  struct sigaction wake {};
  wake.sa_handler = on_child;
  (void)sigaction(SIGCHLD, &wake, nullptr);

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
  std::vector<std::vector<double>> times(count), ratios(count), reads(count);
  for (int round = 0; round < WARM_UP_ROUNDS + rounds; ++round) {
    std::vector<run_result> r(count);
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t p = (k + static_cast<std::size_t>(round)) % count;
      empty_folder(frames);
      r[p] = timed_run(programs[p], image, frames, out, to);
    }
    if (round >= WARM_UP_ROUNDS) {
      for (std::size_t p = 0; p < count; ++p) {
        times[p].push_back(r[p].seconds);
        ratios[p].push_back(r[0].seconds / r[p].seconds);
        reads[p].push_back(r[p].reads);
      }
    }
  }
  fs::remove_all(scratch);

  const char* const where[] = {"", ", on a terminal", ", into a pipe"};
  std::printf("%s%s, median of %d rounds:\n", folder.c_str(), where[static_cast<int>(to)], rounds);
  const std::vector<std::string> labels = labels_of(programs);
  int width = 32;
  for (const auto& label : labels) {
    width = std::max(width, static_cast<int>(label.size()));
  }
  for (std::size_t p = 0; p < count; ++p) {
    std::printf("  %-*s %8.2f ms", width, labels[p].c_str(), 1e3 * median(times[p]));
    if (p > 0) {
      std::printf("   tool / this %.3f", median(ratios[p]));
    }
    if (to != output::file) {
      std::printf("   %.0f reads", median(reads[p]));
    }
    std::printf("\n");
  }
  return 0;
}
