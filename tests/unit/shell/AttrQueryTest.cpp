// The attribute and query commands over an in-memory volume with attributes
// and a small query language.
#include "shell/commands.h"
#include "tests/unit/shell/ShellFixture.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

namespace {

using kel_test::count_of;
using kel_test::MemAttr;
using kel_test::MemFs;
using kel_test::MemQuery;
using kel_test::status_line;

// The type the tests expect on attributes from both wrattr and attrs. Neither command takes a type
// argument, so the value is the shell's own choice.
const int kStringType = 0x43535452;
const std::string kNoFileHint = "no file open! (open or create one with open or make)\n";

// Byte i holds i mod 256.
std::string pattern(size_t size)
{
	std::string bytes(size, '\0');
	// The mask starts the values again at index 256. The last byte of pattern(300) is 299 - 256 =
	// 43, or 0x2b, which is where the dump below ends.
	for (size_t i = 0; i < size; i++)
		bytes[i] = static_cast<char>(i & 0xff);
	return bytes;
}

// The last line with its newline.
std::string last_line(const std::string& text)
{
	// Such a text has no earlier line to look for, and the subtraction below would wrap around for
	// a size under 2.
	if (text.size() < 2)
		return text;
	// The search starts in front of the final newline. In "a\nb\n" it goes back from index 2,
	// finds the newline at 1, and the result is "b\n".
	size_t start = text.rfind('\n', text.size() - 2);
	return text.substr(start == std::string::npos ? 0 : start + 1);
}

class AttrCommandTest : public kel_test::ShellVolumeTest {
protected:
	// Goes from the path to the inode and asks the volume itself, not the shell. The map is a
	// copy, so call this again after a command that changes attributes.
	std::map<std::string, MemAttr> Attributes(const char* path)
	{
		return Volume()->Attributes(Stat(path).st_ino);
	}
};

TEST_F(AttrCommandTest, NeedAnOpenFileAndANameFirst)
{
	// These lines have their arguments, so the hint can only come from the check for an open file.
	for (const char* line : {"rdattr a", "wrattr a", "rmattr a", "attrs 3"}) {
		SCOPED_TRACE(line);
		EXPECT_EQ(Run(line), kNoFileHint);
	}
	// The new file stays open as the current one, which lets the same commands get as far as
	// checking their arguments.
	Run("make f");
	EXPECT_EQ(Run("rdattr"), "usage: rdattr <attribute name> [bytes to write]\n");
	EXPECT_EQ(Run("wrattr"), "usage: wrattr <attribute name> [bytes to write]\n");
	EXPECT_EQ(Run("rmattr"), "usage: rmattr <attribute name>\n");
	EXPECT_TRUE(Attributes("/myfs/f").empty());
}

TEST_F(AttrCommandTest, WrittenAttributeReadsBackAsAString)
{
	Run("make f");
	EXPECT_EQ(Run("wrattr note 300"), "write wrote 300 bytes and returned 300\n");
	auto attributes = Attributes("/myfs/f");
	ASSERT_EQ(attributes.count("note"), 1u);
	EXPECT_EQ(attributes["note"].type, kStringType);
	EXPECT_EQ(attributes["note"].value, pattern(300));

	// A dump line holds 16 bytes and 300 = 18 * 16 + 12. The last line therefore starts at 0x120
	// with 12 bytes, and a line at 0x130 must not exist.
	std::string dump = Run("rdattr note 300");
	EXPECT_EQ(dump.rfind("00000000: 00010203 04050607 08090a0b 0c0d0e0f ", 0), 0u) << dump;
	EXPECT_NE(dump.find("\n00000100: 00010203 "), std::string::npos);
	EXPECT_NE(dump.find("\n00000120: 20212223 24252627 28292a2b "), std::string::npos);
	EXPECT_EQ(dump.find("\n00000130: "), std::string::npos);
	EXPECT_EQ(last_line(dump),
		"read read 300 bytes and returned 300 (" + std::string(status_text(B_OK)) + ")\n");

	// The default is 256 bytes; only what was read is shown.
	Run("wrattr short 4");
	// 256 bytes are asked for but 4 come back, and the dump follows the second number. The 8 hex
	// digits and 38 spaces fill the 46 characters in front of the text column, where unprintable
	// bytes appear as dots.
	dump = Run("rdattr short");
	EXPECT_EQ(dump, "00000000: 00010203" + std::string(38, ' ') + "....\n"
		"read read 256 bytes and returned 4 (" + status_text(B_OK) + ")\n");
}

TEST_F(AttrCommandTest, MissingAttributeDumpsNothing)
{
	Run("make f");
	// The whole output is compared, so this also proves that no dump line comes before the result.
	EXPECT_EQ(Run("rdattr nope"), "read read 256 bytes and returned "
		+ std::to_string(B_ENTRY_NOT_FOUND) + " (" + status_text(B_ENTRY_NOT_FOUND) + ")\n");
}

TEST_F(AttrCommandTest, RemoveReportsItsResult)
{
	Run("make f");
	Run("wrattr gone 8");
	EXPECT_EQ(Run("rmattr gone"), "remove_attr returned 0\n");
	EXPECT_TRUE(Attributes("/myfs/f").empty());
	// The second removal finds nothing, and the error number takes the place of the 0.
	EXPECT_EQ(Run("rmattr gone"), "remove_attr returned " + std::to_string(B_ENTRY_NOT_FOUND)
		+ "\n");
}

// A read_attr that fills the buffer but claims the whole attribute was longer.
status_t overlong_read_attr(void*, void*, const char*, int, void* buffer, size_t* len, off_t)
{
	// Must come before the length is changed: *len is still the size the caller gave, so the fill
	// stays within the caller's buffer.
	memset(buffer, 0x11, *len);
	*len = 4096;
	return B_OK;
}

class OverlongAttrTest : public AttrCommandTest {
protected:
	void SetUp() override
	{
		// Set before the base SetUp, so whatever that does with fOps already sees the replacement.
		fOps.read_attr = overlong_read_attr;
		AttrCommandTest::SetUp();
	}
};

TEST_F(OverlongAttrTest, DumpStaysInsideTheBuffer)
{
	Run("make f");
	// The hook ignores the name, so no attribute x has to exist. Of the claimed 4096 bytes only
	// the 20 asked for may be shown, 16 on the first line and 4 on the second, while the result
	// line repeats the claim.
	std::string dump = Run("rdattr x 20");
	EXPECT_EQ(dump, "00000000: 11111111 11111111 11111111 11111111           ................\n"
		"00000010: 11111111                                      ....\n"
		"read read 20 bytes and returned 4096 (" + std::string(status_text(B_OK)) + ")\n");
}

TEST_F(AttrCommandTest, RandomAttributesFollowTheSeed)
{
	Run("make f");
	// The second case draws more names than there are letters, so some must repeat. In the third
	// each size is rand() % 1, which is 0, so all attributes are empty.
	struct {
		long iterations;
		long maxSize;
	} cases[] = {{20, 50}, {60, 5000}, {5, 1}};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.maxSize);
		// The sizes, then the names, drawn in this order.
		srand(11);
		std::map<std::string, size_t> expected;
		for (long i = 0; i < c.iterations; i++) {
			// Size and name are drawn in separate statements to fix their order; a swap would give
			// the prediction other values than the command gets.
			size_t size = static_cast<size_t>(rand() % c.maxSize);
			// A repeated letter replaces the earlier size. If 'a' is drawn with 40 and later with
			// 10, the volume must end up with 10 bytes, so a rewrite has to shorten the value.
			expected[std::string(1, static_cast<char>('a' + rand() % 26))] = size;
		}
		// Clears what the previous case left, or its letters would be counted below. The loop
		// walks a copy, so removing attributes does not disturb it.
		for (const auto& attr : Attributes("/myfs/f"))
			Run("rmattr " + attr.first);

