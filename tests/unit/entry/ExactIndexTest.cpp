// The indices and queries stay exact through what users do to files: removed
// files that are still open, values that do not fit an index, indices made
// after the values, links written by other writers, uncached access.
#include "tests/unit/entry/EntryFixture.h"
#include "tests/unit/entry/IndexProbe.h"

#include "core/Index.h"
#include "core/Journal.h"
#include "core/QueryRun.h"
#include "core/Volume.h"
#include "core/kernel_interface.h"
#include "core/kernel_interface_entry.h"
#include "kernel/syscalls.h"

#include <cstddef>
#include <cstring>
#include <atomic>
#include <functional>
#include <thread>

namespace kel_test {
namespace {

// Helpers for tests that compare index contents with query answers. Their checks are not fatal, so
// a test goes on after a failed open or write.
class ExactIndexTest : public EntryFixture {
protected:
	// The caller owns the descriptor and closes it; tests keep it open on purpose to hold on to
	// removed files.
	int Open(const std::string& name, int omode = OPEN_CREATE | OPEN_READ_WRITE)
	{
		int fd = sys_open(true, -1, P(name).c_str(), omode, 0644, false);
		EXPECT_GE(fd, 0) << name;
		return fd;
	}

	// Writes at the descriptor's current position, so a second call continues after the first.
	void Write(int fd, size_t length, uint32_t seed = 1)
	{
		std::vector<uint8_t> data = Pattern(length, seed);
		EXPECT_EQ(ssize_t(length), sys_write(true, fd, data.data(), length));
	}

	void WriteAttr(int fd, const char* name, uint32_t type, const void* value, size_t length)
	{
		EXPECT_EQ(ssize_t(length), sys_write_attr(true, fd, name, int(type), value, length, 0));
	}

	status_t CreateIndex(const char* name, uint32_t type)
	{
		// The identity lasts until the return, so only the index creation runs as 0, 0.
		AsCaller root(0, 0);
		return fs_entry.create_index(fVolume, name, int(type), 0);
	}

