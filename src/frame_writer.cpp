#include "frame_writer.h"

#include <bit>

// htonl swaps bytes only where the host is little-endian; on a big-endian
// host it would leave the words as they are and the files would be wrong.
static_assert(std::endian::native == std::endian::little,
              "frame files are written for little-endian hosts");

// An interrupt removes every temporary file of the batch.
static_assert(FRAMES_PER_FLUSH <= MOST_REMOVED_ON_INTERRUPT,
              "an interrupt would leave some behind");

std::string frame_file_name(int n) {
  std::string name(FRAME_FILE_TEMPLATE);
  name[5] = static_cast<char>('0' + n / 100);
  name[6] = static_cast<char>('0' + n / 10 % 10);
  name[7] = static_cast<char>('0' + n % 10);
  return name;
}

std::uint32_t reverse_word_bytes(std::uint32_t word) {
  return htonl(word);
}

VECTOR_CLONES void reverse_payload(const frame_payload& in, frame_payload& out) {
  for (int w = 0; w < PAYLOAD_WORDS; ++w) {
    out.words[w] = reverse_word_bytes(in.words[w]);
  }
}

std::string temporary_file_name(int n) {
  return frame_file_name(n) + TEMPORARY_SUFFIX;
}

namespace {

// Writes `words` to a new file at `temporary`, whatever stood there removed
// first rather than followed, and hands them to the disk.
write_status write_temporary(const std::string& temporary, const frame_payload& words) {
  const os_file file = create_new_file(temporary);
  if (file == NO_FILE) {
    return write_status::not_opened;  // nothing of this frame was made
  }
  const bool written = write_all(file, words.words, PAYLOAD_BYTES) && flush_file(file);
  // A file system may report a failed write only when the file is closed.
  const bool closed = close_file(file);
  // If even a removal below fails, the status still tells the run that
  // this frame is not written.
  if (!written || !closed) {
    (void)remove_file(temporary);
    return write_status::not_written;
  }
  return write_status::ok;
}

// Renames frame n's temporary file to the frame's name. A folder of that
// name, or on Windows a read-only frame file or one held open by another
// program, refuses the rename: the frame cannot be put at its name, as it
// could not be opened there, and its temporary file goes.
write_status put_frame_in_place(int n) {
  const std::string temporary = temporary_file_name(n);
  const std::string name = frame_file_name(n);
  if (!replace_file(temporary, name)) {
    (void)remove_file(temporary);
    return write_status::not_opened;
  }
  return write_status::ok;
}

}  // namespace

write_status write_frame_file(frame_batch& batch, int n, const frame_payload& payload) {
  // A separate array, every word of it written: nothing of an earlier frame
  // can reach this one, and the caller's payload stays as it was.
  frame_payload reversed;
  reverse_payload(payload, reversed);
  // A folder at the frame's name would refuse the rename, which on Linux
  // comes only at the batch's end: found now, the failure follows this
  // frame's lines. The rename still tells if one is made meanwhile.
  if (!name_takes_a_file(frame_file_name(n))) {
    return write_status::not_opened;
  }
  const std::string temporary = temporary_file_name(n);
  interrupt_removes(temporary);
  const write_status status = write_temporary(temporary, reversed);
  if (status != write_status::ok) {
    return status;
  }
  batch.frames[batch.count++] = n;
  return batch.count == FRAMES_PER_FLUSH ? put_frames_in_place(batch) : write_status::ok;
}

write_status put_frames_in_place(frame_batch& batch) {
  write_status status = write_status::ok;
  // The data first: a rename that reached the disk before it would leave
  // an empty or zero-filled frame file after a power cut.
  if (batch.count > 0 && !flush_written_files()) {
    status = write_status::not_written;
  }
  bool renamed = false;
  for (int i = 0; i < batch.count; ++i) {
    const int n = batch.frames[i];
    if (status != write_status::ok) {
      (void)remove_file(temporary_file_name(n));  // the run ends: the later frames go too
      continue;
    }
    status = put_frame_in_place(n);
    if (status == write_status::ok) {
      batch.last_placed = n;
      renamed = true;
    }
  }
  // The frames renamed stay at their names even if this fails.
  if (renamed && !flush_put_in_place() && status == write_status::ok) {
    status = write_status::not_written;
  }
  batch.count = 0;
  interrupt_removes_nothing();
  return status;
}

write_status finish_frame_files(frame_batch& batch) {
  const write_status status = put_frames_in_place(batch);
  // The frames put in place before a failure stay, so they are made
  // durable as well.
  const bool flushed = batch.last_placed < 0 || flush_folder();
  if (status != write_status::ok) {
    return status;
  }
  return flushed ? write_status::ok : write_status::not_written;
}
