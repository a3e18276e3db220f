// The command table, prefix dispatch, the quit words, help and the command
// loop on input that needs no volume.
#include "shell/commands.h"
#include "shell/kelcli.h"
#include "tests/unit/shell/ShellIo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kel_test::StdinScript;
using kel_test::StdoutCapture;

// Order matters as much as content: find_command answers the earliest row a word fits, so a row
// added to or moved in kelcli_cmds changes abbreviations and needs the same change here. The help
// test also takes its line count from this list.
const char* const kRowNames[] = {"ls", "dir", "open", "make", "close", "mkdir", "rdtest",
	"wrtest", "wrstream", "rm", "rmall", "rmdir", "cp", "copy", "trunc", "seek", "mv", "sync",
	"wrattr", "rdattr", "rmattr", "attrs", "lat_fs", "create", "delete", "query", "startquery",
	"stopquery", "lsquery", "ioctl", "fcntl", "cptest", "threads", "mfile", "cio", "chkkel",
	"help", "?"};

TEST(CommandTableTest, HoldsTheRowsInOrderAndEndsWithANullRow)
{
	size_t rows = 0;
	while (kelcli_cmds[rows].name != nullptr) {
		// Stops a table with more rows than kRowNames before the next line would index past the
		// end of the list.
		ASSERT_LT(rows, std::size(kRowNames));
		EXPECT_STREQ(kelcli_cmds[rows].name, kRowNames[rows]);
		EXPECT_NE(kelcli_cmds[rows].func, nullptr);
		EXPECT_NE(kelcli_cmds[rows].help, nullptr);
		rows++;
	}
	// Catches the opposite case, a table whose null row comes too early.
	EXPECT_EQ(rows, std::size(kRowNames));
	EXPECT_EQ(kelcli_cmds[rows].func, nullptr);
	EXPECT_EQ(kelcli_cmds[rows].help, nullptr);
}

struct dispatch_case {
	const char* word;
	const char* row;  // null: no row
};

class DispatchTest : public ::testing::TestWithParam<dispatch_case> {};

TEST_P(DispatchTest, SelectsTheEarliestRowTheWordIsAPrefixOf)
{
	const dispatch_case& c = GetParam();
	const cmd_entry* row = find_command(c.word);
	if (c.row == nullptr) {
		// The message after << is evaluated only when the check fails, and then row is not null,
		// so reading its name here is sound.
		EXPECT_EQ(row, nullptr) << row->name;
	} else {
		ASSERT_NE(row, nullptr);
		EXPECT_STREQ(row->name, c.row);
	}
}

// Ties go by table order: "l" fits ls, lat_fs and lsquery and gets ls, while "c" gets close ahead
// of cp, copy and create. The empty word is a prefix of every name and so gets the first row.
// "lsquery2" is longer than the row it resembles and gets none.
INSTANTIATE_TEST_SUITE_P(Abbreviations, DispatchTest, ::testing::Values(
	dispatch_case{"l", "ls"}, dispatch_case{"ls", "ls"}, dispatch_case{"lsq", "lsquery"},
	dispatch_case{"lsx", nullptr}, dispatch_case{"qu", "query"}, dispatch_case{"ex", nullptr},
	dispatch_case{"", "ls"}, dispatch_case{"c", "close"}, dispatch_case{"r", "rdtest"},
	dispatch_case{"s", "seek"}, dispatch_case{"m", "make"}, dispatch_case{"d", "dir"},
	dispatch_case{"w", "wrtest"}, dispatch_case{"t", "trunc"}, dispatch_case{"q", "query"},
	dispatch_case{"h", "help"}, dispatch_case{"o", "open"}, dispatch_case{"i", "ioctl"},
	dispatch_case{"f", "fcntl"}, dispatch_case{"a", "attrs"}, dispatch_case{"cop", "copy"},
	dispatch_case{"rma", "rmall"}, dispatch_case{"?", "?"}, dispatch_case{"lsquery", "lsquery"},
	dispatch_case{"lsquery2", nullptr}, dispatch_case{"quit", nullptr},
	dispatch_case{"exit", nullptr}));

