// The index-directory, index and query entry points through the operations
// table: listing, creation and removal rules, descriptions, and the
// refusals of malformed or over-long names and query texts.
#include "tests/unit/index/IndexFixture.h"

#include "core/Caller.h"

#include <cstring>
#include <string>
#include <vector>

namespace kel_test {
namespace {

// The helpers drive the operations table directly and keep what the calls print out of the test
// log. gtest allows only one stdout capture at a time, so CreateIndexAs and OpenQuery must not be
// called while another capture is open.
class IndexEntryPointTest : public IndexFixture {
protected:
	void TearDown() override
	{
		// TearDown also runs after a failed ASSERT, so a test that stops while posing as user 1000
		// does not hand those ids on to the next test.
		kel_set_caller_for_testing(-1, -1);
		IndexFixture::TearDown();
	}

	// The names the index directory lists, with their ids.
	std::vector<std::pair<std::string, off_t>> ListIndices()
	{
		std::vector<std::pair<std::string, off_t>> names;
		void* cookie = nullptr;
		EXPECT_STATUS(B_OK, fs_entry.open_indexdir(fVolume, &cookie));
		if (cookie == nullptr)
			return names;
		alignas(8) char buffer[sizeof(kernel::dirent) + B_FILE_NAME_LENGTH];
		kernel::dirent* dirent = reinterpret_cast<kernel::dirent*>(buffer);
		// The list is emptied at the start of each round, so the one returned comes from the
		// second pass. A rewind that left the cookie at its end would give an empty list and fail
		// the caller's comparison.
		for (int rounds = 0; rounds < 2; rounds++) {
			names.clear();
			for (;;) {
				// With -1 as the start value, a call that never sets the count ends the loop
				// instead of repeating the last entry.
				long num = -1;
				EXPECT_STATUS(B_OK,
					fs_entry.read_indexdir(fVolume, cookie, &num, dirent, sizeof(buffer)));
				if (num != 1)
					break;
				// The record length counts the name without its terminator: "size" gives 4 + 28 =
				// 32.
				EXPECT_EQ(strlen(dirent->d_name) + 28, dirent->d_reclen);
				names.push_back({dirent->d_name, dirent->d_ino});
			}
			// A rewound listing gives the same names again.
			EXPECT_STATUS(B_OK, fs_entry.rewind_indexdir(fVolume, cookie));
		}
		EXPECT_STATUS(B_OK, fs_entry.close_indexdir(fVolume, cookie));
		EXPECT_STATUS(B_OK, fs_entry.free_indexdircookie(fVolume, nullptr, cookie));
		return names;
	}

	status_t CreateIndexAs(const char* name, uint32_t type, std::string* printed = nullptr)
	{
		testing::internal::CaptureStdout();
		status_t status = fs_entry.create_index(fVolume, name, int(type), 0);
		std::string output = testing::internal::GetCapturedStdout();
		if (printed != nullptr)
			*printed = output;
		return status;
	}