	// Keys of an index as the ids they name.
	std::multiset<off_t> IdsIn(const char* index)
	{
		// A multiset keeps an id that is present twice, so comparing it with the expected ids also
		// catches duplicate entries.
		std::multiset<off_t> ids;
		for (const auto& entry : index_contents(fVolume, index))
			ids.insert(entry.second);
		return ids;
	}
};

// Each case removes a file that is still open, changes it through the descriptor and closes it. No
// index may name the node at any of these points.
TEST_F(ExactIndexTest, ARemovedNodeTouchesNoIndex)
{
	ASSERT_STATUS(B_OK, CreateIndex("prio", KEL_INT32_TYPE));
	const int32_t five = 5;
	struct Case {
		const char* name;
		// What happens to the open file `fd` after its entry is gone.
		std::function<void(int fd)> afterRemoval;
	} cases[] = {
		{"close", [](int) {}},
		{"write", [&](int fd) { Write(fd, 300, 2); }},
		{"ftruncate", [&](int fd) {
			kernel::stat st{};
			st.st_size = 50;
			EXPECT_STATUS(B_OK, sys_wstat(true, fd, nullptr, &st, WSTAT_SIZE, false));
		}},
		{"futimens", [&](int fd) {
			kernel::stat st{};
			st.st_mtime = 1234567;
			EXPECT_STATUS(B_OK, sys_wstat(true, fd, nullptr, &st, WSTAT_MTIME, false));
		}},
		{"attribute", [&](int fd) {
			const int32_t six = 6;
			WriteAttr(fd, "prio", KEL_INT32_TYPE, &six, sizeof(six));
		}},
	};
	// An entry can go by unlink or by a rename that replaces it, so the cases run once for each.
	for (bool byRename : {false, true}) {
		for (const Case& c : cases) {
			SCOPED_TRACE(std::string(c.name) + (byRename ? " after a rename over it" : ""));
			int fd = Open("victim");
			Write(fd, 100);
			WriteAttr(fd, "prio", KEL_INT32_TYPE, &five, sizeof(five));
			// Taken before the removal, because afterwards the path names nothing, or the node
			// that was renamed over it.
			const vnode_id id = Ino("victim");
			if (byRename) {
				// The replacing file has 3 bytes and no "prio", so it can't match the size query
				// or add to the "prio" index.
				ASSERT_STATUS(B_OK, WriteFile("other", {1, 2, 3}));
				ASSERT_STATUS(B_OK, sys_rename(true, -1, P("other").c_str(), -1,
					P("victim").c_str()));
			} else {
				ASSERT_STATUS(B_OK, sys_unlink(true, -1, P("victim").c_str()));
			}
			EXPECT_FALSE(any_index_names(fVolume, id));
			c.afterRemoval(fd);
			// Checked again because a change to the open file is what could put a key back.
			EXPECT_FALSE(any_index_names(fVolume, id));
			EXPECT_STATUS(B_OK, sys_close(true, fd));
			EXPECT_FALSE(any_index_names(fVolume, id));
			// The victim had 100 bytes when its entry went, so a leftover size key would show
			// here.
			EXPECT_EQ(0u, run_query("size == 100").count(id));
			// Tidies up: most cases removed the victim already.
			ignore_status(sys_unlink(true, -1, P("victim").c_str()));
		}
	}
	// After mounting again the index is checked once more, for keys that the earlier checks of the
	// running volume could have missed.
	ASSERT_STATUS(B_OK, Remount());
	EXPECT_TRUE(IdsIn("prio").empty());
}

// A value fits when both its type and its length suit the index. The cases break one or the other:
// a 2-byte value of type int32, for instance, or an int64 value for an int32 index.
TEST_F(ExactIndexTest, ValuesThatDoNotFitAnIndexStayOutOfIt)
{
	const int16_t shortValue = 5;
	const int64_t longValue = 5;
	const int32_t value = 5;
	const double doubleValue = 5;
	const float floatValue = 5;
	// `type`, `data` and `length` describe the value that must stay out; `fitting` is written with
	// the index's own type.
	struct Case {
		uint32_t indexType;
		uint32_t type;
		const void* data;
		size_t length;
		const void* fitting;
		size_t fittingLength;
		const char* query;
	} cases[] = {
		{KEL_INT32_TYPE, KEL_INT32_TYPE, &shortValue, 2, &value, 4, " == 5"},
		{KEL_INT32_TYPE, KEL_INT64_TYPE, &longValue, 8, &value, 4, " == 5"},
		{KEL_INT64_TYPE, KEL_INT64_TYPE, &value, 4, &longValue, 8, " == 5"},
		{KEL_DOUBLE_TYPE, KEL_DOUBLE_TYPE, &floatValue, 4, &doubleValue, 8, " == 5"},
		{KEL_FLOAT_TYPE, KEL_FLOAT_TYPE, &doubleValue, 8, &floatValue, 4, " == 5"},
		{KEL_STRING_TYPE, KEL_INT32_TYPE, &value, 4, "abc", 3, " == abc"},
	};
	int round = 0;
	for (const Case& c : cases) {
		SCOPED_TRACE(round);
		// Each round gets its own index and files, such as "k0", "wrong0" and "right0", so earlier
		// rounds can't affect the result.
		const std::string suffix = std::to_string(round++);
		const std::string key = "k" + suffix;
		const std::string query = key + c.query;
		ASSERT_STATUS(B_OK, CreateIndex(key.c_str(), c.indexType));
		int wrong = Open("wrong" + suffix);
		int right = Open("right" + suffix);
		WriteAttr(wrong, key.c_str(), c.type, c.data, c.length);
		WriteAttr(right, key.c_str(), c.indexType, c.fitting, c.fittingLength);
		const vnode_id wrongId = Ino("wrong" + suffix);
		const vnode_id rightId = Ino("right" + suffix);

		// Equality with a single id shows at once that the fitting value is in, exactly once, and
		// the other is out.
		EXPECT_EQ(std::multiset<off_t>{rightId}, IdsIn(key.c_str()));
		EXPECT_EQ(std::multiset<off_t>{rightId}, run_query(query.c_str()));
		// The value is kept all the same.
		uint8_t back[16] = {};
		// The buffer is larger than any of the values, so the answer shows the stored length and
		// not the room given.
		EXPECT_EQ(ssize_t(c.length),
			sys_read_attr(true, wrong, key.c_str(), 0, back, sizeof(back), 0));
		EXPECT_EQ(0, memcmp(back, c.data, c.length));

		// A value that starts to fit goes in; one that stops fitting goes out.
		WriteAttr(wrong, key.c_str(), c.indexType, c.fitting, c.fittingLength);
		// Both files swap values under the same attribute name, so the old key must go from one
		// file and a new one must come for the other.
		WriteAttr(right, key.c_str(), c.type, c.data, c.length);
		EXPECT_EQ(std::multiset<off_t>{wrongId}, IdsIn(key.c_str()));
		EXPECT_EQ(std::multiset<off_t>{wrongId}, run_query(query.c_str()));
		EXPECT_STATUS(B_OK, sys_close(true, wrong));
		EXPECT_STATUS(B_OK, sys_close(true, right));
	}
}

// The key has to be made from the whole value after the write, not from the bytes passed to it.
TEST_F(ExactIndexTest, AWriteBehindTheStartMovesTheKey)
{
	ASSERT_STATUS(B_OK, CreateIndex("tag", KEL_STRING_TYPE));
	int fd = Open("f");
	WriteAttr(fd, "tag", KEL_STRING_TYPE, "abc", 3);
	// One byte at offset 1 turns "abc" into "aXc"; the answer is the 1 byte written, not the
	// length of the value.
	EXPECT_EQ(1, sys_write_attr(true, fd, "tag", int(KEL_STRING_TYPE), "X", 1, 1));
	const vnode_id id = Ino("f");
	EXPECT_EQ((IndexContents{{"aXc", id}}), index_contents(fVolume, "tag"));
	EXPECT_EQ(std::multiset<off_t>{id}, run_query("tag == aXc"));
	EXPECT_TRUE(run_query("tag == abc").empty());
	EXPECT_STATUS(B_OK, sys_close(true, fd));
}

// Five live queries watch one file, and each may report it once when it starts to match and once
// when it stops.
TEST_F(ExactIndexTest, LiveQueriesHearOfANodeOnceWhenItComesAndGoes)
{
	ASSERT_STATUS(B_OK, CreateIndex("prio", KEL_INT32_TYPE));
	LiveRecorder recorder;
	const char* queries[] = {"name == foo", "size >= 0", "name == foo && size >= 0",
		"prio == 5", "name == bar"};
	std::vector<void*> cookies;
	// The token is the query's position in the list, so token 3 stands for "prio == 5" in the
	// checks below.
	for (int32_t token = 0; token < int32_t(std::size(queries)); token++)
		cookies.push_back(recorder.Open(queries[token], token));

	int fd = Open("foo");
	const vnode_id id = Ino("foo");
	using M = LiveRecorder::Message;
	// The new file is empty, so tokens 0, 1 and 2 match at once. Token 3 waits for the attribute,
	// and token 4 never matches because the name differs.
	EXPECT_EQ((std::vector<M>{{0, B_ENTRY_CREATED, id, "foo"}, {1, B_ENTRY_CREATED, id, "foo"},
		{2, B_ENTRY_CREATED, id, "foo"}}), recorder.Sorted());

	// The size goes from 0 to 10 while "size >= 0" holds throughout, so this write must send
	// nothing.
	Write(fd, 10);
	const int32_t five = 5;
	WriteAttr(fd, "prio", KEL_INT32_TYPE, &five, sizeof(five));
	EXPECT_STATUS(B_OK, sys_close(true, fd));
	std::vector<M> messages = recorder.Take();
	// The attribute alone causes a message; a repeat from the queries that matched already would
	// make the count larger.
	ASSERT_EQ(1u, messages.size());
	EXPECT_EQ(3, messages[0].token);
	EXPECT_EQ(B_ENTRY_CREATED, messages[0].op);

	ASSERT_STATUS(B_OK, sys_unlink(true, -1, P("foo").c_str()));
	// The removal reaches the four queries that matched, token 3 included, and again not token 4.
	EXPECT_EQ((std::vector<M>{{0, B_ENTRY_REMOVED, id, "foo"}, {1, B_ENTRY_REMOVED, id, "foo"},
		{2, B_ENTRY_REMOVED, id, "foo"}, {3, B_ENTRY_REMOVED, id, "foo"}}), recorder.Sorted());
	for (void* cookie : cookies)
		recorder.Close(cookie);
}

// Only "indexed" has an index, so the second round shows that the messages do not depend on one.
TEST_F(ExactIndexTest, RemovingAnAttributeTellsLiveQueriesWithOrWithoutAnIndex)
{
	ASSERT_STATUS(B_OK, CreateIndex("indexed", KEL_STRING_TYPE));
	LiveRecorder recorder;
	for (const char* attribute : {"indexed", "plain"}) {
		SCOPED_TRACE(attribute);
		const std::string query = std::string(attribute) + " == red";
		void* cookie = recorder.Open(query.c_str(), 7);
		int fd = Open(std::string("f") + attribute);
		const vnode_id id = Ino(std::string("f") + attribute);
		// Drops anything sent while the file was made, so the next Take shows only what the
		// attribute write caused.
		recorder.Take();
		WriteAttr(fd, attribute, KEL_STRING_TYPE, "red", 3);
		// The last field is expected to be the attribute's value "red", not the name of the file.
		EXPECT_EQ((std::vector<LiveRecorder::Message>{{7, B_ENTRY_CREATED, id, "red"}}),
			recorder.Take());
		EXPECT_STATUS(B_OK, sys_remove_attr(true, fd, attribute));
		std::vector<LiveRecorder::Message> messages = recorder.Take();
		ASSERT_EQ(1u, messages.size());
		EXPECT_EQ(B_ENTRY_REMOVED, messages[0].op);
		EXPECT_EQ(id, messages[0].node);
		EXPECT_STATUS(B_OK, sys_close(true, fd));
		recorder.Close(cookie);
	}
}

// Tried as 0, 0, the identity that may create indices here, so the refusal concerns the indices
// themselves and not the caller's rights.
TEST_F(ExactIndexTest, TheBuiltInIndicesCannotBeRemoved)
{
	ASSERT_STATUS(B_OK, WriteFile("x", {1}));
	AsCaller root(0, 0);
	for (const char* name : {"name", "size", "last_modified"}) {
		SCOPED_TRACE(name);
		EXPECT_STATUS(B_NOT_ALLOWED, fs_entry.remove_index(fVolume, name));
	}
	// The refused calls must also leave the indices whole: the list is unchanged and the queries
	// on them still find the file.
	EXPECT_EQ((std::vector<std::string>{"last_modified", "name", "size"}), index_names(fVolume));
	EXPECT_EQ(std::multiset<off_t>{Ino("x")}, run_query("name == x"));
	EXPECT_EQ(std::multiset<off_t>{Ino("x")}, run_query("size == 1"));
}

// Adds files whose values exist before the index does, and an index whose fill never ran.
class IndexFillTest : public ExactIndexTest {
protected:
	// Files f0.. with prio = their number; every seventh one with a value of
	// the wrong size, which the index must not take.
	std::multiset<off_t> MakeFiles(int count)
	{
		std::multiset<off_t> fitting;
		for (int i = 0; i < count; i++) {
			const std::string name = "f" + std::to_string(i);
			int fd = Open(name);
			const int32_t value = i;
			// For i = 3, 10, 17 and so on only 2 bytes are written, which is too short for an
			// int32 key. With 20 files, 17 are left that fit.
			WriteAttr(fd, "prio", KEL_INT32_TYPE, &value, i % 7 == 3 ? 2 : sizeof(value));
			EXPECT_STATUS(B_OK, sys_close(true, fd));
			if (i % 7 != 3)
				fitting.insert(Ino(name));
		}
		return fitting;
	}

