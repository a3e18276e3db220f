// Attributes of the current file: reading, writing and removing one, and a
// load of random one-letter attributes.
#include "shell/commands.h"

#include "core/kel.h"
#include "kernel/syscalls.h"
#include "platform/status.h"
#include "shell/arguments.h"
#include "shell/hexdump.h"
#include "shell/kelcli.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

static const unsigned long kDefaultAttrBytes = 256;
static const size_t kMaxDumpBytes = 512;
static const long kDefaultIterations = 10240;
static const long kDefaultMaxAttrSize = 1024;

// Every attribute the shell writes is a string at offset 0.
static const int kAttrType = static_cast<int>(KEL_STRING_TYPE);
static const off_t kAttrOffset = 0;

// A buffer of `size` bytes (at least one, so that 0 is no failure), or null
// after the shell's message.
static unsigned char* allocate_attr_buffer(size_t size)
{
	unsigned char* buffer = static_cast<unsigned char*>(malloc(size > 0 ? size : 1));
	if (buffer == nullptr)
		printf("no memory for write buffer of %zu bytes\n", size);
	return buffer;
}

// Byte i holds the low eight bits of i.
static void fill_pattern(unsigned char* buffer, size_t size)
{
	for (size_t i = 0; i < size; i++)
		buffer[i] = static_cast<unsigned char>(i & 0xff);
}

void do_read_attr(int argc, char** argv)
{
	if (!require_current_file())
		return;
	if (argc < 2) {
		printf("usage: rdattr <attribute name> [bytes to write]\n");
		return;
	}
	size_t size = numeric_argument(argc, argv, 2, kDefaultAttrBytes);
	unsigned char* buffer = allocate_attr_buffer(size);
	if (buffer == nullptr)
		return;
	memset(buffer, 0xff, size);
	ssize_t result = sys_read_attr(true, cur_fd, argv[1], kAttrType, buffer, size, kAttrOffset);
	if (result >= 0) {
		// A file system may report more than the buffer holds; only the
		// buffer is shown.
		size_t shown = static_cast<size_t>(result);
		if (shown > size)
			shown = size;
		hexdump(buffer, shown < kMaxDumpBytes ? shown : kMaxDumpBytes);
	}
	printf("read read %zu bytes and returned %zd (%s)\n", size, result,
		status_text(result < 0 ? static_cast<status_t>(result) : B_OK));
	free(buffer);
}

void do_write_attr(int argc, char** argv)
{
	if (!require_current_file())
		return;
	if (argc < 2) {
		printf("usage: wrattr <attribute name> [bytes to write]\n");
		return;
	}
	size_t size = numeric_argument(argc, argv, 2, kDefaultAttrBytes);
	unsigned char* buffer = allocate_attr_buffer(size);
	if (buffer == nullptr)
		return;
	fill_pattern(buffer, size);
	ssize_t result = sys_write_attr(true, cur_fd, argv[1], kAttrType, buffer, size, kAttrOffset);
	printf("write wrote %zu bytes and returned %zd\n", size, result);
	free(buffer);
}

void do_remove_attr(int argc, char** argv)
{
	if (!require_current_file())
		return;
	if (argc < 2) {
		printf("usage: rmattr <attribute name>\n");
		return;
	}
	status_t status = sys_remove_attr(true, cur_fd, argv[1]);
	printf("remove_attr returned %d\n", static_cast<int>(status));
}

static bool begins_with_digit(const char* text)
{
	return text[0] >= '0' && text[0] <= '9';
}

void do_attrtest(int argc, char** argv)
{
	if (!require_current_file())
		return;
	long iterations = kDefaultIterations;
	long maxSize = kDefaultMaxAttrSize;
	if ((argc > 1 && !begins_with_digit(argv[1])) || (argc > 2 && !begins_with_digit(argv[2]))) {
		printf("usage: attrs [number of iterations] [max attr size]\n");
		return;
	}
	if (argc > 1)
		iterations = atol(argv[1]);
	if (argc > 2)
		maxSize = atol(argv[2]);
	// The sizes are drawn below the maximum, so 0 leaves none to draw.
	if (maxSize <= 0) {
		printf("attrs: the maximum attribute size must be at least 1\n");
		return;
	}
	// The pattern holds the largest size that can be drawn.
	size_t patternSize = static_cast<size_t>(maxSize);
	unsigned char* pattern = allocate_attr_buffer(patternSize);
	if (pattern == nullptr)
		return;
	fill_pattern(pattern, patternSize);

	printf("%ld iterations...\n", iterations);
	for (long i = 0; i < iterations; i++) {
		size_t size = static_cast<size_t>(rand() % maxSize);
		char name[2] = {static_cast<char>('a' + rand() % 26), '\0'};
		ssize_t result = sys_write_attr(true, cur_fd, name, kAttrType, pattern, size,
			kAttrOffset);
		if (result < static_cast<ssize_t>(size)) {
			printf("error writing attribute: %s\n",
				status_text(result < 0 ? static_cast<status_t>(result) : B_ERROR));
		}
	}
	free(pattern);
}
