// The system calls of a full run of release 1.3.0, in its order, for the
// stick benchmark (bench/stick.sh) to measure today's tool against on the
// same disk in the same boot. It prints the same lines and writes the same
// files, every result checked; only the image's path is given rather than
// found under a drive root. The calls, as 1.3.0 made them:
//   - at the start, SIGPIPE and SIGXFSZ ignored and a handler for SIGINT,
//     SIGTERM, SIGHUP and SIGQUIT that removes the batch's temporary files;
//   - per frame, its three lines to a buffered standard output; the image
//     opened, the payload taken with one positioned read, the image closed;
//     ramkaNNN.bin.part made with O_EXCL (whatever stood there unlinked and
//     the create tried once more), written, closed (no flush of its own);
//   - once 500 frames are written, the working folder opened, syncfs on it
//     (the data before any rename), closed; then the 500 renames;
//   - at the end (the last batch is put in place after its 500th frame, so
//     no syncfs is left), the folder opened, fsync on it, closed: the one
//     cache flush of the run.
//
//   calls_1_3_0 IMAGE    writes ramka000.bin .. ramka999.bin into the
//                        working folder; exits 0, or 1 with the tool's line

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int FRAMES = 1000;
constexpr int PER_BATCH = 500;
constexpr int WORDS = 1024;
constexpr int BYTES = 4 * WORDS;
constexpr long RECORD = 8 + BYTES;
constexpr long LEAD = 8;

// The batch's temporary names, which an interrupt removes: the first
// pending of them.
char names[PER_BATCH][32];
volatile std::sig_atomic_t pending = 0;

extern "C" void on_interrupt(int sig) {
  for (std::sig_atomic_t i = 0; i < pending; ++i) {
    (void)unlink(names[i]);
  }
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  (void)sigemptyset(&default_action.sa_mask);
  (void)sigaction(sig, &default_action, nullptr);
  (void)raise(sig);
}

// As 1.3.0 set them up: the write signals ignored, the interrupts caught
// one at a time unless the run was started with them ignored.
void set_up_signals() {
  (void)std::signal(SIGPIPE, SIG_IGN);
  (void)std::signal(SIGXFSZ, SIG_IGN);
  const int interrupts[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  (void)sigemptyset(&action.sa_mask);
  for (const int sig : interrupts) {
    (void)sigaddset(&action.sa_mask, sig);
  }
  for (const int sig : interrupts) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
      (void)sigaction(sig, &action, nullptr);
    }
  }
}

// Prints the failure line as 1.3.0 did; returns the exit status.
int failed(const char* line) {
  (void)std::fflush(stdout);
  (void)std::fputs(line, stderr);
  return 1;
}

// Runs `flush` on the working folder, opened for it.
bool flush_folder(int (*flush)(int)) {
  const int folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    return false;
  }
  const bool flushed = flush(folder) == 0;
  return close(folder) == 0 && flushed;
}

// Reads frame n's payload, a fresh open of the image each time; the line
// that 1.3.0 printed if it could not, or nullptr.
const char* read_payload(const char* image, int n, std::uint32_t* words) {
  const int in = open(image, O_RDONLY);
  if (in < 0) {
    return "Blad otwarcia pliku\n";
  }
  auto* at = reinterpret_cast<char*>(words);
  off_t offset = LEAD + RECORD * n + 8;
  std::size_t left = BYTES;
  bool whole = true;
  while (left > 0) {
    const ssize_t got = pread(in, at, left, offset);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      whole = false;
      break;
    }
    at += got;
    offset += got;
    left -= static_cast<std::size_t>(got);
  }
  (void)close(in);
  return whole ? nullptr : "Blad odczytu pliku\n";
}

// How a frame's file came out, as 1.3.0 told them apart.
enum class made { ok, not_opened, not_written };

// Makes `name` with the payload's words byte-reversed; the file is removed
// if a write or the close fails.
made write_temporary(const char* name, const std::uint32_t* words) {
  std::uint32_t out[WORDS];
  for (int w = 0; w < WORDS; ++w) {
    out[w] = htonl(words[w]);
  }
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  int file = open(name, flags, 0666);
  if (file < 0 && errno == EEXIST) {
    (void)unlink(name);
    file = open(name, flags, 0666);
  }
  if (file < 0) {
    return made::not_opened;
  }
  const auto* at = reinterpret_cast<const char*>(out);
  std::size_t left = BYTES;
  bool written = true;
  while (left > 0) {
    const ssize_t put = write(file, at, left);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      written = false;
      break;
    }
    at += put;
    left -= static_cast<std::size_t>(put);
  }
  const bool closed = close(file) == 0;
  if (!written || !closed) {
    (void)unlink(name);
    return made::not_written;
  }
  return made::ok;
}

// The batch's syncfs, then its renames; the temporary files left once a
// call fails are removed.
made put_in_place() {
  made status = made::ok;
  if (pending > 0 && !flush_folder(syncfs)) {
    status = made::not_written;
  }
  for (std::sig_atomic_t i = 0; i < pending; ++i) {
    char frame[32];
    std::memcpy(frame, names[i], sizeof frame);
    frame[std::strlen(frame) - std::strlen(".part")] = '\0';
    if (status == made::ok && rename(names[i], frame) != 0) {
      status = made::not_opened;
    }
    if (status != made::ok) {
      (void)unlink(names[i]);
    }
  }
  pending = 0;
  return status;
}

// The end of a run: the batch put in place, then the folder flushed, which
// 1.3.0 did after a failure too. Returns the run's exit status: `status`
// if a frame had failed (1) or the image could not be read (255), else 0
// or 1 with the line for what the end found.
int finish(int status) {
  const made placed = put_in_place();
  const bool flushed = flush_folder(fsync);
  if (status != 0) {
    return status;
  }
  if (placed == made::not_opened) {
    return failed("Cannot open output file.\n");
  }
  if (placed == made::not_written || !flushed) {
    return failed("Cannot write output file.\n");
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// The line for a frame that failed; returns its exit status.
int frame_failed(made status) {
  return failed(status == made::not_opened ? "Cannot open output file.\n"
                                           : "Cannot write output file.\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: calls_1_3_0 IMAGE\n", stderr);
    return 2;
  }
  set_up_signals();
  for (int n = 0; n < FRAMES; ++n) {
    const int h = n / 100, t = n / 10 % 10, u = n % 10;
    (void)std::printf("podaje numer ramki:%d%d%d\n", h, t, u);
    (void)std::printf("podaje offset: %d\n", static_cast<int>(RECORD * n + 8));
    // 1.3.0 took each payload into memory of its own.
    auto* words = static_cast<std::uint32_t*>(std::calloc(WORDS, sizeof(std::uint32_t)));
    if (words == nullptr) {
      (void)std::printf("Blad calloc\n");
      return finish(255);
    }
    if (const char* line = read_payload(argv[1], n, words)) {
      std::free(words);
      (void)std::fputs(line, stdout);
      return finish(255);
    }
    (void)std::printf("numner %d%d%d\n", u, t, h);
    (void)std::snprintf(names[pending], sizeof names[0], "ramka%d%d%d.bin.part", h, t, u);
    pending = pending + 1;
    made status = write_temporary(names[pending - 1], words);
    std::free(words);
    if (status != made::ok) {
      pending = pending - 1;
      return finish(frame_failed(status));
    }
    if (pending == PER_BATCH && (status = put_in_place()) != made::ok) {
      return finish(frame_failed(status));
    }
  }
  // The last batch went in place at its 500th frame: nothing is pending,
  // and an empty batch makes no syncfs.
  return finish(0);
}
