// Evaluating expressions against in-memory entries: every query of a table
// is checked on every entry of a small fixture against a predicate written
// plainly in C++.  Then live-update values, errors, scores and index choice.
#include "core/Query.h"

#include "tests/support/status_assert.h"
#include "tests/unit/query/QueryTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using query_test::OnlyEquation;
using query_test::Parse;

namespace {

// #pragma mark - The fixture

// One node as the test knows it: plain typed fields.
struct Plain {
	std::string name;
	int64_t size;
	int64_t seconds;
	int32_t count;
	uint32_t ucount;
	int64_t big;
	uint64_t ubig;
	float ratio;
	double weight;
	// False leaves the attribute out of the entry altogether, which is not the same as storing an
	// empty string.
	bool hasKind;
	std::string kind;
	bool hasMyAttr;
	std::string myAttr;
};

// An attribute as raw bytes with its type code. The length is that of the vector, and a string may
// or may not end in a zero byte.
struct StoredAttribute {
	uint32_t type;
	std::vector<uint8_t> data;
};

// Copies the value's bytes in the host's own byte order; sizeof(T) must fit the type code, as
// nothing here checks it.
template<typename T>
StoredAttribute Bytes(uint32_t type, T value)
{
	StoredAttribute attribute{type, std::vector<uint8_t>(sizeof(T))};
	memcpy(attribute.data.data(), &value, sizeof(T));
	return attribute;
}

// Builds a string attribute. With the terminator, "image" takes 6 bytes instead of 5, and an empty
// string becomes a single zero byte.
StoredAttribute Text(const std::string& text, bool withTerminator)
{
	StoredAttribute attribute{KEL_STRING_TYPE,
		std::vector<uint8_t>(text.begin(), text.end())};
	if (withTerminator)
		attribute.data.push_back(0);
	return attribute;
}

// A node in memory, answering as the volume's inodes will.
class FakeEntry : public QueryEntry {
public:
	bool hasName = true;
	std::string name;
	off_t size = 0;
	off_t lastModified = 0;
	std::map<std::string, StoredAttribute> attributes;
	std::string failingAttribute;  // reading it gives B_IO_ERROR
	// Counts calls of ReadAttribute, failed ones included, so that a test can prove an equation
	// was never evaluated.
	int reads = 0;

	status_t GetName(char* buffer, size_t bufferSize) override
	{
		if (!hasName)
			return B_ERROR;
		// strncpy leaves no terminator when the name fills the space, so the last byte is set by
		// hand. The buffer must have room for at least one byte.
		strncpy(buffer, name.c_str(), bufferSize - 1);
		buffer[bufferSize - 1] = '\0';
		return B_OK;
	}

	off_t Size() override { return size; }
	off_t LastModified() override { return lastModified; }

