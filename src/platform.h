#pragma once

// The one place where the POSIX and Windows builds differ: how a
// drive-letter path is reached, where htonl comes from, the file calls, how
// a console line is handed over, what a console stream does when nobody
// reads it any more, how an interrupt ends the run, and what the usage says
// of the host.

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>  // htonl, from ws2_32
#else
#include <arpa/inet.h>  // htonl
#endif

// Marks a function whose loop shuffles bytes, so that it is also compiled
// for the vector shuffles of SSSE3 and AVX2, and the best one the processor
// has is picked when the program starts. Baseline x86-64 has no such
// shuffle, so without this the loop stays one word at a time.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__)
#define VECTOR_CLONES __attribute__((target_clones("default", "ssse3", "avx2")))
#else
#define VECTOR_CLONES
#endif

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// Returns the path at which this host reaches `path`, a Windows path such as
// "d:/dir/file". Windows opens it as written; POSIX reaches "X:/rest" at
// "<drive root>/x/rest", the drive root being fixed when the tool is built.
std::string host_path(const char* path);

// Makes a write to a pipe whose reader has gone, or past the file size limit
// (ulimit -f), fail like any other write, as it does on Windows, instead of
// ending the process: the progress lines may go to a reader that stops
// early, such as `head`, and the export must still finish; a frame file cut
// short by the limit must be removed, like one on a full disk. Call it
// once, before anything is printed.
void ignore_write_signals();

// Makes an error that needs a person, such as a removable drive D: with no
// disk in it, fail the call at once instead of putting up a dialog that
// holds the run until somebody clicks (Windows; nothing to do elsewhere).
void fail_without_dialogs();

// Sets up the console streams; call it once, before anything is printed.
// Standard error and, on a console, standard output then hand each line
// over at once; redirected to a file or a pipe, standard output gathers
// lines into blocks.
void set_up_console();

// Prints one whole line, `format` (ending in '\n') filled in from `args`,
// on `stream` (stdout or stderr). On a console it reaches the screen as one
// write, at once. A console stream that fails is passed over: the frame
// files are the output.
void print_line_v(std::FILE* stream, const char* format, std::va_list args);

// Makes an interrupt (POSIX: SIGINT, SIGTERM, SIGHUP or SIGQUIT; Windows:
// Ctrl+C, Ctrl+Break or closing the console window) end the process at
// once, the way an interrupted program ends on this platform (POSIX:
// killed by that signal; Windows: STATUS_CONTROL_C_EXIT). The temporary
// files named by interrupt_removes(), if any, are removed first. An
// interrupt that comes while create_new_file, replace_file or remove_file
// is at work takes effect once that call has returned, and none of them is
// started after it; a write or a flush is not waited for. A signal that
// the tool was started with ignored, as by nohup, stays ignored. Call it
// once, before the run.
void guard_interrupts();

// The most temporary files that an interrupt removes at once.
inline constexpr int MOST_REMOVED_ON_INTERRUPT = 1000;

// From now on an interrupt also removes the file `name`, in the working
// folder, before it ends the process: a temporary frame file is about to
// be made. Names past MOST_REMOVED_ON_INTERRUPT are not kept.
void interrupt_removes(const std::string& name);

// The temporary frame files are gone, renamed into place or removed: an
// interrupt from now on removes nothing. On FAT the empty file that
// create_new_file made for the batch (see replace_file) goes too.
void interrupt_removes_nothing();

// Binary files through the platform's own calls. Each frame needs one open,
// one read or write and one close, and a frame file one rename; a stream
// layer would add status queries, seeks and split reads around them.
using os_file = int;
inline constexpr os_file NO_FILE = -1;

// Opens an existing file for reading; NO_FILE if it cannot be opened.
os_file open_for_reading(const std::string& path);

// Reads `size` bytes from `offset` on; false unless every one was read.
bool read_exactly_at(os_file file, std::int64_t offset, void* buffer, std::size_t size);

// Creates a file for writing, or truncates it to length 0 if it exists;
// NO_FILE if that cannot be done. The benchmarks' plain reference: the tool
// never writes a frame file in place.
os_file create_for_writing(const std::string& path);

