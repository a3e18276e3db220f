// Wildcard patterns: validity, the first wildcard, UTF-8 reading and
// matchString, including texts that are not terminated.
#include "core/Query.h"

#include "tests/support/status_assert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

status_t Match(const char* pattern, const std::string& text)
{
	return matchString(pattern, text.data(), text.size());
}

struct MatchCase {
	const char* pattern;
	const char* text;
	status_t expected;
};

TEST(PatternTest, MatchStringCases)
{
	const MatchCase cases[] = {
		{"*.txt", "a.txt", MATCH_OK},
		{"a?c", "abc", MATCH_OK},
		{"*?", "a", MATCH_OK},
		{"[a-c]x", "bx", MATCH_OK},
		{"*", "", MATCH_OK},
		{"a\\*", "a*", MATCH_OK},
		{"*.txt", "a.txt.bak", NO_MATCH},
		{"[^a-c]x", "bx", NO_MATCH},
		{"[!a-c]x", "dx", MATCH_OK},
		{"a\\*", "ab", NO_MATCH},
		{"[]", "x", MATCH_BAD_PATTERN},
		{"", "", MATCH_OK},
		{"", "a", NO_MATCH},
		{"a*", "a", MATCH_OK},
		{"*a", "ba", MATCH_OK},
		{"a*c", "abbbc", MATCH_OK},
		{"a*c", "abbb", NO_MATCH},
		{"***", "abc", MATCH_OK},
		{"*?*?", "a", NO_MATCH},
		{"*?*?", "ab", MATCH_OK},
		{"?", "", NO_MATCH},
		{"?", "\xC3\xA9", MATCH_OK},        // one two-byte character
		{"??", "\xC3\xA9", NO_MATCH},
		{"[\xC3\xA9]", "\xC3\xA9", MATCH_OK},
		{"[a-z\xC3\xA9]x", "\xC3\xA9x", MATCH_OK},
		{"[\\]]", "]", MATCH_OK},
		{"[a\\-z]", "-", MATCH_OK},
		{"[a\\-z]", "b", NO_MATCH},
		{"[a-]", "-", MATCH_OK},
		{"[a-\\z]", "b", MATCH_OK},
		{"[\\]-a]", "_", MATCH_OK},
		{"[z-a]", "m", NO_MATCH},
		{"\\?", "?", MATCH_OK},
		{"\\?", "a", NO_MATCH},
		{"*\\?", "ab?", MATCH_OK},
		{"a\\", "ab", MATCH_BAD_PATTERN},
		{"[", "x", MATCH_BAD_PATTERN},
		{"[a", "b", MATCH_BAD_PATTERN},
		{"[a", "a", MATCH_BAD_PATTERN},
		{"*[]", "x", MATCH_BAD_PATTERN},
		{"[^]", "x", MATCH_BAD_PATTERN},
		{"A*", "abc", NO_MATCH},  // bytes compare exactly
	};
	for (const MatchCase& c : cases) {
		SCOPED_TRACE(std::string("pattern '") + c.pattern + "' text '" + c.text + "'");
		EXPECT_EQ(c.expected, Match(c.pattern, c.text));
	}
}

// The text ends at its length or at a 0 byte, whichever comes first.
TEST(PatternTest, TextEndsAtLengthOrZeroByte)
{
	const std::string withZero("abc\0zz", 6);
	EXPECT_EQ(MATCH_OK, Match("abc", withZero));
	EXPECT_EQ(NO_MATCH, Match("abc*z", withZero));
	EXPECT_EQ(MATCH_OK, matchString("ab", "abcdef", 2));
	EXPECT_EQ(NO_MATCH, matchString("abc", "abcdef", 2));
}

