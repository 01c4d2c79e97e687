// Linked into a test copy of the tool with -Wl,--wrap=calloc: the calls to
// calloc of the objects linked in come here. The fourth and every later
// request for one payload fails, as when memory runs out, so frames 0 to 2
// are exported and frame 3 finds no memory. Other requests, such as those
// of a C runtime linked in statically, are passed on.

#include <cstddef>

#include "image_reader.h"

extern "C" void* __real_calloc(std::size_t count, std::size_t size);

extern "C" void* __wrap_calloc(std::size_t count, std::size_t size) {
  static int payloads = 0;
  if (count == 1 && size == sizeof(frame_payload) && ++payloads > 3) {
    return nullptr;
  }
  return __real_calloc(count, size);
}