		// The prediction has used up draws. Seeding again puts the command at the start of the
		// same sequence.
		srand(11);
		std::string line = "attrs " + std::to_string(c.iterations) + " "
			+ std::to_string(c.maxSize);
		EXPECT_EQ(Run(line), std::to_string(c.iterations) + " iterations...\n");
		auto written = Attributes("/myfs/f");
		// With equal counts, finding each expected name also rules out extra ones.
		ASSERT_EQ(written.size(), expected.size());
		for (const auto& attr : expected) {
			SCOPED_TRACE(attr.first);
			EXPECT_EQ(written[attr.first].value.size(), attr.second);
			// Comparing inside EXPECT_TRUE keeps a failure from printing thousands of raw bytes.
			EXPECT_TRUE(written[attr.first].value == pattern(attr.second));
			EXPECT_EQ(written[attr.first].type, kStringType);
		}
	}
}

TEST_F(AttrCommandTest, AttrsRefusesWhatItCannotDo)
{
	Run("make f");
	const std::string usage = "usage: attrs [number of iterations] [max attr size]\n";
	EXPECT_EQ(Run("attrs x"), usage);
	EXPECT_EQ(Run("attrs 5 y"), usage);
	EXPECT_EQ(Run("attrs -5"), usage);
	// No size lies below a maximum of 0.
	EXPECT_EQ(Run("attrs 5 0"), "attrs: the maximum attribute size must be at least 1\n");
	// Each line was refused before the first write, even those with a valid count of 5.
	EXPECT_TRUE(Attributes("/myfs/f").empty());
}

