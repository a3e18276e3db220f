// Queries run over the indices of a small volume, each compared with a scan
// of every node; live-query notifications as entries start and stop
// matching.
#include "tests/unit/index/IndexFixture.h"

#include "core/Vnode.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

namespace kel_test {
namespace {

// SetUp builds a small volume whose files differ in name, size, time and attributes. Most tests
// then ask the same question twice, through the indices with Run and node by node with Scan, so
// few results need to be written out.
class QueryExecTest : public IndexFixture {
protected:
	void SetUp() override
	{
		IndexFixture::SetUp();
		if (HasFatalFailure())
			return;
		CreateIndex("color", KEL_STRING_TYPE);
		CreateIndex("count", KEL_INT32_TYPE);

		// The rows include values at and around the limits the queries use: sizes 1500 and 1501, a
		// name with a real asterisk, "reddish" beside "red", a shared time and a negative count.
		// In the last two columns null and 0 mean that the attribute is not written at all.
		struct {
			const char* name;
			off_t size;
			int64_t seconds;
			const char* color;
			int32_t count;
		} files[] = {
			{"a.txt", 10, 1000, "red", 3},
			{"b.txt", 2000, 2000, "blue", 7},
			{"c.doc", 500, 2000, "red", 5},
			{"notes", 0, 3000, nullptr, 0},
			{"a*bc", 1500, 4000, "green", 9},
			{"a*bd", 1501, 4000, nullptr, 12},
			{"ab", 700, 5000, "blue", 1},
			{"zeta.txt", 1000, 6000, "reddish", -4},
		};
		for (const auto& file : files) {
			off_t id = CreateFile(file.name);
			ASSERT_GE(id, 0);
			fIds[file.name] = id;
			if (file.size != 0)
				Resize(id, file.size);
			// The time is set for each file, so the queries on last_modified do not depend on when
			// the test runs.
			Touch(id, file.seconds);
			if (file.color != nullptr)
				WriteAttribute(id, "color", KEL_STRING_TYPE, file.color, strlen(file.color));
			if (file.count != 0)
				WriteAttribute(id, "count", KEL_INT32_TYPE, &file.count, sizeof(file.count));
			// An attribute no index covers.
			WriteAttribute(id, "plain", KEL_STRING_TYPE, file.name, strlen(file.name));
		}
	}

	void ExpectQueryMatchesScan(const char* query, uint32_t flags = 0)
	{
		SCOPED_TRACE(query);
		std::vector<off_t> run = Run(query, flags);
		std::multiset<off_t> scan = Scan(query);
		// Repeated ids are legal for an or, so only the distinct ids are compared. For other
		// queries the multisets must agree, and an id delivered twice fails.
		if (strstr(query, "||") != nullptr) {
			// A node that satisfies several sides of an or comes once per side.
			std::set<off_t> distinct(run.begin(), run.end());
			EXPECT_EQ(std::set<off_t>(scan.begin(), scan.end()), distinct);
		} else
			EXPECT_EQ(scan, std::multiset<off_t>(run.begin(), run.end()));
	}