	// On entry `length` is the room in the buffer, on return the number of bytes copied. A longer
	// value is cut without an error, so the caller sees only its first bytes.
	status_t ReadAttribute(const char* attribute, uint32_t* type, uint8_t* buffer,
		size_t* length) override
	{
		reads++;
		if (failingAttribute == attribute)
			return B_IO_ERROR;
		auto found = attributes.find(attribute);
		if (found == attributes.end())
			return B_ENTRY_NOT_FOUND;
		size_t bytes = std::min(*length, found->second.data.size());
		memcpy(buffer, found->second.data.data(), bytes);
		*type = found->second.type;
		*length = bytes;
		return B_OK;
	}
};

// Turns a fixture row into an entry. The index only varies details that must not change a result:
// the low time bits (1 for row 0, 8 for row 1, never zero) and whether `kind` is stored with its
// terminator, as it is for even rows.
FakeEntry MakeEntry(const Plain& plain, int index)
{
	FakeEntry entry;
	entry.name = plain.name;
	entry.size = plain.size;
	// The low bits carry the volume's counter; queries compare seconds.
	entry.lastModified = (plain.seconds << KEL_TIME_SHIFT) | (index * 7 + 1);
	entry.attributes["count"] = Bytes(KEL_INT32_TYPE, plain.count);
	entry.attributes["ucount"] = Bytes(KEL_UINT32_TYPE, plain.ucount);
	entry.attributes["big"] = Bytes(KEL_INT64_TYPE, plain.big);
	entry.attributes["ubig"] = Bytes(KEL_UINT64_TYPE, plain.ubig);
	entry.attributes["ratio"] = Bytes(KEL_FLOAT_TYPE, plain.ratio);
	entry.attributes["weight"] = Bytes(KEL_DOUBLE_TYPE, plain.weight);
	// Some values are stored with their terminator, as writers often do.
	if (plain.hasKind)
		entry.attributes["kind"] = Text(plain.kind, index % 2 == 0);
	if (plain.hasMyAttr) {
		entry.attributes["my attr"] = Text(plain.myAttr, false);
		// Text() always sets the plain string type. Replacing it here puts the second string type
		// through the same queries.
		entry.attributes["my attr"].type = KEL_MIME_STRING_TYPE;
	}
	return entry;
}

// The rows sit on or next to the limits used in the queries, such as sizes 4095 and 4096 around
// 0x1000, or ratio 0.4999 just under 0.5. Changing a row can leave a query without an entry that
// tells right from wrong.
const std::vector<Plain>& Fixture()
{
	// The smallest int32 is written as -2147483647 - 1 because 2147483648 does not fit an int
	// before the minus is applied.
	static const std::vector<Plain> plains = {
		{"a.txt", 1200, 1700000100, 5, 4000000000u, -6000000000ll, 18446744073709551610ull,
			0.25f, 2.25, true, "image", false, ""},
		{"abc.txt", 10, 1500000000, 6, 3, 5, 0, 3e38f, 1e301, true, "imagery", true,
			"some value"},
		{"b.doc", 0, 1600000000, -3, 0, 9223372036854775807ll, 17, 0.5f, -2.25, true, "",
			true, "other"},
		{"notes", 4096, 1700000000, 16, 4294967295u, -5000000000ll, 18446744073709551000ull,
			-1.0f, 0, false, "", false, ""},
		{"Zeta.txt", 8, 1800000000, 0, 10, 0, 1, 0.4999f, 2.2500001, true, "text", false, ""},
		{"ac", 7, 100, -4, 9, -1, 2, 1.0f, 3, true, "ima", false, ""},
		{"a*b", 4095, 1700000099, 2147483647, 1, 1, 3, 0, 4, false, "", true, "some value"},
		{"\xC3\xA9t\xC3\xA9.txt", 65536, 1700000101, -2147483647 - 1, 2, 2, 4, 2, 5, true,
			"image", false, ""},
		{"x && y", 1001, 1, 1, 3, 3, 5, 3, 6, true, "Image", false, ""},
	};
	return plains;
}

bool EndsWith(const std::string& text, const std::string& end)
{
	// The size is checked first, because the subtraction would wrap for a shorter text and
	// compare() would throw on that position.
	return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool StartsWith(const std::string& text, const std::string& start)
{
	// No size check is needed: compare() stops at the end of a shorter text, and "a" then differs
	// from "ab".
	return text.compare(0, start.size(), start) == 0;
}

// The characters of a UTF-8 text, each as its bytes.
std::vector<std::string> Characters(const std::string& text)
{
	std::vector<std::string> characters;
	for (size_t i = 0; i < text.size();) {
		// Must be unsigned: where char is signed, bytes from 0x80 up would be negative and be
		// taken for single-byte characters.
		unsigned char lead = text[i];
		// The lead byte gives the length. 0xC3 makes a character of two bytes, so the fixture name
		// of 9 bytes that begins with it splits into 7 characters. The length is at least 1, so
		// the loop always moves on.
		size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
		characters.push_back(text.substr(i, length));
		i += length;
	}
	return characters;
}

// A query text and the same condition in C++. The predicate must not use the query code, or both
// sides could share one mistake.
struct QueryCase {
	const char* text;
	std::function<bool(const Plain&)> expected;
};

// The table also fixes how odd input is read. A missing string attribute acts as an empty string,
// so `missing == *` and `kind < ima` match without it. Constants follow the attribute's type:
// 2147483648 against an int32 acts as 2147483647, -1 against a uint32 as 4294967295, and 010 is
// octal 8.
const std::vector<QueryCase>& Queries()
{
	static const std::vector<QueryCase> queries = {
		// Wildcards at the end, the start, the middle; classes; escapes.
		{"name == *.txt", [](const Plain& p) { return EndsWith(p.name, ".txt"); }},
		{"name == a*", [](const Plain& p) { return StartsWith(p.name, "a"); }},
		{"name == *b*", [](const Plain& p) { return p.name.find('b') != std::string::npos; }},
		{"name == a*t", [](const Plain& p) {
			 return StartsWith(p.name, "a") && EndsWith(p.name, "t") && p.name.size() >= 2;
		 }},
		{"name == a?c*", [](const Plain& p) {
			 // The question mark takes exactly one character: "abc.txt" matches, while "ac" is too
			 // short and "a*b" has b in third place.
			 return p.name.size() >= 3 && p.name[0] == 'a' && p.name[2] == 'c';
		 }},
		{"name == ?t?.txt", [](const Plain& p) {
			 // Counts characters, not bytes. The accented name has "t" as its second character but
			 // as its third byte, so a matcher that steps by bytes would miss it.
			 std::vector<std::string> c = Characters(p.name);
			 return c.size() == 7 && c[1] == "t" && EndsWith(p.name, ".txt");
		 }},
		{"name == [a-c]*", [](const Plain& p) {
			 return !p.name.empty() && p.name[0] >= 'a' && p.name[0] <= 'c';
		 }},
		{"name == [^a-c]*", [](const Plain& p) {
			 // `[^` and `[!` both negate a class. A negated class still needs one character to
			 // stand for, hence the test for an empty name.
			 return !p.name.empty() && !(p.name[0] >= 'a' && p.name[0] <= 'c');
		 }},
		{"name == [!a-c]*.txt", [](const Plain& p) {
			 return !p.name.empty() && !(p.name[0] >= 'a' && p.name[0] <= 'c')
				 && EndsWith(p.name, ".txt");
		 }},
		{"name == [Zb]*", [](const Plain& p) { return p.name[0] == 'Z' || p.name[0] == 'b'; }},
		{"name == a\\*b", [](const Plain& p) { return p.name == "a*b"; }},
		{"name == a\\**", [](const Plain& p) { return StartsWith(p.name, "a*"); }},
		{"name != *.txt", [](const Plain& p) { return !EndsWith(p.name, ".txt"); }},
		{"name == *", [](const Plain&) { return true; }},
		// Plain strings, quoted and not; string order.
		{"name == \"a.txt\"", [](const Plain& p) { return p.name == "a.txt"; }},
		{"name==notes", [](const Plain& p) { return p.name == "notes"; }},
		{"name = 'notes'", [](const Plain& p) { return p.name == "notes"; }},
		{"name == \"x && y\"", [](const Plain& p) { return p.name == "x && y"; }},
		{"name == a", [](const Plain& p) { return p.name == "a"; }},
		{"name > m", [](const Plain& p) { return p.name > "m"; }},
		{"name <= b.doc", [](const Plain& p) { return p.name <= "b.doc"; }},
		{"name < a.txt", [](const Plain& p) { return p.name < "a.txt"; }},
		{"name >= abc.txt", [](const Plain& p) { return p.name >= "abc.txt"; }},
		// Sizes and times.
		{"size > 1000", [](const Plain& p) { return p.size > 1000; }},
		{"size >= 0x1000", [](const Plain& p) { return p.size >= 0x1000; }},
		{"size < 010", [](const Plain& p) { return p.size < 8; }},
		{"size == 0", [](const Plain& p) { return p.size == 0; }},
		{"size != 0", [](const Plain& p) { return p.size != 0; }},
		{"last_modified > 1700000000", [](const Plain& p) { return p.seconds > 1700000000; }},
		{"last_modified == 1700000000", [](const Plain& p) { return p.seconds == 1700000000; }},
		{"last_modified <= 1600000000", [](const Plain& p) { return p.seconds <= 1600000000; }},
		// Every numeric attribute type.
		{"count > 5", [](const Plain& p) { return p.count > 5; }},
		{"count <= -3", [](const Plain& p) { return p.count <= -3; }},
		{"count == 0x10", [](const Plain& p) { return p.count == 16; }},
		{"count >= 2147483648", [](const Plain& p) { return p.count >= 2147483647; }},
		{"count < -2147483647", [](const Plain& p) { return p.count < -2147483647; }},
		{"ucount >= 4000000000", [](const Plain& p) { return p.ucount >= 4000000000u; }},
		{"ucount < 10", [](const Plain& p) { return p.ucount < 10; }},
		{"ucount == -1", [](const Plain& p) { return p.ucount == 4294967295u; }},
		{"big < -5000000000", [](const Plain& p) { return p.big < -5000000000ll; }},
		{"big == 9223372036854775807", [](const Plain& p) { return p.big == INT64_MAX; }},
		{"big >= 0", [](const Plain& p) { return p.big >= 0; }},
		{"ubig > 18446744073709551000", [](const Plain& p) {
			 // Needs a true unsigned 64-bit comparison. As doubles, ...551610 and ...551000 would
			 // both round to 2^64 and be equal; as signed values both would be negative.
			 return p.ubig > 18446744073709551000ull;
		 }},
		{"ubig <= 3", [](const Plain& p) { return p.ubig <= 3; }},
		{"ratio < 0.5", [](const Plain& p) { return p.ratio < 0.5f; }},
		{"ratio == 0.25", [](const Plain& p) { return p.ratio == 0.25f; }},
		{"ratio >= 1e10", [](const Plain& p) { return p.ratio >= 1e10f; }},
		{"weight == 2.25", [](const Plain& p) { return p.weight == 2.25; }},
		{"weight > 1e300", [](const Plain& p) { return p.weight > 1e300; }},
		{"weight < 0", [](const Plain& p) { return p.weight < 0; }},
		// String attributes, present or missing, with a blank in the name.
		{"kind == image", [](const Plain& p) { return p.hasKind && p.kind == "image"; }},
		{"kind == ima*", [](const Plain& p) { return p.hasKind && StartsWith(p.kind, "ima"); }},
		{"kind != image", [](const Plain& p) { return !p.hasKind || p.kind != "image"; }},
		{"kind == \"\"", [](const Plain& p) { return !p.hasKind || p.kind.empty(); }},
		{"kind == *", [](const Plain&) { return true; }},
		{"kind > imagery", [](const Plain& p) { return p.hasKind && p.kind > "imagery"; }},
		{"kind < ima", [](const Plain& p) { return !p.hasKind || p.kind < "ima"; }},
		{"\"my attr\" == \"some value\"", [](const Plain& p) {
			 // The blank in the attribute name is accepted in quotes here and without them in the
			 // next query.
			 return p.hasMyAttr && p.myAttr == "some value";
		 }},
		{"my attr == some*", [](const Plain& p) {
			 return p.hasMyAttr && StartsWith(p.myAttr, "some");
		 }},
		{"missing == abc", [](const Plain&) { return false; }},
		{"missing != abc", [](const Plain&) { return true; }},
		{"missing == *", [](const Plain&) { return true; }},
		// And, or, not, parentheses.
		{"name == *.txt && size > 1000", [](const Plain& p) {
			 return EndsWith(p.name, ".txt") && p.size > 1000;
		 }},
		{"name == a* || size == 0", [](const Plain& p) {
			 return StartsWith(p.name, "a") || p.size == 0;
		 }},
		{"!(name == *.txt && size > 1000)", [](const Plain& p) {
			 return !(EndsWith(p.name, ".txt") && p.size > 1000);
		 }},
		{"!(name == a* || kind == image) && size >= 0", [](const Plain& p) {
			 // `size >= 0` holds for every row, so the predicate leaves it out. The query checks
			 // that the not covers only the parentheses and not what follows them.
			 return !(StartsWith(p.name, "a") || (p.hasKind && p.kind == "image"));
		 }},
		{"(name == a* || name == b*) && count > 0", [](const Plain& p) {
			 return (StartsWith(p.name, "a") || StartsWith(p.name, "b")) && p.count > 0;
		 }},
		{"name == a* && (size > 100 || count < 0)", [](const Plain& p) {
			 // The parentheses matter: without them `count < 0` alone would be enough, and "b.doc"
			 // with count -3 would match.
			 return StartsWith(p.name, "a") && (p.size > 100 || p.count < 0);
		 }},
		{"size < 10 || size > 4000 || kind == text", [](const Plain& p) {
			 return p.size < 10 || p.size > 4000 || (p.hasKind && p.kind == "text");
		 }},
		{"!(!(count > 0) || ratio >= 1)", [](const Plain& p) {
			 // The inner not is undone by the outer one: not (not A or B) is A and not B. "notes",
			 // with count 16 and ratio -1, matches.
			 return p.count > 0 && !(p.ratio >= 1);
		 }},
		{"weight > 2 && weight < 3 && ubig != 0", [](const Plain& p) {
			 return p.weight > 2 && p.weight < 3 && p.ubig != 0;
		 }},
	};
	return queries;
}

TEST(MatchTest, QueriesAgreeWithPlainPredicates)
{
	const std::vector<Plain>& plains = Fixture();
	// The entries are built once and go through all queries in turn, so a Match that changed an
	// entry would show up in later queries.
	std::vector<FakeEntry> entries;
	for (size_t i = 0; i < plains.size(); i++)
		entries.push_back(MakeEntry(plains[i], static_cast<int>(i)));

	for (const QueryCase& query : Queries()) {
		SCOPED_TRACE(query.text);
		auto expression = Parse(query.text);
		ASSERT_STATUS(B_OK, expression->InitCheck());
		for (size_t i = 0; i < entries.size(); i++) {
			SCOPED_TRACE("entry " + plains[i].name);
			status_t status = expression->Root()->Match(&entries[i]);
			// Match has three kinds of result. An error is ruled out first, or it would pass for a
			// correct "no match" below.
			ASSERT_TRUE(status == MATCH_OK || status == NO_MATCH) << status;
			bool expected = query.expected(plains[i]);
			EXPECT_EQ(expected, status == MATCH_OK);
		}
	}
}

// A fixture that matches nothing or everything for most queries would prove
// little; the table must separate the entries.
TEST(MatchTest, FixtureSeparatesEntries)
{
	// Looks at the predicates only; no query is parsed here. A query separates when it matches at
	// least one row but not all nine.
	int separating = 0;
	for (const QueryCase& query : Queries()) {
		int matched = 0;
		for (const Plain& plain : Fixture())
			matched += query.expected(plain) ? 1 : 0;
		if (matched > 0 && matched < static_cast<int>(Fixture().size()))
			separating++;
	}
	// Leaves room for eight queries that are one-sided on purpose, such as `name == *`, which
	// matches every row, and `name == a`, which matches none.
	EXPECT_GE(separating, static_cast<int>(Queries().size()) - 8);
}

// #pragma mark - Values given by a live update

// A buffer of exactly `text`'s bytes, without a terminator.
std::unique_ptr<uint8_t[]> Exact(const std::string& text)
{
	// With no spare byte behind the text, reading one too many is out of bounds and can be caught
	// by a memory checker. An empty text still gives a non-null pointer, which keeps it apart from
	// a missing key.
	std::unique_ptr<uint8_t[]> buffer(new uint8_t[text.size()]);
	memcpy(buffer.get(), text.data(), text.size());
	return buffer;
}

struct LiveCase {
	const char* query;
	const char* value;
	status_t expected;
};

TEST(MatchTest, LiveValuesAreReadOnlyUpToTheirLength)
{
	// The stored kind differs from the live values below, so `kind == image` failing shows that
	// the live value replaced the stored one.
	FakeEntry entry = MakeEntry(Fixture()[0], 0);  // its stored kind is "image"
	const LiveCase cases[] = {
		{"kind == abc*", "abcdef", MATCH_OK},
		{"kind == abc*", "abxdef", NO_MATCH},
		{"kind == *def", "abcdef", MATCH_OK},
		{"kind == ?????f", "abcdef", MATCH_OK},
		{"kind == *[f]", "abcdef", MATCH_OK},
		{"kind == abcdef", "abcdef", MATCH_OK},
		{"kind == abcdefg", "abcdef", NO_MATCH},
		{"kind == abcde", "abcdef", NO_MATCH},
		{"kind < abcdefg", "abcdef", MATCH_OK},
		{"kind > abcde", "abcdef", MATCH_OK},
		{"kind != abcdef", "abcdef", NO_MATCH},
		{"kind == image", "abcdef", NO_MATCH},
		{"kind == \"\"", "", MATCH_OK},
	};
	for (const LiveCase& c : cases) {
		SCOPED_TRACE(std::string(c.query) + " / " + c.value);
		auto expression = Parse(c.query);
		ASSERT_STATUS(B_OK, expression->InitCheck());
		std::string value(c.value);
		auto key = Exact(value);
		// The length is passed separately and is the only end mark. "abcdef" must equal `abcdef`
		// but neither `abcde` nor `abcdefg`.
		EXPECT_EQ(c.expected, expression->Root()->Match(&entry, "kind", KEL_STRING_TYPE,
			key.get(), value.size()));
	}
}

TEST(MatchTest, LiveValuesOfOtherAttributesUseStoredValues)
{
	FakeEntry entry = MakeEntry(Fixture()[0], 0);
	// Both sides must hold, but only count gets a live value: 7 replaces the stored 5, while kind
	// is still read from the entry.
	auto expression = Parse("kind == image && count == 7");
	uint8_t count[4];
	int32_t seven = 7;
	memcpy(count, &seven, sizeof(seven));
	EXPECT_EQ(MATCH_OK, expression->Root()->Match(&entry, "count", KEL_INT32_TYPE, count, 4));
	EXPECT_EQ(NO_MATCH, expression->Root()->Match(&entry));  // stored count is 5
}

TEST(MatchTest, LiveValueWithoutKey)
{
	FakeEntry entry = MakeEntry(Fixture()[0], 0);
	// A null key stands for an attribute that has no value. Strings then compare as empty, so
	// `kind != image` matches. Numbers match nothing, not even `count != 5`, and the missing value
	// is not taken for 0 either.
	struct Case {
		const char* query;
		uint32_t type;
		status_t expected;
	} cases[] = {
		{"kind == *", KEL_STRING_TYPE, MATCH_OK},
		{"kind != image", KEL_STRING_TYPE, MATCH_OK},
		{"kind == image", KEL_STRING_TYPE, NO_MATCH},
		{"kind == image", KEL_MIME_STRING_TYPE, NO_MATCH},
		{"kind == \"\"", KEL_MIME_STRING_TYPE, MATCH_OK},
		{"count != 5", KEL_INT32_TYPE, NO_MATCH},
		{"count == 0", KEL_INT32_TYPE, NO_MATCH},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.query);
		auto expression = Parse(c.query);
		// The live value is given under the name used by the query's single equation, so it is
		// that equation which sees it.
		const char* attribute = OnlyEquation(*expression)->Attribute();
		EXPECT_EQ(c.expected, expression->Root()->Match(&entry, attribute, c.type, nullptr, 0));
	}
}

// A numeric value shorter than its type cannot be compared; nothing beyond it
// is read.
TEST(MatchTest, ShortNumericValuesNeverMatch)
{
	FakeEntry entry = MakeEntry(Fixture()[0], 0);
	struct Case {
		const char* query;
		uint32_t type;
		size_t length;
	} cases[] = {
		{"count == 0", KEL_INT32_TYPE, 2},
		{"count != 5", KEL_INT32_TYPE, 3},
		{"ucount < 9", KEL_UINT32_TYPE, 1},
		{"big >= 0", KEL_INT64_TYPE, 7},
		{"ubig != 1", KEL_UINT64_TYPE, 4},
		{"ratio < 1", KEL_FLOAT_TYPE, 2},
		{"weight > -1", KEL_DOUBLE_TYPE, 4},
		{"last_modified > 0", KEL_INT64_TYPE, 4},
		{"size >= 0", KEL_INT64_TYPE, 0},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.query);
		auto expression = Parse(c.query);
		const char* attribute = OnlyEquation(*expression)->Attribute();
		// One byte more than the stated length, so that a length of 0 still has storage. The bytes
		// are zero: if `count == 0` were compared in spite of its 2 bytes, it would match and the
		// test would fail.
		std::unique_ptr<uint8_t[]> key(new uint8_t[c.length + 1]);
		memset(key.get(), 0, c.length + 1);
		EXPECT_EQ(NO_MATCH,
			expression->Root()->Match(&entry, attribute, c.type, key.get(), c.length));
	}

