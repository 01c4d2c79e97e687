#pragma once

// Sample images for demos and tests, and the frame files a correct export of
// them must give. This code knows the image layout on its own, without the
// tool's library, so that it can serve as the tests' reference.

#include <string>
#include <vector>

using bytes = std::vector<unsigned char>;

// An image of `records` frame records. Each payload byte is a fixed function
// of its frame and position, so frames and words all differ; every lead byte
// is `lead_byte`.
bytes sample_image(int records, unsigned char lead_byte = 'L');

// The frame file content that frame n of `image` must give: its payload with
// the bytes of each 4-byte word reversed. Empty if the image does not hold
// the whole payload.
bytes expected_frame(const bytes& image, int n);

// The name of frame n's file, "ramka000.bin" to "ramka999.bin".
std::string expected_frame_name(int n);

// Reads a whole file; false if it cannot be opened or read.
bool read_file(const std::string& path, bytes& out);

// Creates or replaces a file with `content`; false on any failure.
bool write_file(const std::string& path, const bytes& content);