// A writer's buffer has no terminator: nothing beyond it may be read (the
// address sanitizer build sees every byte read past the allocation).
TEST(PatternTest, UnterminatedTextIsNeverReadPastItsLength)
{
	const char bytes[] = {'a', 'b', 'c', 'd', 'e', 'f'};
	std::unique_ptr<char[]> text(new char[sizeof(bytes)]);
	memcpy(text.get(), bytes, sizeof(bytes));

	const MatchCase cases[] = {
		{"abcdef", nullptr, MATCH_OK},
		{"abc*", nullptr, MATCH_OK},
		{"*f", nullptr, MATCH_OK},
		{"*g", nullptr, NO_MATCH},
		{"abcdef?", nullptr, NO_MATCH},
		{"abcdefg", nullptr, NO_MATCH},
		{"[a-z]*", nullptr, MATCH_OK},
		{"??????", nullptr, MATCH_OK},
		{"???????", nullptr, NO_MATCH},
		{"*?", nullptr, MATCH_OK},
		{"*[f]", nullptr, MATCH_OK},
		{"*\\f", nullptr, MATCH_OK},
		{"*[g]", nullptr, NO_MATCH},
	};
	for (const MatchCase& c : cases) {
		SCOPED_TRACE(c.pattern);
		EXPECT_EQ(c.expected, matchString(c.pattern, text.get(), sizeof(bytes)));
	}

	// A multi-byte character cut by the end of the buffer is read as its lead
	// byte alone.
	std::unique_ptr<char[]> cut(new char[1]);
	cut[0] = '\xC3';
	EXPECT_EQ(MATCH_OK, matchString("?", cut.get(), 1));
	EXPECT_EQ(MATCH_OK, matchString("[\xC3]", cut.get(), 1));
}

// Many stars against a text that almost matches: the matcher must give up
// without trying every way of spreading the stars over the text.
TEST(PatternTest, ManyStarsDoNotExplode)
{
	std::string pattern;
	for (int i = 0; i < 40; i++)
		pattern += "*a";
	pattern += "*b";
	const std::string text(255, 'a');
	EXPECT_EQ(NO_MATCH, Match(pattern.c_str(), text));
	EXPECT_EQ(MATCH_OK, Match(pattern.c_str(), text + "b"));
}

struct ValidityCase {
	const char* pattern;
	status_t expected;
};

TEST(PatternTest, ValidityOfPatterns)
{
	const ValidityCase cases[] = {
		{"abc", 0},
		{"*.txt", 0},
		{"[a-c]", 0},
		{"\\[", 0},
		{"[\\]]", 0},
		{"a-b--c", 0},
		{"[]", -1},
		{"[", -1},
		{"x[abc", -1},
		{"[^]", -1},
		{"[--x]", -2},
		{"[a--]", -2},
		{"abc\\", -3},
		{"[a\\", -3},
	};
	for (const ValidityCase& c : cases) {
		SCOPED_TRACE(c.pattern);
		EXPECT_EQ(c.expected, isValidPattern(c.pattern));
	}
}

TEST(PatternTest, FirstPatternSymbol)
{
	EXPECT_EQ(-1, getFirstPatternSymbol("abc"));
	EXPECT_EQ(2, getFirstPatternSymbol("ab*"));
	EXPECT_EQ(1, getFirstPatternSymbol("a?b*"));
	EXPECT_EQ(0, getFirstPatternSymbol("[x]"));
	EXPECT_EQ(2, getFirstPatternSymbol("a\\*"));
	EXPECT_FALSE(isPattern("a\\b"));
	EXPECT_TRUE(isPattern("a]b?"));
}

struct Utf8Case {
	const char* text;
	size_t available;  // bytes before the end; 0 means terminated
	uint32_t expected;
	int consumed;
};

TEST(PatternTest, Utf8Reading)
{
	const Utf8Case cases[] = {
		{"A", 0, 0x41, 1},
		{"\xC3\xA9", 0, 0xE9, 2},
		{"\xE2\x82\xAC", 0, 0x20AC, 3},
		{"\xF0\x9F\x98\x80", 0, 0x1F600, 4},
		{"\xC3" "A", 0, 0xC3, 1},
		{"\x80", 0, 0x80, 1},
		{"\xE2\x82\xAC", 2, 0xE2, 1},
		{"\xC3\xA9", 2, 0xE9, 2},
	};
	for (const Utf8Case& c : cases) {
		SCOPED_TRACE(c.text);
		const char* position = c.text;
		const char* end = c.available != 0 ? c.text + c.available : nullptr;
		EXPECT_EQ(c.expected, utf8ToUnicode(&position, end));
		EXPECT_EQ(c.consumed, position - c.text);
	}
}