	// Stored attributes are held to the same rule.
	entry.attributes["count"].data.resize(2);
	// Only 2 of the 4 bytes are left. The unequal operator is the telling one, as a value that
	// cannot be compared must not count as different.
	auto expression = Parse("count != 5");
	EXPECT_EQ(NO_MATCH, expression->Root()->Match(&entry));
}

TEST(MatchTest, LiveTimeIsComparedInSeconds)
{
	FakeEntry entry = MakeEntry(Fixture()[0], 0);
	auto expression = Parse("last_modified == 1234567");
	std::unique_ptr<uint8_t[]> key(new uint8_t[8]);
	// Sets low bits that a comparison of the raw value would trip over. The second is still
	// 1234567, so the equation matches.
	int64_t stored = (int64_t(1234567) << KEL_TIME_SHIFT) | 0xFFFF;
	memcpy(key.get(), &stored, 8);
	EXPECT_EQ(MATCH_OK,
		expression->Root()->Match(&entry, "last_modified", KEL_INT64_TYPE, key.get(), 8));
	// One second later with the low bits clear, which must not match.
	stored = int64_t(1234568) << KEL_TIME_SHIFT;
	memcpy(key.get(), &stored, 8);
	EXPECT_EQ(NO_MATCH,
		expression->Root()->Match(&entry, "last_modified", KEL_INT64_TYPE, key.get(), 8));
}

