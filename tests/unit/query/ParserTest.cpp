// Parsing query texts: the trees built (through their printed form), the
// texts refused and where parsing stopped, limits, negation and the
// conversion of values.
#include "core/Query.h"

#include "tests/support/status_assert.h"
#include "tests/unit/query/QueryTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

using query_test::OnlyEquation;
using query_test::Parse;

namespace {

// Feeds query texts to the parser and checks the tree, status, stop position and printed output
// that come back. Most tests walk a table of rows, each row named by a trace; a failed ASSERT ends
// the whole test, so it guards the steps that would use a missing equation or a refused tree. The
// conversion tests go one stage further: they take the single equation of a parsed text, convert
// its value to a requested type and read the resulting bytes, so conversion must come before type,
// size and value are examined.
struct PrintCase {
	const char* text;
	const char* printed;
};

// The rows fix the grammar through the printed tree. && binds tighter than ||, chains of || nest
// to the left and chains of && to the right. Negation leaves no node of its own: it is pushed down
// to the equations, so !(a == 1 && b > 2) becomes a != 1 OR b <= 2, and a double negation cancels
// out. Blanks around unquoted words are dropped but inner ones stay, and a backslash before a
// quote remains in the stored value.
TEST(ParserTest, TreesPrintAsParsed)
{
	const PrintCase cases[] = {
		{"name==foo", "[\"name\" == \"foo\"]"},
		{"name = foo", "[\"name\" == \"foo\"]"},
		{"name == foo", "[\"name\" == \"foo\"]"},
		{"\tname\t==\tfoo\t", "[\"name\" == \"foo\"]"},
		{"name == foo || name == bar && size > 0",
			"( [\"name\" == \"foo\"] OR ( [\"name\" == \"bar\"] AND [\"size\" > \"0\"] ) )"},
		{"a == 1 || b == 2 || c == 3",
			"( ( [\"a\" == \"1\"] OR [\"b\" == \"2\"] ) OR [\"c\" == \"3\"] )"},
		{"a == 1 && b == 2 && c == 3",
			"( [\"a\" == \"1\"] AND ( [\"b\" == \"2\"] AND [\"c\" == \"3\"] ) )"},
		{"name == \"*.txt\" && size > 1000",
			"( [\"name\" == \"*.txt\"] AND [\"size\" > \"1000\"] )"},
		{"a == 1 && (b == 2 || c == 3)",
			"( [\"a\" == \"1\"] AND ( [\"b\" == \"2\"] OR [\"c\" == \"3\"] ) )"},
		{"( ( a == 1 ) )", "[\"a\" == \"1\"]"},
		{"!(a == 1 && b > 2)", "( [\"a\" != \"1\"] OR [\"b\" <= \"2\"] )"},
		{"! ( a == 1 || !(b < 2) )", "( [\"a\" != \"1\"] AND [\"b\" < \"2\"] )"},
		{"!(a == 1)", "[\"a\" != \"1\"]"},
		{"!(a != 1)", "[\"a\" == \"1\"]"},
		{"!(a > 1)", "[\"a\" <= \"1\"]"},
		{"!(a <= 1)", "[\"a\" > \"1\"]"},
		{"!(a < 1)", "[\"a\" >= \"1\"]"},
		{"!(a >= 1)", "[\"a\" < \"1\"]"},
		{"my attr == some value", "[\"my attr\" == \"some value\"]"},
		{"'my attr' >= 'x y'", "[\"my attr\" >= \"x y\"]"},
		{"name == \"a && b\"", "[\"name\" == \"a && b\"]"},
		{"name == 'say \"hi\"'", "[\"name\" == \"say \"hi\"\"]"},
		{"name == \"a\\\"b\"", "[\"name\" == \"a\\\"b\"]"},
		{"name == \"\"", "[\"name\" == \"\"]"},
		{"name == ''", "[\"name\" == \"\"]"},
		{"a=<1", "[\"a\" == \"<1\"]"},
		{"a != x<y>=z", "[\"a\" != \"x<y>=z\"]"},
		{"size>=0x10", "[\"size\" >= \"0x10\"]"},
		{"a < 1 && b <= 2", "( [\"a\" < \"1\"] AND [\"b\" <= \"2\"] )"},
		{"name == abc\\", "[\"name\" == \"abc\\\"]"},
	};
	for (const PrintCase& c : cases) {
		SCOPED_TRACE(c.text);
		std::string output;
		auto expression = Parse(c.text, &output);
		ASSERT_STATUS(B_OK, expression->InitCheck());
		// Comparing the whole output also proves that no message about left-over text followed the
		// tree.
		EXPECT_EQ(std::string(c.printed) + "\n", output);
		EXPECT_STREQ("", expression->Position());
	}
}

// A complete expression followed by something else still succeeds: the tree stays usable, and only
// the extra message and the position tell the caller that text remained.
TEST(ParserTest, LeftOverTextIsReportedButKept)
{
	std::string output;
	auto expression = Parse("a == 1 )", &output);
	ASSERT_STATUS(B_OK, expression->InitCheck());
	EXPECT_EQ("[\"a\" == \"1\"]\nkel: Unexpected end of string: \")\"!\n", output);
	EXPECT_STREQ(")", expression->Position());

	// The same string is passed again, and the expected text holds the second result alone, so
	// Parse has to replace earlier output, not append to it.
	expression = Parse("name == \"foo\" bar", &output);
	ASSERT_STATUS(B_OK, expression->InitCheck());
	EXPECT_EQ("[\"name\" == \"foo\"]\nkel: Unexpected end of string: \"bar\"!\n", output);
}

struct ErrorCase {
	const char* text;
	const char* stoppedAt;  // the rest of the text from where parsing stopped
};

// The stop position depends on the kind of error. A missing operand stops where it was expected,
// which is the empty rest at the end of the text. An invalid pattern or an unclosed quote stops at
// the start of that word, with the quote included. Negation needs a parenthesis, so "!a == 1"
// stops just behind the exclamation mark.
TEST(ParserTest, MalformedTextsAreRefusedWhereTheyFail)
{
	const ErrorCase cases[] = {
		{"", ""},
		{"foo", ""},
		{"()", ")"},
		{"a == 1 &&", ""},
		{"a == 1 ||", ""},
		{"a == 1 || && b == 2", "&& b == 2"},
		{"!a == 1", "a == 1"},
		{"!", ""},
		{"name ==", ""},
		{"name ==   ", ""},
		{"name == && size > 1", "&& size > 1"},
		{"size > 1 && name ==", ""},
		{"(name == )", ")"},
		{"name == [a-", "[a-"},
		{"name == [--x]", "[--x]"},
		{"name == a*\\", "a*\\"},
		{"name == \"abc\\\"", "\"abc\\\""},
		{"name == 'abc", "'abc"},
		{"\"name == abc", "\"name == abc"},
		{"\"name\" abc", "abc"},
		{"name ! abc", "! abc"},
		{"(name == a", ""},
		{"(name == a || )", ")"},
		{"&& a == 1", "&& a == 1"},
		{"== 1", "== 1"},
		{"a | b", "| b"},
	};
	for (const ErrorCase& c : cases) {
		SCOPED_TRACE(c.text);
		std::string output;
		auto expression = Parse(c.text, &output);
		EXPECT_STATUS(B_BAD_VALUE, expression->InitCheck());
		// No partial tree survives a refusal, even when a valid left side was already read, as in
		// "a == 1 &&".
		EXPECT_EQ(nullptr, expression->Root());
		EXPECT_STREQ(c.stoppedAt, expression->Position());
		EXPECT_EQ("", output);
	}

	auto none = Parse(nullptr);
	EXPECT_STATUS(B_BAD_VALUE, none->InitCheck());
}

// Names and values of up to kMaxQueryString bytes are taken; one byte more
// refuses the equation, whether quoted or not.
TEST(ParserTest, OverLongAttributesAndValuesAreRefused)
{
	const std::string longest(kMaxQueryString, 'x');
	const std::string tooLong(kMaxQueryString + 1, 'x');
	const std::string huge(100000, 'y');

	// Offsets are counted from the start of the text: "a == 1 && b == " is 15 bytes long, so the
	// value after it starts at 15. An over-long quoted attribute stops behind its opening quote
	// (1), while an over-long quoted value stops at the quote itself (5).
	struct LengthCase {
		std::string text;
		bool valid;
		size_t stoppedAt;  // offset into the text for refused ones
	} cases[] = {
		{longest + " == 1", true, 0},
		{tooLong + " == 1", false, 0},
		{"\"" + tooLong + "\" == 1", false, 1},
		{"a == " + longest, true, 0},
		{"a == " + tooLong, false, 5},
		{"a == '" + tooLong + "'", false, 5},
		{"a == \"" + huge + "\"", false, 5},
		{huge + " == 1", false, 0},
		{"a == 1 && b == " + tooLong, false, 15},
	};
	for (const LengthCase& c : cases) {
		SCOPED_TRACE(c.text.substr(0, 40));
		auto expression = Parse(c.text.c_str());
		if (c.valid) {
			ASSERT_STATUS(B_OK, expression->InitCheck());
			Equation* equation = OnlyEquation(*expression);
			ASSERT_NE(nullptr, equation);
			// The other side of the equation is a single byte, so the larger length belongs to the
			// long one and shows that it was not cut.
			EXPECT_EQ(kMaxQueryString,
				std::max(strlen(equation->Attribute()), strlen(equation->String())));
		} else {
			EXPECT_STATUS(B_BAD_VALUE, expression->InitCheck());
			// This compares addresses, not characters: the position must point into the caller's
			// own buffer, so the parser may not work on a copy.
			EXPECT_EQ(c.text.c_str() + c.stoppedAt, expression->Position());
		}
	}
}

std::string Repeat(const std::string& piece, int count)
{
	std::string text;
	for (int i = 0; i < count; i++)
		text += piece;
	return text;
}

// Deep nesting is refused instead of recursing without bound.
TEST(ParserTest, NestingIsBounded)
{
	// Chains without parentheses are bounded too, since every further && or || adds a level to the
	// tree. 100 links pass and 100000 are refused.
	struct DepthCase {
		std::string text;
		bool valid;
	} cases[] = {
		{Repeat("(", 100) + "a == 1" + Repeat(")", 100), true},
		{Repeat("(", 100000) + "a == 1" + Repeat(")", 100000), false},
		{Repeat("!(", 100) + "a == 1" + Repeat(")", 100), true},
		{Repeat("!(", 50000) + "a == 1" + Repeat(")", 50000), false},
		{"a == 1" + Repeat(" && a == 1", 100), true},
		{"a == 1" + Repeat(" && a == 1", 100000), false},
		{"a == 1" + Repeat(" || a == 1", 100), true},
		{"a == 1" + Repeat(" || a == 1", 100000), false},
		{"a == 1" + Repeat(" || (a == 1 && a == 1)", 100000), false},
	};
	for (const DepthCase& c : cases) {
		SCOPED_TRACE(c.text.substr(0, 40));
		auto expression = Parse(c.text.c_str());
		EXPECT_STATUS(c.valid ? B_OK : B_BAD_VALUE, expression->InitCheck());
		if (c.valid) {
			// Plain parentheses add no node, so this bound matters mainly for the chains, whose
			// trees really grow with the number of links.
			EXPECT_LE(expression->Root()->Height(), kMaxQueryDepth);
		}
	}
}

TEST(ParserTest, EquationFields)
{
	auto expression = Parse("last_modified >= 5");
	Equation* equation = OnlyEquation(*expression);
	ASSERT_NE(nullptr, equation);
	EXPECT_EQ(OP_GREATER_THAN_OR_EQUAL, equation->Op());
	EXPECT_TRUE(equation->IsSpecialTime());
	EXPECT_FALSE(equation->IsPattern());
	// The type stays 0 until ConvertValue() sets one.
	EXPECT_EQ(0u, equation->Type());

	// Patterns count only for equality: a class is no wildcard for "<".
	expression = Parse("name < [a-");
	// The same unfinished class is refused after "==", where the value would be a pattern.
	ASSERT_STATUS(B_OK, expression->InitCheck());
	EXPECT_FALSE(OnlyEquation(*expression)->IsPattern());
	expression = Parse("name != a*");
	EXPECT_TRUE(OnlyEquation(*expression)->IsPattern());
	EXPECT_FALSE(OnlyEquation(*expression)->IsSpecialTime());

	// Operators own their subtrees and are their parents.
	expression = Parse("a == 1 && b == 2");
	// The static_cast below checks nothing at run time, so the test has to stop here if the root
	// is not an AND operator.
	ASSERT_EQ(OP_AND, expression->Root()->Op());
	Operator* root = static_cast<Operator*>(expression->Root());
	EXPECT_EQ(root, root->Left()->Parent());
	EXPECT_EQ(root, root->Right()->Parent());
	EXPECT_EQ(nullptr, root->Parent());
	EXPECT_EQ(1, root->Height());
}

// #pragma mark - Value conversion

struct IntCase {
	uint32_t type;
	const char* text;
	uint64_t expected;  // the value's bits, zero-extended
};

// Copies the value into the low bytes of a zeroed 64-bit integer, which relies on little-endian
// byte order. Size() must not exceed 8. A 32-bit -5 gives 0x00000000FFFFFFFB without sign
// extension, which is why the table casts it to uint32_t.
uint64_t ValueBits(const Equation& equation)
{
	uint64_t bits = 0;
	memcpy(&bits, equation.Value(), equation.Size());
	return bits;
}

// The prefix selects the base (0x10 is 16, 010 is 8), reading stops at the first unfit character,
// and text without digits gives 0. Out-of-range numbers clamp instead of wrapping: 4294967296 as
// int32 gives 2147483647, not 0. Negative text for an unsigned type wraps as long as its magnitude
// fits, so -4294967295 gives 1, but -4294967296 clamps to the maximum.
TEST(ParserTest, IntegerConversionSaturatesOutOfRange)
{
	const IntCase cases[] = {
		{KEL_INT32_TYPE, "0x10", 16},
		{KEL_INT32_TYPE, "abc", 0},
		{KEL_INT32_TYPE, "12abc", 12},
		{KEL_INT32_TYPE, "010", 8},
		{KEL_INT32_TYPE, "-5", static_cast<uint32_t>(-5)},
		{KEL_INT32_TYPE, "2147483647", 2147483647u},
		{KEL_INT32_TYPE, "2147483648", 2147483647u},
		{KEL_INT32_TYPE, "4294967296", 2147483647u},
		{KEL_INT32_TYPE, "0xFFFFFFFF", 2147483647u},
		{KEL_INT32_TYPE, "-2147483648", 0x80000000u},
		{KEL_INT32_TYPE, "-2147483649", 0x80000000u},
		{KEL_INT32_TYPE, "99999999999999999999999", 2147483647u},
		{KEL_UINT32_TYPE, "4294967295", 0xFFFFFFFFu},
		{KEL_UINT32_TYPE, "4294967296", 0xFFFFFFFFu},
		{KEL_UINT32_TYPE, "0x123456789", 0xFFFFFFFFu},
		{KEL_UINT32_TYPE, "-1", 0xFFFFFFFFu},
		{KEL_UINT32_TYPE, "  -2", 0xFFFFFFFEu},
		{KEL_UINT32_TYPE, "-4294967295", 1},
		{KEL_UINT32_TYPE, "-4294967296", 0xFFFFFFFFu},
		{KEL_UINT32_TYPE, "-0", 0},
		{KEL_UINT32_TYPE, "-x", 0},
		{KEL_UINT32_TYPE, "99999999999999999999999", 0xFFFFFFFFu},
		{KEL_INT64_TYPE, "9223372036854775807", 0x7FFFFFFFFFFFFFFFull},
		{KEL_INT64_TYPE, "9223372036854775808", 0x7FFFFFFFFFFFFFFFull},
		{KEL_INT64_TYPE, "-9223372036854775809", 0x8000000000000000ull},
		{KEL_INT64_TYPE, "-0x10", static_cast<uint64_t>(-16)},
		{KEL_UINT64_TYPE, "18446744073709551615", ~0ull},
		{KEL_UINT64_TYPE, "18446744073709551616", ~0ull},
		{KEL_UINT64_TYPE, "-1", ~0ull},
		{KEL_UINT64_TYPE, "0x8000000000000000", 0x8000000000000000ull},
	};
	for (const IntCase& c : cases) {
		SCOPED_TRACE(c.text);
		// The quotes keep the leading blanks of "  -2" in the value; unquoted, they would be
		// dropped before the conversion saw them.
		std::string text = std::string("a == '") + c.text + "'";
		auto expression = Parse(text.c_str());
		Equation* equation = OnlyEquation(*expression);
		ASSERT_NE(nullptr, equation);
		ASSERT_STATUS(B_OK, equation->ConvertValue(c.type));
		EXPECT_EQ(c.type, equation->Type());
		EXPECT_EQ(c.type == KEL_INT32_TYPE || c.type == KEL_UINT32_TYPE ? 4u : 8u,
			equation->Size());
		EXPECT_EQ(c.expected, ValueBits(*equation));
	}
}

// Overflow gives a signed infinity and depends on the target type: 1e39 is beyond the range of a
// float but an ordinary double.
TEST(ParserTest, RealConversion)
{
	struct RealCase {
		uint32_t type;
		const char* text;
		double expected;
	} cases[] = {
		{KEL_FLOAT_TYPE, "1.5", 1.5},
		{KEL_FLOAT_TYPE, "abc", 0},
		{KEL_FLOAT_TYPE, "2.5x", 2.5},
		{KEL_FLOAT_TYPE, "1e39", std::numeric_limits<double>::infinity()},
		{KEL_FLOAT_TYPE, "-1e39", -std::numeric_limits<double>::infinity()},
		{KEL_FLOAT_TYPE, "1e300", std::numeric_limits<double>::infinity()},
		{KEL_DOUBLE_TYPE, "2.25", 2.25},
		{KEL_DOUBLE_TYPE, "-0x10", -16},
		{KEL_DOUBLE_TYPE, "1e400", std::numeric_limits<double>::infinity()},
		{KEL_DOUBLE_TYPE, "1e39", 1e39},
	};
	for (const RealCase& c : cases) {
		SCOPED_TRACE(c.text);
		std::string text = std::string("a == ") + c.text;
		auto expression = Parse(text.c_str());
		Equation* equation = OnlyEquation(*expression);
		ASSERT_NE(nullptr, equation);
		ASSERT_STATUS(B_OK, equation->ConvertValue(c.type));
		double value;
		// A float value has only four bytes, so it is read as a float first and then widened.
		// Widening is exact, which allows the plain equality check below.
		if (c.type == KEL_FLOAT_TYPE) {
			float single;
			memcpy(&single, equation->Value(), sizeof(single));
			value = single;
			EXPECT_EQ(4u, equation->Size());
		} else {
			memcpy(&value, equation->Value(), sizeof(value));
			EXPECT_EQ(8u, equation->Size());
		}
		EXPECT_EQ(c.expected, value);
	}
}

TEST(ParserTest, StringConversionAndPatterns)
{
	auto expression = Parse("a == ab*");
	Equation* equation = OnlyEquation(*expression);
	ASSERT_NE(nullptr, equation);
	EXPECT_TRUE(equation->IsPattern());

	ASSERT_STATUS(B_OK, equation->ConvertValue(KEL_MIME_STRING_TYPE));
	// A MIME string is stored under the plain string type, so the requested type and the resulting
	// one differ here.
	EXPECT_EQ(KEL_STRING_TYPE, equation->Type());
	// The size leaves out the terminating 0 byte, although the value has one, as the next check
	// needs.
	EXPECT_EQ(3u, equation->Size());
	EXPECT_STREQ("ab*", static_cast<const char*>(equation->Value()));

	// Numbers are no patterns; a string again is.
	ASSERT_STATUS(B_OK, equation->ConvertValue(KEL_INT32_TYPE));
	EXPECT_FALSE(equation->IsPattern());
	// Converting back works because the equation keeps its original text; the number did not
	// replace it.
	ASSERT_STATUS(B_OK, equation->ConvertValue(KEL_STRING_TYPE));
	EXPECT_TRUE(equation->IsPattern());

	// Capturing has to begin before the call, as the message is printed during the conversion.
	testing::internal::CaptureStdout();
	EXPECT_STATUS(B_ERROR, equation->ConvertValue(0x52415754));
	EXPECT_EQ("kel: query value conversion to 0x52415754 requested!\n",
		testing::internal::GetCapturedStdout());
	// The refused conversion leaves the type of the last successful one in place.
	EXPECT_EQ(KEL_STRING_TYPE, equation->Type());
}

}  // namespace