	// Ids by the names given in SetUp. A rename does not change the id, so the old name still
	// works as the key; a name that is not in the map would be inserted with id 0.
	std::map<std::string, off_t> fIds;
};

// No results are listed because each query is checked against Scan, so a new one can be added as a
// single line. The list is run on the fresh files and again after a series of changes.
const char* const kQueries[] = {
	"name == a.txt",
	"name == nothing",
	"name == nothing || name == b.txt",
	"name == *.txt",
	"name == a*",
	"name == \"a\\*b*\"",
	"name == ?.txt",
	"name == [ab]*",
	"name != a.txt",
	"name > b",
	"name < b",
	"name == \"\"",
	"size > 1000",
	"size >= 1000",
	"size < 500",
	"size <= 500",
	"size == 0",
	"size == 1500",
	"size != 10",
	"size > 1000 && name == a*",
	"size > 100 && name == *.txt",
	"(name == *.txt || name == *.doc) && size < 1000",
	"last_modified > 1500",
	"last_modified >= 2000",
	"last_modified == 2000",
	"last_modified < 4000",
	"last_modified <= 4000 && size > 0",
	"color == red",
	"color == red*",
	"color >= green",
	"color != red",
	"count > 5",
	"count <= 5 || color == blue",
	"count == 12 || count == 3",
	"color == red || size > 1000",
};

TEST_F(QueryExecTest, EveryQueryDeliversWhatAScanOfTheNodesFinds)
{
	for (const char* query : kQueries)
		ExpectQueryMatchesScan(query);
}

TEST_F(QueryExecTest, QueriesFollowRenamesResizesAndRemovals)
{
	// The two renames cross over: one file leaves the *.txt group for *.doc and the other goes the
	// opposite way.
	Rename("a.txt", "renamed.doc");
	Rename("c.doc", "c.txt");
	// The sizes cross the limits of the queries, 0 to 4000 and 2000 to 1, and the time set next
	// lands on the 1500 used by "last_modified > 1500".
	Resize(fIds["notes"], 4000);
	Resize(fIds["b.txt"], 1);
	Touch(fIds["ab"], 1500);
	Remove("zeta.txt");
	Remove("a*bc");
	for (const char* query : kQueries)
		ExpectQueryMatchesScan(query);
}

TEST_F(QueryExecTest, AnEscapedWildcardDoesNotMoveTheStartOfTheWalk)
{
	EXPECT_EQ(1, query_pattern_prefix("a\\*b*"));
	EXPECT_EQ(3, query_pattern_prefix("abc*"));
	EXPECT_EQ(0, query_pattern_prefix("*.txt"));
	EXPECT_EQ(4, query_pattern_prefix("abcd"));

	std::vector<off_t> found = Run("name == \"a\\*b*\"");
	// The ids are sorted on both sides, so the order of delivery does not matter here.
	std::sort(found.begin(), found.end());
	std::vector<off_t> expected{fIds["a*bc"], fIds["a*bd"]};
	std::sort(expected.begin(), expected.end());
	EXPECT_EQ(expected, found);
}

TEST_F(QueryExecTest, AnAttributeWithoutIndexNeedsTheNonIndexedFlag)
{
	status_t status;
	// Without the flag the query still opens and reads with B_OK; it just delivers nothing.
	EXPECT_TRUE(Run("plain == a.txt", 0, &status).empty());
	EXPECT_STATUS(B_OK, status);
	std::vector<off_t> found = Run("plain == a.txt", QUERY_NON_INDEXED);
	EXPECT_EQ(std::vector<off_t>{fIds["a.txt"]}, found);
	ExpectQueryMatchesScan("plain == *.txt", QUERY_NON_INDEXED);
	ExpectQueryMatchesScan("plain != a.txt", QUERY_NON_INDEXED);
}

TEST_F(QueryExecTest, ANodeMatchingBothSidesOfAnOrIsDeliveredTwice)
{
	std::vector<off_t> found = Run("color == red || count == 3");
	// a.txt is red and has count 3, so both sides deliver it. c.doc is red with count 5 and comes
	// once.
	EXPECT_EQ(2, std::count(found.begin(), found.end(), fIds["a.txt"]));
	EXPECT_EQ(1, std::count(found.begin(), found.end(), fIds["c.doc"]));
}

TEST_F(QueryExecTest, DirentsCarryTheNodeAndItsNameCutToTheBuffer)
{
	void* cookie = nullptr;
	testing::internal::CaptureStdout();
	ASSERT_STATUS(B_OK, fs_entry.open_query(fVolume, "name == zeta.txt", 0, -1, 0, &cookie));
	alignas(8) char buffer[sizeof(kernel::dirent) + 64];
	kernel::dirent* dirent = reinterpret_cast<kernel::dirent*>(buffer);
	long num = 0;
	// Room for "zet" and the terminator only.
	size_t small = offsetof(kernel::dirent, d_name) + 4;
	// Four bytes for the name leave room for three characters and the terminator, and a name that
	// does not fit is cut without an error.
	EXPECT_STATUS(B_OK, fs_entry.read_query(fVolume, cookie, &num, dirent, small));
	testing::internal::GetCapturedStdout();
	ASSERT_EQ(1, num);
	EXPECT_STREQ("zet", dirent->d_name);
	EXPECT_EQ(fIds["zeta.txt"], dirent->d_ino);
	EXPECT_EQ(fVolume->ToVnode(fVolume->Root()), dirent->d_pino);
	EXPECT_EQ(fVolume->ID(), dirent->d_dev);
	// The record length follows the shortened name, 3 + 28 = 31, not the 8 characters of the full
	// one.
	EXPECT_EQ(3 + 28, dirent->d_reclen);
	// Reading past the end can be repeated: each call returns B_OK and sets the count to 0,
	// replacing the -1 put there before.
	for (int i = 0; i < 3; i++) {
		num = -1;
		EXPECT_STATUS(B_OK, fs_entry.read_query(fVolume, cookie, &num, dirent, sizeof(buffer)));
		EXPECT_EQ(0, num);
	}
	EXPECT_STATUS(B_OK, fs_entry.free_querycookie(fVolume, nullptr, cookie));
}

// #pragma mark - live queries

class LiveQueryTest : public QueryExecTest {
protected:
	// The default port 5 and token 7 are also written into the text built by Line, so they must be
	// changed together.
	void* OpenLive(const char* query, int32_t port = 5, int32_t token = 7)
	{
		void* cookie = nullptr;
		testing::internal::CaptureStdout();
		status_t status = fs_entry.open_query(fVolume, query, QUERY_LIVE, port, token, &cookie);
		testing::internal::GetCapturedStdout();
		EXPECT_STATUS(B_OK, status);
		return cookie;
	}

