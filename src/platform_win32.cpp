#include "platform.h"

// Windows has drive letters, and its C runtime takes forward slashes.
std::string host_path(const char* path) {
  return path;
}