// A stored value is compared by its first kMaxQueryValue bytes; a live value
// of the same attribute is seen the same way, so old and new agree.
TEST(MatchTest, LongValuesAreComparedByTheirKeyBytes)
{
	// The first kMaxQueryValue bytes are all 'a'; "xyz" lies wholly behind the limit and must not
	// be seen.
	std::string longValue(kMaxQueryValue, 'a');
	longValue += "xyz";
	FakeEntry entry = MakeEntry(Fixture()[0], 0);
	entry.attributes["kind"] = Text(longValue, false);
	auto expression = Parse("kind == *xyz");
	EXPECT_EQ(NO_MATCH, expression->Root()->Match(&entry));
	// The live value is passed with its full length, so the cut has to happen inside Match.
	auto key = Exact(longValue);
	EXPECT_EQ(NO_MATCH, expression->Root()->Match(&entry, "kind", KEL_STRING_TYPE, key.get(),
		longValue.size()));
	// Matches only because of the cut: the part compared ends in 'a', while the whole value ends
	// in 'z'.
	expression = Parse("kind == a*a");
	EXPECT_EQ(MATCH_OK, expression->Root()->Match(&entry));
	EXPECT_EQ(MATCH_OK, expression->Root()->Match(&entry, "kind", KEL_STRING_TYPE, key.get(),
		longValue.size()));
}

