#include "shell/hexdump.h"

#include <cctype>

static const size_t kBytesPerRow = 16;
static const size_t kBytesPerGroup = 4;
// Wide enough for a full row: 16 bytes of two digits and a blank per group.
static const size_t kHexColumnWidth = 46;

static void dump_row(FILE* out, const unsigned char* row, size_t offset, size_t count)
{
	fprintf(out, "%.8zx: ", offset);
	for (size_t i = 0; i < count; i++) {
		fprintf(out, "%.2x", row[i]);
		if ((i + 1) % kBytesPerGroup == 0)
			fputc(' ', out);
	}
	// Short rows are padded so that their characters line up with full rows.
	size_t used = 2 * count + count / kBytesPerGroup;
	for (size_t i = used; i < kHexColumnWidth; i++)
		fputc(' ', out);
	for (size_t i = 0; i < count; i++)
		fputc(isprint(row[i]) ? row[i] : '.', out);
	fputc('\n', out);
}

void hexdump_to(FILE* out, const void* address, size_t size)
{
	const unsigned char* bytes = static_cast<const unsigned char*>(address);
	for (size_t offset = 0; offset < size; offset += kBytesPerRow) {
		size_t count = size - offset < kBytesPerRow ? size - offset : kBytesPerRow;
		dump_row(out, bytes + offset, offset, count);
	}
}

void hexdump(const void* address, size_t size)
{
	hexdump_to(stdout, address, size);
}