// Fails each write and leaves the length alone, so only the returned status can tell the command
// about it.
status_t full_write_attr(void*, void*, const char*, int, const void*, size_t*, off_t)
{
	return B_DEVICE_FULL;
}

class FullAttrTest : public AttrCommandTest {
protected:
	void SetUp() override
	{
		fOps.write_attr = full_write_attr;
		AttrCommandTest::SetUp();
	}
};

TEST_F(FullAttrTest, EveryFailedWriteIsReported)
{
	Run("make f");
	std::string text = Run("attrs 3");
	// A failed write does not end the loop: three iterations give three reports.
	EXPECT_EQ(text, "3 iterations...\n" + status_line("error writing attribute: ", B_DEVICE_FULL)
		+ status_line("error writing attribute: ", B_DEVICE_FULL)
		+ status_line("error writing attribute: ", B_DEVICE_FULL));
	EXPECT_EQ(Run("wrattr a 4"), "write wrote 4 bytes and returned "
		+ std::to_string(B_DEVICE_FULL) + "\n");
}

// ---- Queries -------------------------------------------------------------------

const char kOpenStart[] = "sys_open_query() -- start\n";

// Together with kOpenStart this frames each attempt to open a query. A failed open prints both
// lines too, with its error number in the second.
std::string open_end(status_t status)
{
	return "sys_open_query() -- end: " + std::to_string(status) + "\n";
}

class QueryCommandTest : public kel_test::ShellVolumeTest {
protected:
	void SetUp() override
	{
		// The base comes first, because the files below can only be created once /myfs is there.
		kel_test::ShellVolumeTest::SetUp();
		for (const char* name : {"apple", "avocado", "banana"}) {
			int fd = sys_open(true, -1, (std::string("/myfs/") + name).c_str(),
				OPEN_READ_WRITE | OPEN_CREATE, 0644, false);
			// A fatal failure in SetUp makes gtest skip the test body, so no query runs over an
			// incomplete set of names.
			ASSERT_GE(fd, 0);
			// A file left open would keep the volume busy and make the unmount fail.
			EXPECT_EQ(B_OK, sys_close(true, fd));
		}
	}

	static std::string Started(int slot)
	{
		return kOpenStart + open_end(B_OK) + "query number " + std::to_string(slot)
			+ " started - use the 'stopquery' command to stop it.\n";
	}
};

TEST_F(QueryCommandTest, OneShotQueryPrintsTheMatchesAndCloses)
{
	EXPECT_EQ(Run("query name==a*"), kOpenStart + open_end(B_OK) + "apple\navocado\n");
	MemFs* fs = Volume();
	// The volume keeps closed queries in its list, which is why this one can still be examined.
	ASSERT_EQ(fs->queries.size(), 1u);
	const MemQuery* query = fs->queries[0];
	EXPECT_EQ(query->text, "name==a*");
	EXPECT_EQ(query->flags, 0u);
	// A one-shot query passes the same fixed number as port and token; live queries pass their
	// slot number instead.
	EXPECT_EQ(query->port, 42);
	EXPECT_EQ(query->token, 42);
	EXPECT_TRUE(query->closed);
	EXPECT_EQ(fs->OpenQueryCount(), 0u);
	EXPECT_EQ(Run("query name==zzz"), kOpenStart + open_end(B_OK));
}

