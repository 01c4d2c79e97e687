#include "platform.h"

#include <cctype>

#ifndef FRAME_EXPORT_DRIVE_ROOT
#error "FRAME_EXPORT_DRIVE_ROOT must name the folder that holds the drive folders"
#endif

std::string host_path(const char* path) {
  const std::string p(path);
  const bool has_drive =
      p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && p[2] == '/';
  if (!has_drive) {
    return p;
  }
  const char drive = static_cast<char>(std::tolower(static_cast<unsigned char>(p[0])));
  return std::string(FRAME_EXPORT_DRIVE_ROOT) + "/" + drive + p.substr(2);
}