	status_t OpenQuery(const char* text, std::string* printed = nullptr)
	{
		void* cookie = nullptr;
		testing::internal::CaptureStdout();
		status_t status = fs_entry.open_query(fVolume, text, 0, -1, 0, &cookie);
		std::string output = testing::internal::GetCapturedStdout();
		if (printed != nullptr)
			*printed = output;
		// An accepted query is freed at once, so it cannot outlive the helper; a refused one must
		// leave the caller's cookie null.
		if (status == B_OK)
			EXPECT_STATUS(B_OK, fs_entry.free_querycookie(fVolume, nullptr, cookie));
		else
			EXPECT_EQ(nullptr, cookie);
		return status;
	}
};

TEST_F(IndexEntryPointTest, TheIndexDirectoryListsIndicesInNameOrder)
{
	std::vector<std::pair<std::string, off_t>> expected{
		{"last_modified", IndexBlock("last_modified")},
		{"name", IndexBlock("name")},
		{"size", IndexBlock("size")},
	};
	EXPECT_EQ(expected, ListIndices());

	ASSERT_STATUS(B_OK, CreateIndexAs("color", KEL_STRING_TYPE));
	ASSERT_STATUS(B_OK, CreateIndexAs("rating", KEL_INT32_TYPE));
	expected.insert(expected.begin(), {"color", IndexBlock("color")});
	// With "color" in front the list is color, last_modified, name, size, so position 3 puts
	// "rating" between "name" and "size". The comparison is by order as well as by content.
	expected.insert(expected.begin() + 3, {"rating", IndexBlock("rating")});
	EXPECT_EQ(expected, ListIndices());

	ASSERT_STATUS(B_OK, fs_entry.remove_index(fVolume, "color"));
	expected.erase(expected.begin());
	EXPECT_EQ(expected, ListIndices());
}

TEST_F(IndexEntryPointTest, IndexCreationAndRemovalRefuseBadRequests)
{
	std::string tooLong(300, 'x');
	// The rows run in order and build on each other: the first "fresh" row creates the index, the
	// second must find it there. It then stays for the removals below.
	struct {
		const char* name;
		uint32_t type;
		status_t expected;
	} creations[] = {
		{nullptr, KEL_STRING_TYPE, B_BAD_VALUE},
		{"", KEL_STRING_TYPE, B_BAD_VALUE},
		{"mime", KEL_MIME_STRING_TYPE, B_BAD_TYPE},
		{"raw", 0x52415754, B_BAD_TYPE},
		{tooLong.c_str(), KEL_STRING_TYPE, B_NAME_TOO_LONG},
		{"name", KEL_STRING_TYPE, B_FILE_EXISTS},
		{"fresh", KEL_DOUBLE_TYPE, B_OK},
		{"fresh", KEL_DOUBLE_TYPE, B_FILE_EXISTS},
	};
	for (const auto& c : creations) {
		SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
		EXPECT_STATUS(c.expected, CreateIndexAs(c.name, c.type));
	}

	// "fresh" is still there from the creations, so its first removal succeeds and its second
	// finds nothing. The name of 300 characters counts as absent here, while creation answers
	// B_NAME_TOO_LONG for it.
	struct {
		const char* name;
		status_t expected;
	} removals[] = {
		{nullptr, B_BAD_VALUE},
		{"", B_BAD_VALUE},
		{"absent", B_ENTRY_NOT_FOUND},
		{tooLong.c_str(), B_ENTRY_NOT_FOUND},
		{"fresh", B_OK},
		{"fresh", B_ENTRY_NOT_FOUND},
	};
	for (const auto& c : removals) {
		SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
		testing::internal::CaptureStdout();
		status_t status = fs_entry.remove_index(fVolume, c.name);
		testing::internal::GetCapturedStdout();
		EXPECT_STATUS(c.expected, status);
	}

	testing::internal::CaptureStdout();
	// The index "name" exists, so B_ENTRY_NOT_FOUND from a rename does not mean that the source is
	// absent.
	status_t status = fs_entry.rename_index(fVolume, "name", "other");
	testing::internal::GetCapturedStdout();
	EXPECT_STATUS(B_ENTRY_NOT_FOUND, status);
}

TEST_F(IndexEntryPointTest, OnlyTheSuperUserChangesIndicesOfAWritableVolume)
{
	kel_set_caller_for_testing(1000, 1000);
	EXPECT_STATUS(B_NOT_ALLOWED, CreateIndexAs("mine", KEL_STRING_TYPE));
	EXPECT_STATUS(B_NOT_ALLOWED, fs_entry.remove_index(fVolume, "size"));
	kel_set_caller_for_testing(-1, -1);
	index_info info;
	testing::internal::CaptureStdout();
	// Finding "size" here shows that the refused removal left the index in place.
	EXPECT_STATUS(B_OK, fs_entry.stat_index(fVolume, "size", &info));
	testing::internal::GetCapturedStdout();

	// The caller ids are reset by now, so the refusals after this mount come from the read-only
	// volume and not from the user.
	ASSERT_STATUS(B_OK, Unmount());
	ASSERT_STATUS(B_OK, Mount(KEL_MOUNT_READ_ONLY));
	EXPECT_STATUS(B_READ_ONLY_DEVICE, CreateIndexAs("mine", KEL_STRING_TYPE));
	EXPECT_STATUS(B_READ_ONLY_DEVICE, fs_entry.remove_index(fVolume, "size"));
}

TEST_F(IndexEntryPointTest, StatIndexDescribesTheIndexInode)
{
	std::string printed;
	ASSERT_STATUS(B_OK, CreateIndexAs("weight", KEL_FLOAT_TYPE, &printed));
	EXPECT_NE(std::string::npos,
		printed.find("name = \"weight\", type = " + std::to_string(int(KEL_FLOAT_TYPE))))
		<< printed;

	struct {
		const char* name;
		uint32_t type;
	} cases[] = {
		{"name", KEL_STRING_TYPE},
		{"size", KEL_INT64_TYPE},
		{"last_modified", KEL_INT64_TYPE},
		{"weight", KEL_FLOAT_TYPE},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		index_info info;
		// The fill pattern keeps a field that stat_index leaves unwritten from passing the checks
		// by chance, as a zero might.
		memset(&info, 0xA5, sizeof(info));
		testing::internal::CaptureStdout();
		ASSERT_STATUS(B_OK, fs_entry.stat_index(fVolume, c.name, &info));
		testing::internal::GetCapturedStdout();
		// A separately opened Index supplies the inode that the description is compared with.
		Index index(fVolume);
		ASSERT_STATUS(B_OK, index.SetTo(c.name));
		const kel_inode* node = index.Node()->Node();
		EXPECT_EQ(c.type, info.type);
		EXPECT_EQ(index.Node()->Size(), info.size);
		EXPECT_EQ(0, info.size % 1024);
		EXPECT_GE(info.size, 2048);
		// The inode keeps its times shifted left by KEL_TIME_SHIFT, while index_info holds the
		// plain value, so the inode's side is shifted back before comparing.
		EXPECT_EQ(node->last_modified_time >> KEL_TIME_SHIFT, info.modification_time);
		EXPECT_EQ(node->create_time >> KEL_TIME_SHIFT, info.creation_time);
		EXPECT_EQ(uint32_t(node->uid), info.uid);
		EXPECT_EQ(uint32_t(node->gid), info.gid);
	}

	index_info info;
	testing::internal::CaptureStdout();
	EXPECT_STATUS(B_ENTRY_NOT_FOUND, fs_entry.stat_index(fVolume, "absent", &info));
	EXPECT_STATUS(B_ENTRY_NOT_FOUND,
		fs_entry.stat_index(fVolume, std::string(300, 'y').c_str(), &info));
	EXPECT_STATUS(B_BAD_VALUE, fs_entry.stat_index(fVolume, nullptr, &info));
	EXPECT_STATUS(B_BAD_VALUE, fs_entry.stat_index(fVolume, "name", nullptr));
	testing::internal::GetCapturedStdout();
}

TEST_F(IndexEntryPointTest, QueryTextsThatDoNotParseAreRefused)
{
	std::string longValue = "name == " + std::string(300, 'v');
	std::string longAttribute = std::string(300, 'a') + " == 1";
	// A comparison needs a value: nothing, a blank or an && after the == is refused, while an
	// empty pair of quotes is a value and parses. The last row shows that two complete comparisons
	// may be joined.
	struct {
		const char* text;
		status_t expected;
	} cases[] = {
		{"name ==", B_BAD_VALUE},
		{"name == ", B_BAD_VALUE},
		{"name == && size > 1", B_BAD_VALUE},
		{"name == \"\"", B_OK},
		{"name == ''", B_OK},
		{"name == \"unterminated", B_BAD_VALUE},
		{"(name == a", B_BAD_VALUE},
		{longValue.c_str(), B_BAD_VALUE},
		{longAttribute.c_str(), B_BAD_VALUE},
		{"name == a || size > 10", B_OK},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.text);
		std::string printed;
		EXPECT_STATUS(c.expected, OpenQuery(c.text, &printed));
		// Besides the status, a failed parse has to print where it stopped; the rows that succeed
		// are not checked for output.
		if (c.expected == B_BAD_VALUE) {
			EXPECT_NE(std::string::npos, printed.find("kel: Could not parse query, stopped at: \""))
				<< printed;
		}
	}