// #pragma mark - Types that change between nodes

// An equation compared with a number stays a pattern for the next node whose
// value is a string.
TEST(MatchTest, PatternSurvivesANumericComparison)
{
	// One expression serves all four calls, so anything a comparison changes in the equation
	// carries over to the next entry.
	auto expression = Parse("kind == a*");
	FakeEntry number;
	number.name = "n";
	number.attributes["kind"] = Bytes(KEL_INT32_TYPE, int32_t(0));
	FakeEntry abc;
	abc.name = "s";
	abc.attributes["kind"] = Text("abc", false);
	FakeEntry xyz;
	xyz.name = "t";
	xyz.attributes["kind"] = Text("xyz", true);

	EXPECT_EQ(MATCH_OK, expression->Root()->Match(&number));  // "a*" reads as 0
	EXPECT_EQ(MATCH_OK, expression->Root()->Match(&abc));
	EXPECT_EQ(NO_MATCH, expression->Root()->Match(&xyz));
	// Back to a number after two strings: the conversion has to work again, in this direction too.
	EXPECT_EQ(MATCH_OK, expression->Root()->Match(&number));
}

TEST(MatchTest, UnknownAttributeTypeIsAnError)
{
	FakeEntry entry;
	entry.name = "raw";
	entry.attributes["blob"] = StoredAttribute{0x52415754, {1, 2, 3}};
	auto expression = Parse("blob == 1");
	// Match reports errors on standard output. Capturing it keeps the test log quiet and lets the
	// text be checked.
	testing::internal::CaptureStdout();
	EXPECT_STATUS(B_ERROR, expression->Root()->Match(&entry));
	std::string output = testing::internal::GetCapturedStdout();
	EXPECT_NE(std::string::npos, output.find("kel: query value conversion to 0x52415754"));
	EXPECT_NE(std::string::npos, output.find("kel: Match:2: "));
}