// Only the first four letters count, so "quitting" quits, while "qu" is left to dispatch, where it
// selects query.
TEST(QuitWordTest, NeedsAllFourLetters)
{
	for (const char* word : {"quit", "exit", "quitting", "exit2"})
		EXPECT_TRUE(is_quit_word(word)) << word;
	for (const char* word : {"q", "qu", "qui", "ex", "exi", "", "xquit"})
		EXPECT_FALSE(is_quit_word(word)) << word;
}

TEST(HelpTest, PrintsEveryRowWithItsText)
{
	StdoutCapture capture;
	do_help(1, nullptr);
	std::string text = capture.Take();

	// Searching backwards from position 0 can match only at the very start, so this checks that
	// the heading comes first.
	EXPECT_EQ(text.rfind("commands kelcli understands:\n", 0), 0u);
	size_t lines = 0;
	for (char c : text)
		lines += c == '\n';
	// One heading line plus one line per row; a help text with a line break inside would fail
	// here.
	EXPECT_EQ(lines, 1 + std::size(kRowNames));
	// Names are right-aligned to eight columns: ls gets six leading spaces, wrstream none.
	EXPECT_NE(text.find("\n      ls - print a directory listing\n"), std::string::npos);
	EXPECT_NE(text.find("\nwrstream - write N blocks of 4096 bytes to the current file. "
		"default is 100000\n"), std::string::npos);
	EXPECT_NE(text.find("\n  wrattr - write attribute \"name\" to the current file "
		"(N bytes [256]).\n"), std::string::npos);
	EXPECT_NE(text.find("\n       ? - print this help message\n"), std::string::npos);
}

// Runs the command loop on `script`; the commands used need no volume.
std::string run_loop(const std::string& script)
{
	// The loop returns on a quit word or at the end of the script, so a script needs no quit word.
	StdinScript input(script);
	StdoutCapture capture;
	do_kelcli();
	return capture.Take();
}

TEST(CommandLoopTest, BlankLinesPrintNothingAndUnknownWordsAreReported)
{
	// Six prompts for six lines: three bare ones for the blank lines, one each before the two
	// reports, and the last for quit.
	EXPECT_EQ(run_loop("\n   \n\t\nlsx\nex\nquit\n"),
		"kelcli>> kelcli>> kelcli>> kelcli>> command `lsx' not understood\n"
		"kelcli>> command `ex' not understood\nkelcli>> ");
}

TEST(CommandLoopTest, QuitWordsEndTheLoopBeforeTheRestOfTheInput)
{
	for (const char* word : {"quit", "exit", "quitter", "exits"}) {
		SCOPED_TRACE(word);
		// Had the loop read on, lsx would have added a report and a second prompt.
		EXPECT_EQ(run_loop(std::string(word) + "\nlsx\n"), "kelcli>> ");
	}
}

TEST(CommandLoopTest, EndOfInputPrintsANewline)
{
	// The last word runs even without a line end; the second prompt then meets the end of input.
	EXPECT_EQ(run_loop("lsx"), "kelcli>> command `lsx' not understood\nkelcli>> \n");
}

TEST(CommandLoopTest, AbbreviationsReachTheirRows)
{
	// Without a query text query says so (on the prompt's line); without live
	// queries lsquery lists nothing and stopquery has nothing to stop.
	EXPECT_EQ(run_loop("qu\nlsq\nstopq 3\nquit\n"),
		"kelcli>> query string expectedkelcli>> kelcli>> "
		"no query running (use the 'startquery' command to start a query).\nkelcli>> ");
}

TEST(CommandLoopTest, LongLinesAreReadInPieces)
{
	// A word of 511 letters fills one read, so " lsx" arrives as a line of its own. With a larger
	// read, lsx would be an argument of the long word and get no report.
	std::string longWord(511, 'x');
	EXPECT_EQ(run_loop(longWord + " lsx\nquit\n"),
		"kelcli>> command `" + longWord + "' not understood\n"
		"kelcli>> command `lsx' not understood\nkelcli>> ");
}

}  // namespace