	// Until it is freed, a live query keeps reporting changes, so a test that opens a second one
	// frees the first to keep its messages out.
	void Free(void* cookie)
	{
		EXPECT_STATUS(B_OK, fs_entry.free_querycookie(fVolume, nullptr, cookie));
	}

	static std::string Line(const char* op, const char* name)
	{
		return std::string("send_notification... op = ") + op + ", name = " + name
			+ ", port = 5, token = 7";
	}
};

TEST_F(LiveQueryTest, RenamesAreReportedAsEntriesStartAndStopMatching)
{
	void* cookie = OpenLive("name == *.txt");
	struct {
		const char* from;
		const char* to;
		std::vector<std::string> lines;
	} steps[] = {
		{"c.doc", "c.txt", {Line("B_ENTRY_CREATED", "c.txt")}},
		{"c.txt", "d.txt", {Line("B_ENTRY_REMOVED", "c.txt"), Line("B_ENTRY_CREATED", "d.txt")}},
		{"d.txt", "d.doc", {Line("B_ENTRY_REMOVED", "d.doc")}},
		{"d.doc", "e.doc", {}},
	};
	for (const auto& step : steps) {
		SCOPED_TRACE(step.to);
		// The steps form a chain, each starting from the name the previous one left. The order of
		// messages counts: when both names match, the removal under the old name comes before the
		// creation under the new one. When only the old name matched, the removal carries the new
		// name.
		EXPECT_EQ(step.lines, Notifications([&] { Rename(step.from, step.to); }));
	}
	Free(cookie);
	// A freed query has left the volume.
	EXPECT_TRUE(Notifications([&] { Rename("e.doc", "e.txt"); }).empty());
}

TEST_F(LiveQueryTest, CreationRemovalAndSizeChangesAreReported)
{
	void* names = OpenLive("name == new*");
	EXPECT_EQ(std::vector<std::string>{Line("B_ENTRY_CREATED", "new.txt")},
		Notifications([&] { CreateFile("new.txt"); }));
	// A removal is one message, under the name the node had.
	EXPECT_EQ(std::vector<std::string>{Line("B_ENTRY_REMOVED", "new.txt")},
		Notifications([&] { Remove("new.txt"); }));
	Free(names);

	void* sizes = OpenLive("size > 1000 && name == a*");
	off_t id = fIds["a.txt"];
	// The size goes from 10 to 5000 and the name already matches, so the node enters the result. A
	// size change has no name to report, and the field stays empty.
	EXPECT_EQ(std::vector<std::string>{Line("B_ENTRY_CREATED", "")},
		Notifications([&] { Resize(id, 5000); }));
	// From 5000 to 6000 the node matches before and after, so nothing is sent.
	EXPECT_TRUE(Notifications([&] { Resize(id, 6000); }).empty());
	// A change of a value the query does not mention sends nothing.
	EXPECT_TRUE(Notifications([&] { Touch(id, 9000); }).empty());
	EXPECT_EQ(std::vector<std::string>{Line("B_ENTRY_REMOVED", "")},
		Notifications([&] { Resize(id, 1); }));
	// The other side of the and decides as well.
	EXPECT_TRUE(Notifications([&] { Resize(fIds["zeta.txt"], 9999); }).empty());
	Free(sizes);
}

TEST_F(LiveQueryTest, AttributeWritesAreReportedWithOrWithoutAnIndex)
{
	void* colors = OpenLive("color == red");
	off_t id = fIds["b.txt"];
	// For an attribute the name field carries the new value: "red" when the match begins and,
	// further down, "blue" when it ends.
	EXPECT_EQ(std::vector<std::string>{Line("B_ENTRY_CREATED", "red")},
		Notifications([&] { WriteAttribute(id, "color", KEL_STRING_TYPE, "red", 3); }));
	// The value it already has: no index change and no message.
	EXPECT_TRUE(Notifications([&] {
		WriteAttribute(id, "color", KEL_STRING_TYPE, "red", 3);
	}).empty());
	EXPECT_EQ(std::vector<std::string>{Line("B_ENTRY_REMOVED", "blue")},
		Notifications([&] { WriteAttribute(id, "color", KEL_STRING_TYPE, "blue", 4); }));
	// Removing the attribute of a matching node ends its match as well.
	WriteAttribute(id, "color", KEL_STRING_TYPE, "red", 3);
	// The removal runs inside the capture with its own transaction, so all that it prints is
	// collected.
	std::vector<std::string> removal = Notifications([&] {
		Vnode vnode(fVolume, id);
		Inode* inode;
		ASSERT_STATUS(B_OK, vnode.Get(&inode));
		Transaction transaction(fVolume, inode->BlockRun());
		ASSERT_TRUE(transaction.IsStarted());
		ASSERT_STATUS(B_OK, inode->RemoveAttribute(&transaction, "color"));
		EXPECT_STATUS(B_OK, transaction.Done());
	});
	ASSERT_EQ(1u, removal.size());
	// Only the start of the line is compared, which leaves the name field of this message open.
	EXPECT_EQ(0u, removal[0].find("send_notification... op = B_ENTRY_REMOVED,"));
	Free(colors);

	// "plain" has no index and the query is opened with QUERY_LIVE alone, yet its changes are
	// reported.
	void* plain = OpenLive("plain == hello");
	EXPECT_EQ(std::vector<std::string>{Line("B_ENTRY_CREATED", "hello")},
		Notifications([&] { WriteAttribute(id, "plain", KEL_STRING_TYPE, "hello", 5); }));
	Free(plain);
}

TEST_F(LiveQueryTest, UpdatesAreMatchedByTheirLengthNotByATerminator)
{
	void* cookie = OpenLive("name == *.txt");
	Vnode vnode(fVolume, fIds["notes"]);
	Inode* inode;
	ASSERT_STATUS(B_OK, vnode.Get(&inode));
	// Keys as writers pass them: the bytes behind the length are not part of
	// the value (and no terminator follows).
	const char newKey[] = {'x', '.', 't', 'x', 't', 'Z', 'Z'};
	const char oldKey[] = {'x', '.', 't', 'x', 't', 'Y'};
	// With length 5 the new key is "x.txt". If the two bytes behind it were read as well, it would
	// be "x.txtZZ" and not match.
	std::vector<std::string> lines = Notifications([&] {
		fVolume->UpdateLiveQueries(inode, "name", KEL_STRING_TYPE, nullptr, 0,
			reinterpret_cast<const uint8_t*>(newKey), 5);
	});
	EXPECT_EQ(std::vector<std::string>{Line("B_ENTRY_CREATED", "x.txt")}, lines);
	// The old key has all 6 bytes, "x.txtY", and does not match, so the node only enters the
	// result. Cut to 5 bytes it would match too, and a removal would be sent first.
	lines = Notifications([&] {
		fVolume->UpdateLiveQueries(inode, "name", KEL_STRING_TYPE,
			reinterpret_cast<const uint8_t*>(oldKey), 6,
			reinterpret_cast<const uint8_t*>(newKey), 5);
	});
	EXPECT_EQ(std::vector<std::string>{Line("B_ENTRY_CREATED", "x.txt")}, lines);
	Free(cookie);
}

TEST_F(LiveQueryTest, AQueryWithoutPortSendsNothing)
{
	void* cookie = OpenLive("name == *.txt", -1, 0);
	// The rename makes the file match, so a query with a port would have reported it.
	EXPECT_TRUE(Notifications([&] { Rename("c.doc", "c.txt"); }).empty());
	Free(cookie);
}

TEST_F(LiveQueryTest, ReadingWhileUpdatesArriveSharesNoValues)
{
	// An attribute may be written with another type than its index has; an
	// equation then converts its value for each comparison.  A reader and a
	// live update working on the same equation would convert it under each
	// other's feet.
	CreateIndex("rank", KEL_INT32_TYPE);
	// The ranks run from 0 to 39, so all 40 files satisfy the query and the reader has that many
	// steps during which updates can arrive.
	for (int32_t i = 0; i < 40; i++) {
		std::string name = "file" + std::to_string(i);
		off_t id = CreateFile(name.c_str());
		WriteAttribute(id, "rank", KEL_INT32_TYPE, &i, sizeof(i));
	}
	// Updates that never change the outcome: nothing is printed, yet each
	// one evaluates the expression.
	void* cookie = OpenLive("rank >= 0");
	Vnode vnode(fVolume, fIds["b.txt"]);
	Inode* inode;
	ASSERT_STATUS(B_OK, vnode.Get(&inode));

	std::atomic<bool> done{false};
	// This thread sends negative ranks for a node without an old value, so neither side of the
	// change matches. Switching between an int32 key and the text "-1" makes the equation deal
	// with two types in turn.
	std::thread updater([&] {
		int32_t value = -1;
		while (!done.load()) {
			uint8_t key[4];
			kel_store<int32_t>(key, value--);
			fVolume->UpdateLiveQueries(inode, "rank", KEL_INT32_TYPE, nullptr, 0, key, 4);
			fVolume->UpdateLiveQueries(inode, "rank", KEL_STRING_TYPE, nullptr, 0,
				reinterpret_cast<const uint8_t*>("-1"), 2);
		}
	});

	alignas(8) char buffer[sizeof(kernel::dirent) + B_FILE_NAME_LENGTH];
	kernel::dirent* dirent = reinterpret_cast<kernel::dirent*>(buffer);
	int found = 0;
	for (;;) {
		long num = 0;
		status_t status = fs_entry.read_query(fVolume, cookie, &num, dirent, sizeof(buffer));
		EXPECT_STATUS(B_OK, status);
		// An error leaves the loop like the end of the results does. An ASSERT here would return
		// past the join, and destroying a thread that is still joinable ends the program.
		if (status != B_OK || num == 0)
			break;
		found++;
		// Slow the reader down a little, so that updates arrive in between.
		for (int i = 0; i < 20; i++) {
			// These updates name an attribute that the query does not mention, so they cannot
			// change what is found.
			uint8_t key[4];
			kel_store<int32_t>(key, i);
			fVolume->UpdateLiveQueries(inode, "unrelated", KEL_INT32_TYPE, nullptr, 0, key, 4);
		}
	}
	done = true;
	// The updater has to be finished before the query is freed and before the Vnode that holds its
	// inode goes out of scope.
	updater.join();
	EXPECT_EQ(40, found);
	EXPECT_TRUE(Notifications([&] { Free(cookie); }).empty());
}

}  // namespace
}  // namespace kel_test
