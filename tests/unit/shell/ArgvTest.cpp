/*
 * Checks how build_argv cuts a command line into arguments, with blanks, quotes and backslashes,
 * and how it reports them. Most inputs go through split(), which runs the call on a heap copy and
 * turns the result into strings that outlive it. The remaining tests call build_argv directly, to
 * pass no count and to see where the returned pointers lead. The arguments lie inside the line
 * itself, so the line must be writable and must outlive the table, and freeing the table is
 * enough.
 */
#include "shell/argv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// The defaults describe a failed call: split() returns them unchanged when it gets no table.
struct split_result {
	bool ok = false;
	int argc = -1;
	std::vector<std::string> args;
	bool terminated = false;
};

// Splits a heap copy of exactly the input's length, so that a read past its
// end shows in the sanitizer build.
split_result split(const std::string& input)
{
	split_result result;
	std::unique_ptr<char, decltype(&free)> copy(strdup(input.c_str()), &free);
	int argc = -1;
	char** argv = build_argv(copy.get(), &argc);
	if (argv == nullptr)
		return result;
	result.ok = true;
	result.argc = argc;
	// The strings are copied out here because the arguments point into `copy`, which is freed on
	// return.
	for (int i = 0; i < argc; i++)
		result.args.push_back(argv[i]);
	result.terminated = argv[argc] == nullptr;
	free(argv);
	return result;
}

struct argv_case {
	const char* what;
	const char* input;
	std::vector<std::string> expected;
};

const argv_case kCases[] = {
	{"separators", "  cp\ta   b\n", {"cp", "a", "b"}},
	{"blank line", " \t \n", {}},
	{"empty line", "", {}},
	{"escaped blank stays inside", "rm a\\ b", {"rm", "a b"}},
	{"escaped backslash", "a\\\\b", {"a\\b"}},
	{"escape before a separator char", "a\\\tb c", {"a\tb", "c"}},
	{"double-quoted group", "query \"name == x\" y", {"query", "name == x", "y"}},
	{"single-quoted group", "wrattr 'a b'", {"wrattr", "a b"}},
	{"escaped single quote in single quotes", "x 'it\\'s' y", {"x", "it's", "y"}},
	{"escaped double quote in double quotes", "\"say \\\"hi\\\"\"", {"say \"hi\""}},
	{"word behind a closing quote", "\"ab\"cd", {"ab", "cd"}},
	{"quote inside a word is ordinary", "it's a", {"it's", "a"}},
	{"unclosed quote takes the rest", "query \"a b\n", {"query", "a b\n"}},
	{"empty quoted word", "\"\"", {""}},
	{"empty quoted word then more", "\"\" x", {"", "x"}},
	{"trailing backslash", "ls a\\", {"ls", "a"}},
	{"trailing backslash in quotes", "\"ab\\", {"ab"}},
	{"lone backslash", "\\", {""}},
	{"escaped newline stays inside", "rm a\\\n", {"rm", "a\n"}},
};

TEST(BuildArgvTest, SplitsQuotesAndEscapes)
{
	for (const argv_case& c : kCases) {
		SCOPED_TRACE(c.what);
		split_result result = split(c.input);
		ASSERT_TRUE(result.ok);
		EXPECT_EQ(result.argc, static_cast<int>(c.expected.size()));
		EXPECT_EQ(result.args, c.expected);
		EXPECT_TRUE(result.terminated);
	}
}

TEST(BuildArgvTest, FortyArgumentsGrowTheTableAndStayTerminated)
{
	std::string line;
	std::vector<std::string> expected;
	for (int i = 0; i < 40; i++) {
		expected.push_back("w" + std::to_string(i));
		// The line ends with a blank, which must not produce a 41st, empty argument.
		line += expected.back() + " ";
	}
	split_result result = split(line);
	ASSERT_TRUE(result.ok);
	EXPECT_EQ(result.argc, 40);
	EXPECT_EQ(result.args, expected);
	EXPECT_TRUE(result.terminated);
}

TEST(BuildArgvTest, NullCountIsAllowed)
{
	char line[] = "a b";
	char** argv = build_argv(line, nullptr);
	ASSERT_NE(argv, nullptr);
	EXPECT_STREQ(argv[0], "a");
	EXPECT_STREQ(argv[1], "b");
	// Without a count, the null entry is the only mark of the end.
	EXPECT_EQ(argv[2], nullptr);
	free(argv);
}

TEST(BuildArgvTest, StringsPointIntoTheInput)
{
	char line[] = "one \"two\"";
	int argc;
	char** argv = build_argv(line, &argc);
	ASSERT_NE(argv, nullptr);
	ASSERT_EQ(argc, 2);
	EXPECT_EQ(argv[0], line);
	// The opening quote is at index 4, so the argument starts behind it at 5.
	EXPECT_EQ(argv[1], line + 5);
	free(argv);
}

}  // namespace
