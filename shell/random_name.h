// Random path names inside the volume, drawn from rand() so that a run can be
// repeated with the same seed.
#pragma once

#include <cstddef>

// Writes "/myfs/" and 2 to len - 7 random lowercase letters, NUL-terminated,
// into `buf` of `len` bytes (the callers pass 64).  Draws the length first and
// then each letter in order.  A buffer of fewer than 9 bytes gets an empty
// string and draws nothing.
void make_random_name(char* buf, size_t len);