// #pragma mark - Errors and evaluation order

TEST(MatchTest, ReadErrorsAndNamelessNodes)
{
	FakeEntry entry = MakeEntry(Fixture()[0], 0);
	entry.failingAttribute = "kind";
	auto failing = Parse("kind == image");
	auto byName = Parse("name == *");
	auto bySize = Parse("size == 1200");
	testing::internal::CaptureStdout();
	EXPECT_STATUS(B_IO_ERROR, failing->Root()->Match(&entry));
	// Without a name an equation on `name` fails with an error, while one on `size` does not ask
	// for the name and still matches.
	entry.hasName = false;
	EXPECT_STATUS(B_ERROR, byName->Root()->Match(&entry));
	EXPECT_EQ(MATCH_OK, bySize->Root()->Match(&entry));
	std::string output = testing::internal::GetCapturedStdout();
	EXPECT_NE(std::string::npos, output.find("kel: Match:1: "));

	// And stops at the first result that is not a match.
	auto both = Parse("name == x && kind == image");
	entry.hasName = true;
	entry.reads = 0;
	// The entry is called "a.txt", so the left side fails and decides the and. The failing `kind`
	// is never read, which the zero in `reads` proves.
	EXPECT_EQ(NO_MATCH, both->Root()->Match(&entry));
	EXPECT_EQ(0, entry.reads);
}