TEST_F(QueryCommandTest, QueryNeedsExactlyOneText)
{
	// This message has no newline, unlike the one from startquery.
	EXPECT_EQ(Run("query"), "query string expected");
	EXPECT_EQ(Run("query name==a* extra"), "query string expected");
	EXPECT_TRUE(Volume()->queries.empty());
}

TEST_F(QueryCommandTest, QueryThatDoesNotOpenReadsNothing)
{
	// The quotes make the expression one argument; without them the command would refuse it for
	// its word count and never try to open it.
	EXPECT_EQ(Run("query \"size > 5\""), kOpenStart + open_end(B_BAD_VALUE)
		+ status_line("could not open query: ", B_BAD_VALUE));
	EXPECT_EQ(Volume()->staleQueryUses, 0);
}

TEST_F(QueryCommandTest, ReadFailuresCountAgainstTheBudget)
{
	Volume()->failReadQueryCount = 3;
	std::string text = Run("query name==banana");
	// No name has been read when the call fails, so nothing stands between the colon and the
	// newline.
	EXPECT_EQ(count_of(text, "readdir failed for: \n"), 3u);
	EXPECT_NE(text.find("banana\n"), std::string::npos);

	// The eleventh failure ends the loop; the query is closed all the same.
	Volume()->failReadQueryCount = 100;
	// Ten failures are tolerated and the eleventh ends the loop, long before the 100 planned ones
	// are used up.
	text = Run("query name==banana");
	EXPECT_EQ(count_of(text, "readdir failed for: "), 11u);
	EXPECT_EQ(text.find("banana\n"), std::string::npos);
	EXPECT_EQ(Volume()->OpenQueryCount(), 0u);
}

TEST_F(QueryCommandTest, FailedCloseIsReported)
{
	Volume()->failCloseQuery = B_IO_ERROR;
	EXPECT_EQ(Run("query name==banana"), kOpenStart + open_end(B_OK) + "banana\n"
		+ status_line("could not close query: ", B_IO_ERROR));
}

TEST_F(QueryCommandTest, LiveQueriesTakeTheLowestFreeSlot)
{
	EXPECT_EQ(Run("startquery name==a*"), Started(0));
	EXPECT_EQ(Run("startquery name==b*"), Started(1));
	MemFs* fs = Volume();
	ASSERT_EQ(fs->queries.size(), 2u);
	// The slot number serves as port and token, and the cookie array holds the very object the
	// volume opened.
	for (int slot = 0; slot < 2; slot++) {
		SCOPED_TRACE(slot);
		EXPECT_EQ(fs->queries[slot]->flags, B_LIVE_QUERY);
		EXPECT_EQ(fs->queries[slot]->port, slot);
		EXPECT_EQ(fs->queries[slot]->token, slot);
		EXPECT_EQ(gQueryCookie[slot], static_cast<void*>(fs->queries[slot]));
	}
	// The cookies are addresses that change from run to run, hence the pattern. The dots and stars
	// of the real text are escaped.
	std::regex listing("0\\. \\(0x[0-9a-f]+\\) name==a\\*\n1\\. \\(0x[0-9a-f]+\\) name==b\\*\n");
	EXPECT_TRUE(std::regex_match(Run("lsquery"), listing)) << Run("lsquery");

	EXPECT_EQ(Run("stopquery 0"), "");
	EXPECT_EQ(gQueryCookie[0], nullptr);
	EXPECT_EQ(Run("startquery name==c*"), Started(0));
	// The list is in order of opening and still holds the stopped query, so the third query is at
	// index 2 although it uses slot 0.
	EXPECT_EQ(fs->queries[2]->port, 0);
}