// #pragma mark - Against a plain reference matcher

// One element of a pattern, as the reference matcher sees it.
struct Item {
	enum Kind { kLiteral, kAny, kStar, kClass } kind;
	char literal;
	std::string members;  // for classes: every byte the class contains
	bool invert;
};

// Patterns made of known pieces, so that their meaning is known without
// parsing them with the code under test.
void RandomPattern(std::mt19937& random, std::string* pattern, std::vector<Item>* items)
{
	static const char* const kClasses[][3] = {
		// text, members, inverted
		{"[ab]", "ab", ""}, {"[^a-b]", "ab", "x"}, {"[!c]", "c", "x"}, {"[a-c]", "abc", ""},
		{"[\\*]", "*", ""}, {"[*-]", "*-", ""},
	};
	int count = random() % 6;
	for (int i = 0; i < count; i++) {
		switch (random() % 6) {
			case 0:
			case 1: {
				char c = "abc"[random() % 3];
				*pattern += c;
				items->push_back({Item::kLiteral, c, "", false});
				break;
			}
			case 2:
				*pattern += '?';
				items->push_back({Item::kAny, 0, "", false});
				break;
			case 3:
				*pattern += '*';
				items->push_back({Item::kStar, 0, "", false});
				break;
			case 4: {
				char c = "a*?"[random() % 3];
				*pattern += '\\';
				*pattern += c;
				items->push_back({Item::kLiteral, c, "", false});
				break;
			}
			default: {
				const auto& entry = kClasses[random() % 6];
				*pattern += entry[0];
				items->push_back({Item::kClass, 0, entry[1], entry[2][0] != '\0'});
				break;
			}
		}
	}
}

bool ItemMatches(const Item& item, char c)
{
	switch (item.kind) {
		case Item::kLiteral:
			return c == item.literal;
		case Item::kAny:
			return true;
		case Item::kClass:
			return (item.members.find(c) != std::string::npos) != item.invert;
		default:
			return false;
	}
}

// Table of "items from i on match text from j on", filled from the back.
bool ReferenceMatch(const std::vector<Item>& items, const std::string& text)
{
	size_t n = items.size();
	size_t m = text.size();
	std::vector<std::vector<bool>> table(n + 1, std::vector<bool>(m + 1, false));
	table[n][m] = true;
	for (size_t i = n; i-- > 0;) {
		for (size_t j = m + 1; j-- > 0;) {
			if (items[i].kind == Item::kStar)
				table[i][j] = table[i + 1][j] || (j < m && table[i][j + 1]);
			else
				table[i][j] = j < m && ItemMatches(items[i], text[j]) && table[i + 1][j + 1];
		}
	}
	return table[0][0];
}

TEST(PatternTest, AgreesWithReferenceMatcher)
{
	std::mt19937 random(20240607);
	int matches = 0;
	for (int round = 0; round < 20000; round++) {
		std::string pattern;
		std::vector<Item> items;
		RandomPattern(random, &pattern, &items);
		std::string text;
		int length = random() % 7;
		for (int i = 0; i < length; i++)
			text += "abc*-"[random() % 5];

		bool expected = ReferenceMatch(items, text);
		matches += expected ? 1 : 0;
		ASSERT_EQ(B_OK, isValidPattern(pattern.c_str())) << pattern;
		ASSERT_EQ(expected ? MATCH_OK : NO_MATCH, Match(pattern.c_str(), text))
			<< "pattern '" << pattern << "' text '" << text << "'";
	}
	// The generator must produce both outcomes often enough to mean something.
	EXPECT_GT(matches, 2000);
	EXPECT_LT(matches, 18000);
}

}  // namespace
