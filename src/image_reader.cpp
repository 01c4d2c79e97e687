#include "image_reader.h"

#include <cstdio>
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
  std::FILE* image = std::fopen(image_path.c_str(), "rb");
  if (image == nullptr) {
    return {read_status::image_not_opened, nullptr};
  }
  frame_payload_ptr payload(static_cast<frame_payload*>(std::calloc(1, sizeof(frame_payload))));
  if (payload == nullptr) {
    (void)std::fclose(image);  // nothing was read; the run ends on this status
    return {read_status::no_memory, nullptr};
  }
  // Past the image lead, then forward to the payload, skipping the records
  // before it and this record's lead.
  const bool complete =
      std::fseek(image, IMAGE_LEAD_BYTES, SEEK_SET) == 0 &&
      std::fseek(image, seek_distance(n), SEEK_CUR) == 0 &&
      std::fread(payload->words, sizeof payload->words[0], PAYLOAD_WORDS, image) == PAYLOAD_WORDS;
  // The payload is in memory by now, so a failing close of a stream opened
  // only for reading cannot spoil it.
  (void)std::fclose(image);
  if (!complete) {
    return {read_status::read_failed, nullptr};
  }
  return {read_status::ok, std::move(payload)};
}