TEST_F(QueryCommandTest, EleventhQueryFindsNoSlot)
{
	for (int slot = 0; slot < kMaxLiveQueries; slot++)
		ASSERT_EQ(Run("startquery name==q" + std::to_string(slot)), Started(slot));
	// The slots are looked at before the arguments.
	EXPECT_EQ(Run("startquery"), "All query slots are used, stop some\n");
	EXPECT_EQ(Run("startquery name==x"), "All query slots are used, stop some\n");
	EXPECT_EQ(Volume()->OpenQueryCount(), 10u);
	// Without an argument the command stops all live queries. Cookie and string must both be
	// cleared in each slot.
	EXPECT_EQ(Run("stopquery"), "");
	EXPECT_EQ(Volume()->OpenQueryCount(), 0u);
	for (int slot = 0; slot < kMaxLiveQueries; slot++) {
		EXPECT_EQ(gQueryCookie[slot], nullptr);
		EXPECT_EQ(gQueryString[slot], nullptr);
	}
}

TEST_F(QueryCommandTest, StartQueryArgumentsAndFailures)
{
	EXPECT_EQ(Run("startquery"), "query string expected\n");
	EXPECT_EQ(Run("startquery a b"), "query string expected\n");
	EXPECT_EQ(Run("startquery nonsense"), kOpenStart + open_end(B_BAD_VALUE)
		+ status_line("could not open query: ", B_BAD_VALUE));
	// A failed open must not occupy the slot.
	EXPECT_EQ(gQueryCookie[0], nullptr);
	EXPECT_EQ(Run("lsquery"), "");
}

TEST_F(QueryCommandTest, StopQueryWithoutQueries)
{
	const std::string none = "no query running (use the 'startquery' command to start a query).\n";
	EXPECT_EQ(Run("stopquery"), none);
	// With nothing running the hint appears whatever slot is named. Once some query runs, a wrong
	// slot is met with silence.
	EXPECT_EQ(Run("stopquery 3"), none);
	Run("startquery name==a*");
	EXPECT_EQ(Run("stopquery"), "");
	EXPECT_EQ(Run("stopquery"), none);
}

TEST_F(QueryCommandTest, SlotArgumentsSelectOneSlotOrNone)
{
	for (int slot = 0; slot < 4; slot++)
		Run("startquery name==s" + std::to_string(slot));
	std::regex third("3\\. \\(0x[0-9a-f]+\\) name==s3\n");
	EXPECT_TRUE(std::regex_match(Run("lsquery 3"), third));
	// Slot 5 exists but is free, while 12 and -1 lie outside the table. All three print nothing.
	EXPECT_EQ(Run("lsquery 5"), "");
	EXPECT_EQ(Run("lsquery 12"), "");
	EXPECT_EQ(Run("lsquery -1"), "");

	EXPECT_EQ(Run("stopquery 12"), "");
	EXPECT_EQ(Run("stopquery 7"), "");
	EXPECT_EQ(Volume()->OpenQueryCount(), 4u);
	EXPECT_EQ(Run("stopquery 2"), "");
	EXPECT_EQ(gQueryCookie[2], nullptr);
	EXPECT_NE(gQueryCookie[1], nullptr);
	EXPECT_NE(gQueryCookie[3], nullptr);
	EXPECT_EQ(Volume()->OpenQueryCount(), 3u);
}

TEST_F(QueryCommandTest, FailedCloseStopsTheCommandAtThatSlot)
{
	for (int slot = 0; slot < 3; slot++)
		Run("startquery name==s" + std::to_string(slot));
	Volume()->failCloseQuery = B_IO_ERROR;
	EXPECT_EQ(Run("stopquery"), status_line("could not close query: ", B_IO_ERROR));
	// The failure at slot 0 ends the command and keeps that slot's cookie and string, so the query
	// can be stopped later.
	for (int slot = 0; slot < 3; slot++) {
		SCOPED_TRACE(slot);
		EXPECT_NE(gQueryCookie[slot], nullptr);
		EXPECT_NE(gQueryString[slot], nullptr);
	}
	// Only the first close was tried.
	EXPECT_FALSE(Volume()->queries[1]->closed);
	EXPECT_FALSE(Volume()->queries[1]->freed);

	Volume()->failCloseQuery = B_OK;
	EXPECT_EQ(Run("stopquery 1"), "");
	EXPECT_TRUE(Volume()->queries[1]->closed);
	EXPECT_EQ(gQueryCookie[1], nullptr);
}

}  // namespace
