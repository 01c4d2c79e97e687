#pragma once

// Exports frames 0 to 999 of the image to ramka000.bin .. ramka999.bin in the
// current working directory, reporting progress on standard output.
// Returns the process exit status: 0 when all frames are written, 1 when a
// frame file cannot be written, -1 when the image cannot be read or memory
// runs out. Stops at the first failure; files written before it stay.
int run_frame_export();
