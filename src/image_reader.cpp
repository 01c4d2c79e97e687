#include "image_reader.h"

#include <utility>

#include "platform.h"

std::int32_t seek_distance(int n) {
  return RECORD_BYTES * n + RECORD_LEAD_BYTES;
}

std::int32_t payload_offset(int n) {
  return IMAGE_LEAD_BYTES + seek_distance(n);
}

read_result read_frame_payload(int n) {
  return read_frame_payload_from(host_path(IMAGE_PATH), n);
}

read_result read_frame_payload_from(const std::string& image_path, int n) {
  const os_file image = open_for_reading(image_path);
  if (image == NO_FILE) {
    return {read_status::image_not_opened, nullptr};
  }
  frame_payload_ptr payload(static_cast<frame_payload*>(std::calloc(1, sizeof(frame_payload))));
  if (payload == nullptr) {
    (void)close_file(image);  // nothing was read; the run ends on this status
    return {read_status::no_memory, nullptr};
  }
  // The payload lies past the image lead, the records before it and its own
  // record lead: at 8 + seek_distance(n). One positioned read takes it.
  const bool complete = read_exactly_at(image, payload_offset(n), payload->words, PAYLOAD_BYTES);
  // The payload is in memory by now, so a failing close of a file opened
  // only for reading cannot spoil it.
  (void)close_file(image);
  if (!complete) {
    return {read_status::read_failed, nullptr};
  }
  return {read_status::ok, std::move(payload)};
}
