/*
 * Checks that make_random_name builds /myfs/ paths of lowercase letters purely from the rand
 * sequence, by seeding it with srand and comparing names, length limits and the number of draws
 * used.
 */
#include "shell/random_name.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> names_for_seed(unsigned seed, int count)
{
	srand(seed);
	std::vector<std::string> names;
	for (int i = 0; i < count; i++) {
		char buffer[64];
		make_random_name(buffer, sizeof(buffer));
		names.push_back(buffer);
	}
	return names;
}

TEST(RandomNameTest, SameSeedDrawsTheSameNames)
{
	EXPECT_EQ(names_for_seed(0x1f, 20), names_for_seed(0x1f, 20));
	EXPECT_NE(names_for_seed(0x1f, 20), names_for_seed(0x21, 20));
}

TEST(RandomNameTest, NamesAreVolumePathsThatFitTheBuffer)
{
	size_t shortest = 100;
	size_t longest = 0;
	for (const std::string& name : names_for_seed(12345, 2000)) {
		ASSERT_EQ(name.compare(0, 6, "/myfs/"), 0) << name;
		size_t letters = name.size() - 6;
		ASSERT_GE(letters, 2u) << name;
		// The longest name fills the 64-byte buffer exactly: 6 for the prefix, 57 letters and the
		// terminator.
		ASSERT_LE(letters, 57u) << name;
		for (char c : name.substr(6))
			ASSERT_TRUE(c >= 'a' && c <= 'z') << name;
		shortest = std::min(shortest, letters);
		longest = std::max(longest, letters);
	}
	EXPECT_EQ(shortest, 2u);
	EXPECT_EQ(longest, 57u);
}

TEST(RandomNameTest, DrawsTheLengthFirstThenEachLetter)
{
	srand(99);
	int length = rand() % 56 + 2;
	std::string letters;
	for (int i = 0; i < length; i++)
		letters += static_cast<char>('a' + rand() % 26);
	// The draw after the name; matching it at the end proves that make_random_name used exactly
	// one draw for the length and one per letter.
	int next = rand();

	srand(99);
	char buffer[64];
	make_random_name(buffer, sizeof(buffer));
	EXPECT_EQ(std::string(buffer), "/myfs/" + letters);
	EXPECT_EQ(rand(), next);
}

TEST(RandomNameTest, TooSmallBufferGetsAnEmptyName)
{
	// Even the shortest name needs 6 + 2 + 1 = 9 bytes. The fill of 'x' shows that the terminator
	// was really written.
	char buffer[8];
	memset(buffer, 'x', sizeof(buffer));
	make_random_name(buffer, sizeof(buffer));
	EXPECT_STREQ(buffer, "");
}

}  // namespace