// Removes whatever file, link or FIFO stands at `path`, without following
// it, and creates a new empty file there for writing, failing if anything
// is still there; NO_FILE if that cannot be done. POSIX also holds the
// run's first such file open for its flushes (see flush_written_files),
// and on FAT makes, before a batch's first file, an empty "ramka.part"
// that the batch's first replace_file removes, so that the new entry takes
// its place in the folder, ahead of the batch's temporary files.
os_file create_new_file(const std::string& path);

// Renames the file `from` to `to` in one step, replacing a file at `to`:
// at every moment `to` is the old file or the new one. On FAT and exFAT the
// file that it replaces is held open until flush_put_in_place, so that its
// clusters stay taken until the new entry is on the disk. False, with both
// left as they were, if that is refused, or if the old file cannot be held.
bool replace_file(const std::string& from, const std::string& to);

// Writes all `size` bytes; false if any of them could not be written.
bool write_all(os_file file, const void* buffer, std::size_t size);

// How the frames are made durable across a power cut or a pulled USB stick.
// A rename can reach the disk before the data it names, and a frame file
// would then be empty or zeros; so a frame's data is on the disk before its
// rename. Each wait for the disk costs a few milliseconds on a fast disk and
// tens on a USB stick, where a whole run takes a second or so.
//
// Linux flushes every file of a file system at once (syncfs), so frames are
// put in place in batches of FRAMES_PER_FLUSH: written under their
// temporary names, one wait for the disk, then the renames. One batch a run
// would cost the least; two cost a few percent more, and an interrupt then
// leaves at most half a run unwritten. Windows lets a program flush only
// one file at a time (flushing a volume needs administrator rights), so a
// batch would save it nothing: each frame is flushed and put in place at
// its own turn.
#ifdef _WIN32
inline constexpr int FRAMES_PER_FLUSH = 1;
#else
inline constexpr int FRAMES_PER_FLUSH = 500;
#endif

// Looks at the working folder once, before the run and in that folder: at
// its file system, for what it needs to keep its frames whole (see
// replace_file and flush_put_in_place), and at the folders that stand in it
// (see name_takes_a_file). A file system that cannot be told is taken to
// need the most care. Without it, the frames are flushed as most file
// systems need, and each name is looked at on its own.
void look_at_working_folder();

// Whether a file can be put at `name` in the working folder by a rename: not
// when a folder stood there as the run began (POSIX; on Windows the frame's
// own rename comes at its turn and tells). A failed look says yes, and
// leaves it to the rename.
bool name_takes_a_file(const std::string& name);

// Hands a file's written data to its disk where the platform can only do
// that file by file (Windows: FlushFileBuffers, which returns once the data
// is on the disk); elsewhere flush_written_files() does it for all files at
// once, and this does nothing. False if the flush fails.
bool flush_file(os_file file);

// Returns once the data of every file written in the working folder so far
// is on its disk, and its size and place with it (POSIX: one syncfs, and on
// FAT and exFAT an fsync, which alone has the disk empty its cache;
// Windows: flush_file has done it). The flush goes through the first file
// that create_new_file made in the run, held open for that: the folder
// itself may be closed to reading, and the files to the tool's own reading
// (umask 0466). False if that fails, as when the disk reports an error.
bool flush_written_files();

// Called once the frames of a batch have been renamed into place, each by
// replace_file. On FAT and exFAT this waits until their entries are whole on
// the disk, and only then lets the frames that they replaced go (see
// replace_file); elsewhere it does nothing. False if that fails, or if a
// flush that replace_file made early for want of descriptors failed.
bool flush_put_in_place();

// Returns once every frame put in place is on the disk under its name, with
// its size and data (POSIX: the same flush as flush_written_files; Windows:
// the renames were written through, and the working folder is flushed as
// well). False if that fails.
bool flush_folder();

// Closes a file; false if the close reports an error.
bool close_file(os_file file);

// Removes a file; false if it cannot be removed.
bool remove_file(const std::string& path);

// What the usage says that differs between the hosts: the program's name,
// how a person asks for the usage, how the host shows the statuses that
// only it knows (-1, an interrupted run), and where the manual is.
struct host_usage {
  const char* program;           // as a person types it
  const char* help_switches[2];  // each a first argument that asks for the
                                 // usage; nullptr where there are fewer
  const char* status_lines[3];   // whole lines, each ending in '\n';
                                 // nullptr where there are fewer
  const char* manual_line;       // a whole line, ending in '\n'
};

// This host's usage lines.
const host_usage& usage_of_host();
