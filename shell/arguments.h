// Helpers the commands share to turn typed arguments into paths and numbers.
#pragma once

#include "platform/types.h"

#include <cstddef>

// Writes "/myfs/" followed by `name` into `path` of `size` bytes.  A name that
// does not fit is refused: "<command>: name too long: <name>" is printed and
// the answer is false (`path` is then an empty string).
bool volume_path(char* path, size_t size, const char* name, const char* command);

// Copies `text` whole into `path` of `size` bytes, refusing it as
// volume_path does.
bool copy_path(char* path, size_t size, const char* text, const char* command);

// The numeric argument convention: argv[index] is used when it exists and
// begins with a decimal digit, converted in base 0 (so 0x1f is hexadecimal and
// 017 octal); otherwise `fallback`.
unsigned long numeric_argument(int argc, char** argv, int index, unsigned long fallback);

// Converts a size or position in base 0 to a 64-bit offset.  False for a
// value that does not fit into off_t.
bool parse_offset(const char* text, off_t* value);
