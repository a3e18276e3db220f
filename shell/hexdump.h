// Memory dumps in rows of 16 bytes: the offset, the bytes in hexadecimal in
// groups of four, and the printable characters.
#pragma once

#include <cstddef>
#include <cstdio>

// Prints `size` bytes starting at `address` to standard output.  A size of 0
// prints nothing.
void hexdump(const void* address, size_t size);

// The same to `out`.
void hexdump_to(FILE* out, const void* address, size_t size);