// Index sizes by attribute name. A name that is not in the map has no index, which is answered
// with B_ENTRY_NOT_FOUND.
class FakeIndices : public QueryIndexSource {
public:
	std::map<std::string, off_t> sizes;

	status_t IndexStreamSize(const char* name, off_t* size) override
	{
		auto found = sizes.find(name);
		if (found == sizes.end())
			return B_ENTRY_NOT_FOUND;
		*size = found->second;
		return B_OK;
	}
};

// An or asks its better-scoring side first: an error there is the result,
// and the other side is not asked.
TEST(MatchTest, OrAsksTheBetterScoringSideFirst)
{
	FakeEntry entry = MakeEntry(Fixture()[0], 0);
	entry.failingAttribute = "kind";
	FakeIndices indices;
	// Equal index sizes, so only the operators make the scores differ.
	indices.sizes = {{"name", 2048}, {"kind", 2048}};

	// The equality on kind scores higher than `name > a` and goes first. Its read error is the
	// result, although "a.txt" > "a" would have matched.
	auto kindFirst = Parse("name > a || kind == image");
	kindFirst->Root()->CalculateScore(indices);
	// Here the equality is on the name. It matches, so the failing kind is not read.
	auto nameFirst = Parse("name == a.txt || kind > a");
	nameFirst->Root()->CalculateScore(indices);
	// With equal scores the left side goes first, so this matches on the name as well.
	auto equal = Parse("name > a || kind > a");
	equal->Root()->CalculateScore(indices);

	testing::internal::CaptureStdout();
	EXPECT_STATUS(B_IO_ERROR, kindFirst->Root()->Match(&entry));
	EXPECT_EQ(MATCH_OK, nameFirst->Root()->Match(&entry));
	EXPECT_EQ(MATCH_OK, equal->Root()->Match(&entry));
	testing::internal::GetCapturedStdout();
}

// #pragma mark - Scores and index choice

TEST(MatchTest, EquationScores)
{
	FakeIndices indices;
	indices.sizes = {{"name", 2048}, {"size", 4096}, {"big", 3 * 1024 * 1024},
		{"empty", 0}, {"tiny", 1}, {"odd", 3000}};
	// The expected scores are a weight for the operator times 2097152 / index size in whole
	// numbers. For `odd` that is 2097152 / 3000 = 699, times 2048 gives 1431552. A size over
	// 2097152 divides to 0. For `tiny` the product is 2048 * 2097152 = 2^32, too much for an
	// int32, so it stops at INT32_MAX. No index, a leading wildcard and the unequal operator all
	// score 0.
	struct Case {
		const char* query;
		int32_t score;
	} cases[] = {
		{"name == foo", 2048 * 1024},
		{"name == ab*", 8 * 2 * 1024},
		{"name == *ab", 0},
		{"name > foo", 5 * 1024},
		{"name != foo", 0},
		{"size >= 5", 5 * 512},
		{"odd == 1", 2048 * (2097152 / 3000)},
		{"unindexed == 1", 0},
		{"big == 1", 0},       // more than 2 MiB
		{"empty == 1", 0},     // an empty stream divides nothing
		{"tiny == 1", INT32_MAX},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.query);
		auto expression = Parse(c.query);
		expression->Root()->CalculateScore(indices);
		EXPECT_EQ(c.score, expression->Root()->Score());
	}
}

