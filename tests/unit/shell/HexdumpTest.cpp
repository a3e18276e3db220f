/*
 * Checks the exact text hexdump_to writes, from row offsets and grouped hex bytes to the character
 * column, by collecting each dump in a memory stream and comparing it as a string.
 */
#include "shell/hexdump.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string dump(const void* data, size_t size)
{
	char* text = nullptr;
	size_t length = 0;
	FILE* out = open_memstream(&text, &length);
	if (out == nullptr)
		return "<no stream>";
	hexdump_to(out, data, size);
	// The stream sets text and length reliably only once flushed or closed, so this must precede
	// the copy. The buffer then belongs to the caller, hence the free.
	fclose(out);
	std::string result(text, length);
	free(text);
	return result;
}

TEST(HexdumpTest, TwentyBytesMakeAFullRowAndAnAlignedShortRow)
{
	const unsigned char bytes[20] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L',
		'M', 'N', 'O', 'P', 0x01, 0x7f, 'q', 'r'};
	std::string expected =
		"00000000: 41424344 45464748 494a4b4c 4d4e4f50           ABCDEFGHIJKLMNOP\n"
		"00000010: 017f7172                                      ..qr\n";
	std::string text = dump(bytes, sizeof(bytes));
	EXPECT_EQ(text, expected);

	// The first row starts at position 0, so only the second position needs its row start
	// subtracted to give a column.
	size_t secondRow = text.find('\n') + 1;
	EXPECT_EQ(text.find("ABCD"), text.find("..qr") - secondRow);
}

TEST(HexdumpTest, RowsOfEveryLengthKeepTheCharacterColumn)
{
	unsigned char bytes[16];
	for (size_t i = 0; i < sizeof(bytes); i++)
		bytes[i] = static_cast<unsigned char>('a' + i);
	for (size_t size = 1; size <= 16; size++) {
		SCOPED_TRACE(size);
		std::string text = dump(bytes, size);
		// Ten characters of offset, 46 of padded hex, the characters themselves and a newline; the
		// character column thus starts at 56 for any row length.
		ASSERT_EQ(text.size(), 10 + 46 + size + 1);
		EXPECT_EQ(text.substr(56, size), std::string(reinterpret_cast<char*>(bytes), size));
	}
}

TEST(HexdumpTest, OffsetsCountFromTheStartOfTheDump)
{
	unsigned char bytes[40] = {};
	// 33 bytes make rows of 16, 16 and 1, so the last row is at 0x20. Starting at bytes + 3 shows
	// that offsets ignore the address.
	std::string text = dump(bytes + 3, 33);
	EXPECT_EQ(text.substr(0, 10), "00000000: ");
	EXPECT_NE(text.find("\n00000010: "), std::string::npos);
	EXPECT_NE(text.find("\n00000020: 00 "), std::string::npos);
}

TEST(HexdumpTest, NothingForZeroBytes)
{
	unsigned char byte = 0;
	EXPECT_EQ(dump(&byte, 0), "");
}

}  // namespace