	void* cookie = nullptr;
	testing::internal::CaptureStdout();
	EXPECT_STATUS(B_BAD_VALUE, fs_entry.open_query(fVolume, nullptr, 0, -1, 0, &cookie));
	EXPECT_STATUS(B_BAD_VALUE, fs_entry.open_query(fVolume, "name == a", 0, -1, 0, nullptr));
	long num;
	alignas(8) char buffer[sizeof(kernel::dirent) + B_FILE_NAME_LENGTH];
	EXPECT_STATUS(B_BAD_VALUE, fs_entry.read_query(fVolume, nullptr, &num,
		reinterpret_cast<kernel::dirent*>(buffer), sizeof(buffer)));
	// Reading and freeing are refused for a null cookie, just as opening is for a null text or a
	// null place for the cookie.
	EXPECT_STATUS(B_BAD_VALUE, fs_entry.free_querycookie(fVolume, nullptr, nullptr));
	testing::internal::GetCapturedStdout();
}

TEST_F(IndexEntryPointTest, AQuotedEmptyValueMatchesNodesWithoutTheAttribute)
{
	CreateIndex("label", KEL_STRING_TYPE);
	off_t bare = CreateFile("bare");
	off_t labelled = CreateFile("labelled");
	// The length of 1 leaves the terminator of "x" out of the stored value.
	WriteAttribute(labelled, "label", KEL_STRING_TYPE, "x", 1);
	// No node has an empty name, and "label" lists only labelled nodes.
	EXPECT_TRUE(Run("name == \"\"").empty());
	// A node that lacks the attribute counts as different from "x", so the inequality delivers
	// "bare" although it has no entry in the index.
	EXPECT_EQ(std::vector<off_t>{bare}, Run("label != x"));
	EXPECT_EQ(std::vector<off_t>{labelled}, Run("label == x"));
}

TEST_F(IndexEntryPointTest, AnIndexWithAnEmptyStreamScoresNothingAndCrashesNothing)
{
	CreateIndex("hollow", KEL_INT32_TYPE);
	{
		// The block ends the lock, the transaction and the hold on the index before the query
		// below opens the same index.
		Index index(fVolume);
		ASSERT_STATUS(B_OK, index.SetTo("hollow"));
		Inode* node = index.Node();
		// The transaction starts before the node is locked, the same order as in
		// IndexFixture::Resize; a thread taking the two the other way round could deadlock with
		// this one.
		Transaction transaction(fVolume, node->BlockRun());
		WriteLocked locked(node->Lock());
		ASSERT_STATUS(B_OK, node->SetFileSize(&transaction, 0));
		EXPECT_STATUS(B_OK, transaction.Done());
	}
	// The emptied index is neither scored by its size nor walked.
	VolumeIndexSource source(fVolume);
	// Starting from -1 shows that the 0 was really written by the call.
	off_t size = -1;
	ASSERT_STATUS(B_OK, source.IndexStreamSize("hollow", &size));
	EXPECT_EQ(0, size);
	CreateFile("some");
	status_t status;
	// The side on "hollow" adds nothing and must not stop the other side, which finds the one file
	// "some".
	std::vector<off_t> found = Run("hollow == 1 || name == some", 0, &status);
	EXPECT_STATUS(B_OK, status);
	EXPECT_EQ(1u, found.size());
}

}  // namespace
}  // namespace kel_test