// Lists the equations chosen for index walks, in the order they come off the stack. Each is copied
// out as "attribute value", because the equations belong to the expression, which ends with this
// function.
std::vector<std::string> CollectedAttributes(const char* query, FakeIndices& indices)
{
	auto expression = Parse(query);
	EXPECT_STATUS(B_OK, expression->InitCheck());
	// Must come before the collecting, as the choice between the sides of an and depends on the
	// scores.
	expression->Root()->CalculateScore(indices);
	Stack<Equation*> equations;
	EXPECT_STATUS(B_OK, collect_query_equations(expression->Root(), &equations));
	std::vector<std::string> order;
	Equation* equation;
	while (equations.Pop(&equation))
		order.push_back(std::string(equation->Attribute()) + " " + equation->String());
	return order;
}

TEST(MatchTest, IndexChoice)
{
	FakeIndices indices;
	indices.sizes = {{"name", 2048}, {"size", 4096}, {"a", 2048}, {"b", 2048}, {"c", 2048}};
	typedef std::vector<std::string> Order;

	// An or needs all of its sides, since each may match entries the others miss. The extra
	// parentheses around Order keep its commas from splitting the macro's arguments.
	EXPECT_EQ((Order{"a 1", "b 2", "c 3"}), CollectedAttributes("a == 1 || b == 2 || c == 3", indices));
	EXPECT_EQ((Order{"name a*"}), CollectedAttributes("size > 1000 && name == a*", indices));
	// An and needs only its better side: 2048 * 512 = 1048576 for the equality against 5 * 1024 =
	// 5120 for `name > a`.
	EXPECT_EQ((Order{"size 5"}), CollectedAttributes("size == 5 && name > a", indices));
	EXPECT_EQ((Order{"a 1"}), CollectedAttributes("a == 1 && b == 2", indices));
	// Neither attribute has an index and both score 0. The left one is still chosen, so an and
	// always yields an equation.
	EXPECT_EQ((Order{"x 1"}), CollectedAttributes("x == 1 && y == 2", indices));
	// Each and under the or chooses for itself, and the indexed attribute wins on whichever side
	// it stands.
	EXPECT_EQ((Order{"a 1", "c 3"}),
		CollectedAttributes("(a == 1 && x == 9) || (y == 2 && c == 3)", indices));

	// And takes its better side's score, or its worse side's.
	auto expression = Parse("(name == foo && size > 1) || size > 2");
	expression->Root()->CalculateScore(indices);
	// The cast is valid only because the text has an operator at its top; a single equation as the
	// root would not be an Operator.
	Operator* root = static_cast<Operator*>(expression->Root());
	EXPECT_EQ(2048 * 1024, root->Left()->Score());
	// An or is as costly as its worse side: `size > 2` with 5 * 512 = 2560 outweighs the 2097152
	// of the and.
	EXPECT_EQ(5 * 512, root->Score());
}

TEST(MatchTest, AndSiblingsDecideAnIndexCandidate)
{
	// The tree is an or with an and on its left. The tests below start at each of the three
	// leaves, as if its index had produced the entry.
	auto expression = Parse("(name == a* && size > 100) || kind == text");
	ASSERT_STATUS(B_OK, expression->InitCheck());
	Operator* root = static_cast<Operator*>(expression->Root());
	Operator* both = static_cast<Operator*>(root->Left());
	Term* byName = both->Left();
	Term* bySize = both->Right();
	Term* byKind = root->Right();

	FakeEntry entry = MakeEntry(Fixture()[1], 1);  // abc.txt, size 10
	// The name fits a*, but the sibling wants a size over 100 and the entry has 10.
	EXPECT_EQ(NO_MATCH, match_and_siblings(byName, &entry));
	// Only the siblings are asked: the walk's own equation is not.
	EXPECT_EQ(MATCH_OK, match_and_siblings(bySize, &entry));
	EXPECT_EQ(MATCH_OK, match_and_siblings(byKind, &entry));  // or-ancestors pass

	entry.size = 1000;
	EXPECT_EQ(MATCH_OK, match_and_siblings(byName, &entry));
	// The size of 1000 would satisfy its own equation, but the name no longer fits the sibling's
	// a*.
	entry.name = "zzz";
	EXPECT_EQ(NO_MATCH, match_and_siblings(bySize, &entry));

	// An error in a sibling counts as no match.
	auto withKind = Parse("name == z* && kind == x");
	// "zzz" fits z*, so only the unreadable kind on the other side can turn the result into no
	// match.
	Term* name = static_cast<Operator*>(withKind->Root())->Left();
	entry.failingAttribute = "kind";
	// The error does not reach the caller as a status, so the printed line is the only trace of
	// it.
	testing::internal::CaptureStdout();
	EXPECT_EQ(NO_MATCH, match_and_siblings(name, &entry));
	EXPECT_NE(std::string::npos,
		testing::internal::GetCapturedStdout().find("kel: GetNextMatching:1: "));
}

}  // namespace
