// Linked into a test copy of the tool with -Wl,--wrap=calloc: the tool's
// calls to calloc come here, and the fourth and every later one fails, as
// when memory runs out. The tool obtains one payload buffer per frame, so
// frames 0 to 2 are exported and frame 3 finds no memory.

#include <cstddef>

extern "C" void* __real_calloc(std::size_t count, std::size_t size);

extern "C" void* __wrap_calloc(std::size_t count, std::size_t size) {
  static int calls = 0;
  return ++calls > 3 ? nullptr : __real_calloc(count, size);
}
