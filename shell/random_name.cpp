/*
 * Builds a random path inside the volume from successive rand() draws.
 */
#include "shell/random_name.h"

#include <cstdlib>
#include <cstring>

static const char kVolumePrefix[] = "/myfs/";
// The prefix, the NUL and room for the shortest name.
static const size_t kMinimumLength = 9;

void make_random_name(char* buf, size_t len)
{
	if (len < kMinimumLength) {
		if (len > 0)
			buf[0] = '\0';
		return;
	}
	// A len of 64 gives 2 to 57 letters; the longest name fills the buffer exactly, 6 + 57 + 1
	// bytes.
	size_t letters = static_cast<size_t>(rand()) % (len - 8) + 2;
	size_t prefix = sizeof(kVolumePrefix) - 1;
	memcpy(buf, kVolumePrefix, prefix);
	for (size_t i = 0; i < letters; i++)
		buf[prefix + i] = static_cast<char>('a' + rand() % 26);
	buf[prefix + letters] = '\0';
}