	// What a creation interrupted before its first fill transaction left.
	void CreateUnfilled(const char* name, uint32_t type)
	{
		// The index is made and flagged in one transaction and nothing is inserted, so the volume
		// holds an empty index marked as still filling.
		Transaction transaction(fVolume, fVolume->Indices());
		ASSERT_TRUE(transaction.IsStarted());
		Index index(fVolume);
		ASSERT_STATUS(B_OK, index.Create(&transaction, name, type));
		index.Node()->SetFlags(INODE_INDEX_FILLING);
		ASSERT_STATUS(B_OK, index.Node()->WriteBack(&transaction));
		EXPECT_STATUS(B_OK, transaction.Done());
	}
};

TEST_F(IndexFillTest, ANewIndexHoldsTheValuesThatExistAlready)
{
	// More nodes than one fill transaction visits; the root has a value too,
	// and a removed file that is still open has one that must stay out.
	std::multiset<off_t> expected = MakeFiles(150);
	int rootFd = sys_open(true, -1, "/myfs", OPEN_READ_ONLY, 0, false);
	ASSERT_GE(rootFd, 0);
	const int32_t seven = 7;
	WriteAttr(rootFd, "prio", KEL_INT32_TYPE, &seven, sizeof(seven));
	// An empty name gives the path "/myfs/", which is the root itself.
	expected.insert(Ino(""));
	int gone = Open("gone");
	WriteAttr(gone, "prio", KEL_INT32_TYPE, &seven, sizeof(seven));
	ASSERT_STATUS(B_OK, sys_unlink(true, -1, P("gone").c_str()));

	ASSERT_STATUS(B_OK, CreateIndex("prio", KEL_INT32_TYPE));
	EXPECT_EQ(expected, IdsIn("prio"));
	EXPECT_EQ(expected, run_query("prio >= 0"));
	// The value 7 was given to three nodes: f7, the root and the removed file. Only the first two
	// may appear.
	EXPECT_EQ((std::multiset<off_t>{Ino(""), Ino("f7")}), run_query("prio == 7"));
	// A finished index refuses to be created again, unlike one whose fill was interrupted.
	EXPECT_STATUS(B_FILE_EXISTS, CreateIndex("prio", KEL_INT32_TYPE));
	// Closed only now, so that the removed node still existed with its value while the index was
	// filled.
	EXPECT_STATUS(B_OK, sys_close(true, gone));
	EXPECT_STATUS(B_OK, sys_close(true, rootFd));
}

TEST_F(IndexFillTest, AnInterruptedFillIsNotTakenForAComplete)
{
	std::multiset<off_t> expected = MakeFiles(20);
	CreateUnfilled("prio", KEL_INT32_TYPE);
	// Mounting again makes the volume learn from disk that the index is incomplete.
	ASSERT_STATUS(B_OK, Remount());
	// The queries do not walk the incomplete index, and answer in full.
	EXPECT_EQ(std::multiset<off_t>{Ino("f5")}, run_query("prio == 5"));
	EXPECT_EQ(expected, run_query("prio >= 0"));
	// Changes since reach it all the same.
	int fd = Open("late");
	const int32_t five = 5;
	WriteAttr(fd, "prio", KEL_INT32_TYPE, &five, sizeof(five));
	EXPECT_STATUS(B_OK, sys_close(true, fd));
	expected.insert(Ino("late"));
	// Only the new file is in the index; the 17 older values stay missing until the fill is
	// finished.
	EXPECT_EQ((std::multiset<off_t>{Ino("late")}), IdsIn("prio"));
	// Creating it again (same type) finishes it; another type is refused.
	EXPECT_STATUS(B_FILE_EXISTS, CreateIndex("prio", KEL_STRING_TYPE));
	ASSERT_STATUS(B_OK, CreateIndex("prio", KEL_INT32_TYPE));
	// "late" was in the index before the fill ran and must still be there just once, which the
	// multiset comparison checks.
	EXPECT_EQ(expected, IdsIn("prio"));
	EXPECT_EQ((std::multiset<off_t>{Ino("f5"), Ino("late")}), run_query("prio == 5"));
	ASSERT_STATUS(B_OK, Remount());
	EXPECT_EQ(expected, IdsIn("prio"));
	// The same type was accepted while the index was incomplete. The refusal after a remount shows
	// that the finished state was stored.
	EXPECT_STATUS(B_FILE_EXISTS, CreateIndex("prio", KEL_INT32_TYPE));
}

TEST_F(IndexFillTest, AFillBesideRenamesAndWritesEndsExact)
{
	// The returned ids are not used, because the expected contents are worked out from the files
	// once the threads are done.
	MakeFiles(200);
	// Renames move nodes across the fill's walk of the names, writes change
	// values before and behind it.
	std::atomic<bool> stop{false};
	std::thread writer([&] {
		for (int i = 0; i < 400 && !stop.load(); i++) {
			// Counts down from f199 at i = 0 to f0 at i = 398, so the names that sort late are
			// renamed first.
			const std::string name = "f" + std::to_string(199 - i / 2);
			if (i % 2 == 0) {
				// From ahead of the walk to behind it.
				// Races the other threads, which may have taken the name already.
				ignore_status(sys_rename(true, -1, P(name).c_str(), -1, P("a" + name).c_str()));
				continue;
			}
			int fd = sys_open(true, -1, P(name).c_str(), OPEN_READ_WRITE, 0, false);
			if (fd >= 0) {
				const int32_t value = 1000 + i;
				sys_write_attr(true, fd, "prio", int(KEL_INT32_TYPE), &value, sizeof(value), 0);
				EXPECT_EQ(B_OK, sys_close(true, fd));
			}
		}
	});
	status_t status = CreateIndex("prio", KEL_INT32_TYPE);
	stop = true;
	// Joined before anything can leave the test: a fatal assertion returns at once, and destroying
	// a thread that was not joined ends the program. The comparison below also needs the files to
	// hold still.
	writer.join();
	// A fill that kept meeting renames ends incomplete; creating the index
	// again finishes it.
	if (status == B_BUSY)
		status = CreateIndex("prio", KEL_INT32_TYPE);
	ASSERT_STATUS(B_OK, status);

	IndexContents expected;
	for (const auto& entry : List("")) {
		if (entry.first == "." || entry.first == "..")
			continue;
		// Read-only without the create flag, so a name that has gone fails here and is not made
		// anew.
		int fd = Open(entry.first, OPEN_READ_ONLY);
		int32_t value;
		uint8_t buffer[8];
		// Only values of exactly 4 bytes count, which leaves out the 2-byte ones from MakeFiles.
		// The 8-byte buffer would let a longer value show its length.
		if (sys_read_attr(true, fd, "prio", 0, buffer, sizeof(buffer), 0) == 4) {
			memcpy(&value, buffer, sizeof(value));
			// The key is the raw bytes of the number; the explicit length of 4 keeps its zero
			// bytes.
			expected.insert({std::string(reinterpret_cast<char*>(&value), 4), entry.second});
		}
		EXPECT_STATUS(B_OK, sys_close(true, fd));
	}
	EXPECT_EQ(expected, index_contents(fVolume, "prio"));
}

TEST_F(ExactIndexTest, ShortLinksOfAnotherWriterHaveNoStream)
{
	// Another writer may keep up to 143 bytes of text in the inode, over the
	// stream's size field.
	for (size_t length : {size_t(137), size_t(143)}) {
		SCOPED_TRACE(length);
		ASSERT_STATUS(B_OK, sys_symlink(true, "short", -1, P("l").c_str()));
		const vnode_id id = Ino("l");
		// The block is edited only while the volume is unmounted, so no cached copy can hide the
		// change or overwrite it.
		ASSERT_STATUS(B_OK, Unmount());
		std::vector<uint8_t> block = ReadBlock(id);
		const std::string text(length, 'x');
		// Copies the terminator too, so 143 bytes of text fill 144 bytes.
		memcpy(block.data() + offsetof(kel_inode, short_symlink), text.c_str(), length + 1);
		WriteBlock(id, block);
		ASSERT_STATUS(B_OK, Mount());

		char buffer[300];
		EXPECT_EQ(ssize_t(length), sys_readlink(true, -1, P("l").c_str(), buffer, sizeof(buffer)));
		EXPECT_EQ(0, memcmp(buffer, text.data(), length));
		// If the text were read as a stream, the bytes "x" would make a size other than 0.
		EXPECT_EQ(0, Stat("l").st_size);
		EXPECT_STATUS(B_OK, sys_unlink(true, -1, P("l").c_str()));
		// Removing the link must not take its text for block runs to free. A volume turned
		// read-only or a debugger stop would show that it had.
		EXPECT_FALSE(fVolume->IsReadOnly());
		EXPECT_EQ(0, debugger_stops().load());
		ASSERT_STATUS(B_OK, Remount());
	}
}

// An empty write beyond the end must not extend the file, neither in its stat nor in the size
// index.
TEST_F(ExactIndexTest, AWriteOfNothingChangesNothing)
{
	ASSERT_STATUS(B_OK, WriteFile("f", Pattern(10, 1)));
	int fd = Open("f", OPEN_READ_WRITE);
	// Position 500 lies well past the 10 bytes of the file, so an extension to the write position
	// would be plain to see.
	ASSERT_EQ(500, sys_lseek(true, fd, 500, 0));
	EXPECT_EQ(0, sys_write(true, fd, "", 0));
	EXPECT_STATUS(B_OK, sys_close(true, fd));
	EXPECT_EQ(10, Stat("f").st_size);
	// The key is the size 10 as 8 bytes, lowest first; the explicit length keeps the zeros that
	// would end a C string.
	EXPECT_EQ((IndexContents{{std::string("\x0a\0\0\0\0\0\0\0", 8), Ino("f")}}),
		index_contents(fVolume, "size"));
}

TEST_F(ExactIndexTest, UncachedAccessSeesAndKeepsWhatTheCacheHolds)
{
	// 5000 is no multiple of 1024 or of a larger power of two, so the file ends inside a block and
	// the partial block is tested too.
	const std::vector<uint8_t> before = Pattern(5000, 1);
	const std::vector<uint8_t> after = Pattern(5000, 2);
	ASSERT_STATUS(B_OK, WriteFile("u", before));
	int fd = Open("u", OPEN_READ_WRITE);
	ASSERT_STATUS(B_OK, sys_ioctl(true, fd, IOCTL_UNCACHED_ACCESS, nullptr, 0));

	std::vector<uint8_t> got(before.size());
	// The file was written through another descriptor without uncached access, so this read must
	// also see data that may so far be only in the cache.
	EXPECT_EQ(ssize_t(got.size()), sys_read(true, fd, got.data(), got.size()));
	EXPECT_EQ(before, got);
	// The read moved the position to 5000; without the seek the write would extend the file
	// instead of replacing its contents.
	ASSERT_EQ(0, sys_lseek(true, fd, 0, 0));
	EXPECT_EQ(ssize_t(after.size()), sys_write(true, fd, after.data(), after.size()));
	EXPECT_STATUS(B_OK, sys_close(true, fd));

	// ReadFile opens its own descriptor without the ioctl, so stale cached blocks would show here;
	// the read after the remount checks what reached the disk.
	EXPECT_EQ(after, ReadFile("u"));
	ASSERT_STATUS(B_OK, Remount());
	EXPECT_EQ(after, ReadFile("u"));
}

}  // namespace
}  // namespace kel_test
