// The Index object: lookup, key types, creation, the update path, and the
// built-in indices kept in step with the nodes through a run of changes.
#include "tests/unit/index/IndexFixture.h"

#include "core/BPlusTree.h"
#include "core/Journal.h"
#include "core/Vnode.h"

#include <cstring>

namespace kel_test {
namespace {

// The tests change nodes and indices through the fixture or through Index directly, then compare
// the complete contents of the built-in indices with sets worked out from the nodes.
class IndexTest : public IndexFixture {
protected:
	// Every index entry a scan of the nodes says there must be.
	void ExpectIndicesMatchNodes()
	{
		// The comparison is on whole sets, so a stale entry left by a change fails it just as a
		// missing one does.
		std::multiset<std::pair<std::string, off_t>> names, sizes, times;
		for (const auto& entry : Entries()) {
			names.insert({entry.first, entry.second});
			Vnode vnode(fVolume, entry.second);
			Inode* inode;
			ASSERT_STATUS(B_OK, vnode.Get(&inode));
			// Directories appear under "name" only: the size is expected for files, the time for
			// files and symbolic links.
			if (inode->IsFile())
				sizes.insert({int64_key(inode->Size()), entry.second});
			if ((inode->Mode() & (S_FILE | S_SYMLINK)) != 0)
				times.insert({int64_key(inode->LastModified()), entry.second});
		}
		// These comparisons open the indices afresh, so they see what the trees hold and not the
		// state of an Index object used by the test.
		EXPECT_EQ(names, IndexEntries("name"));
		EXPECT_EQ(sizes, IndexEntries("size"));
		EXPECT_EQ(times, IndexEntries("last_modified"));
	}
};

TEST_F(IndexTest, BuiltInIndicesAreFoundWithTheirTypes)
{
	// A key size of 0 stands for keys of variable length, as strings have; an int64 key takes 8
	// bytes.
	struct {
		const char* name;
		uint32_t type;
		size_t keySize;
	} cases[] = {
		{"name", KEL_STRING_TYPE, 0},
		{"size", KEL_INT64_TYPE, 8},
		{"last_modified", KEL_INT64_TYPE, 8},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		Index index(fVolume);
		ASSERT_STATUS(B_OK, index.SetTo(c.name));
		ASSERT_NE(nullptr, index.Node());
		EXPECT_EQ(IndexBlock(c.name), index.Node()->ID());
		EXPECT_EQ(c.type, index.Type());
		EXPECT_EQ(c.keySize, index.KeySize());
	}
	Index index(fVolume);
	EXPECT_STATUS(B_ENTRY_NOT_FOUND, index.SetTo("no such index"));
	// A failed lookup leaves the object without a node, and its type and key size read as 0.
	EXPECT_EQ(nullptr, index.Node());
	EXPECT_EQ(0u, index.Type());
	EXPECT_EQ(0u, index.KeySize());
	std::string tooLong(300, 'n');
	EXPECT_STATUS(B_ENTRY_NOT_FOUND, index.SetTo(tooLong.c_str()));
}

TEST_F(IndexTest, CreateMakesAnIndexOfEverySevenKeyTypesAndRefusesOthers)
{
	struct {
		const char* name;
		uint32_t type;
		size_t keySize;
	} cases[] = {
		{"s", KEL_STRING_TYPE, 0},
		{"i32", KEL_INT32_TYPE, 4},
		{"u32", KEL_UINT32_TYPE, 4},
		{"i64", KEL_INT64_TYPE, 8},
		{"u64", KEL_UINT64_TYPE, 8},
		{"f", KEL_FLOAT_TYPE, 4},
		{"d", KEL_DOUBLE_TYPE, 8},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		{
			// The creating transaction and its Index end with this block, so the lookup that
			// follows uses a new object and finds the index by name.
			Transaction transaction(fVolume, fVolume->Indices());
			Index index(fVolume);
			ASSERT_STATUS(B_OK, index.Create(&transaction, c.name, c.type));
			ASSERT_NE(nullptr, index.Node());
			EXPECT_TRUE(index.Node()->IsIndex());
			EXPECT_EQ(c.type, index.Node()->Node()->type);
			EXPECT_STATUS(B_OK, transaction.Done());
		}
		Index index(fVolume);
		ASSERT_STATUS(B_OK, index.SetTo(c.name));
		EXPECT_EQ(c.type, index.Type());
		EXPECT_EQ(c.keySize, index.KeySize());
	}

	// Four refused creations share one transaction that still completes, so a refusal does not
	// spoil the changes around it. "s" exists from the loop above and "size" from the start.
	Transaction transaction(fVolume, fVolume->Indices());
	Index index(fVolume);
	EXPECT_STATUS(B_BAD_TYPE, index.Create(&transaction, "mime", KEL_MIME_STRING_TYPE));
	EXPECT_STATUS(B_BAD_TYPE, index.Create(&transaction, "raw", 0x52415754));
	EXPECT_STATUS(B_FILE_EXISTS, index.Create(&transaction, "s", KEL_STRING_TYPE));
	EXPECT_STATUS(B_FILE_EXISTS, index.Create(&transaction, "size", KEL_INT64_TYPE));
	EXPECT_STATUS(B_OK, transaction.Done());
}

TEST_F(IndexTest, UpdateRefusesMissingNameKeysAndEmptyKeys)
{
	off_t id = CreateFile("f");
	Vnode vnode(fVolume, id);
	Inode* inode;
	ASSERT_STATUS(B_OK, vnode.Get(&inode));
	const uint8_t key[] = "k";
	Transaction transaction(fVolume, inode->BlockRun());
	Index index(fVolume);
	// The arguments after the type are the old key with its length, then the new key with its
	// length. An old key alone removes an entry, a new key alone adds one, and both together move
	// it.
	EXPECT_STATUS(B_BAD_VALUE, index.Update(&transaction, nullptr, KEL_STRING_TYPE, nullptr, 0,
		key, 1, inode));
	EXPECT_STATUS(B_BAD_VALUE, index.Update(&transaction, "name", KEL_STRING_TYPE, nullptr, 0,
		nullptr, 0, inode));
	// A length of 0 makes a key missing even if its pointer is set, here for the old key and in
	// the next call for the new one.
	EXPECT_STATUS(B_BAD_VALUE, index.Update(&transaction, "name", KEL_STRING_TYPE, key, 0,
		nullptr, 0, inode));
	EXPECT_STATUS(B_BAD_VALUE, index.Update(&transaction, "name", KEL_STRING_TYPE, nullptr, 0,
		key, 0, inode));
	// An attribute without an index is no failure of the change.
	EXPECT_STATUS(B_BAD_INDEX, index.Update(&transaction, "unindexed", KEL_STRING_TYPE,
		nullptr, 0, key, 1, inode));
	// The root has no name entry: nothing to enter, nothing to remove.
	EXPECT_STATUS(B_OK, index.InsertName(&transaction, nullptr, inode));
	EXPECT_STATUS(B_OK, index.RemoveName(&transaction, nullptr, inode));
	EXPECT_STATUS(B_OK, transaction.Done());
	// Neither the refused updates nor the calls without a name may have left an entry behind.
	ExpectIndicesMatchNodes();
}

TEST_F(IndexTest, MimeStringsAreIndexedAsStringsAndTypeZeroUsesTheIndexType)
{
	CreateIndex("mimetype", KEL_STRING_TYPE);
	off_t id = CreateFile("f");
	Vnode vnode(fVolume, id);
	Inode* inode;
	ASSERT_STATUS(B_OK, vnode.Get(&inode));
	const uint8_t text[] = "text/plain";
	{
		Transaction transaction(fVolume, inode->BlockRun());
		Index index(fVolume);
		// The type given differs from that of the index, yet the key is accepted as a string. The
		// length 10 covers "text/plain" without its terminator.
		ASSERT_STATUS(B_OK, index.Update(&transaction, "mimetype", int32_t(KEL_MIME_STRING_TYPE),
			nullptr, 0, text, 10, inode));
		// Equal keys under the index's own type: nothing changes.
		EXPECT_STATUS(B_OK, index.Update(&transaction, "mimetype", 0, text, 10, text, 10,
			inode));
		EXPECT_STATUS(B_OK, transaction.Done());
	}
	std::multiset<std::pair<std::string, off_t>> expected{{"text/plain", id}};
	EXPECT_EQ(expected, IndexEntries("mimetype"));
	{
		Transaction transaction(fVolume, inode->BlockRun());
		Index index(fVolume);
		// With the old key alone the entry is removed, and type 0 again stands for the type of the
		// index.
		ASSERT_STATUS(B_OK, index.Update(&transaction, "mimetype", 0, text, 10, nullptr, 0,
			inode));
		EXPECT_STATUS(B_OK, transaction.Done());
	}
	EXPECT_TRUE(IndexEntries("mimetype").empty());
}

TEST_F(IndexTest, AMissingOldKeyIsReportedAndTheNewKeyIsStillEntered)
{
	off_t id = CreateFile("f");
	Vnode vnode(fVolume, id);
	Inode* inode;
	ASSERT_STATUS(B_OK, vnode.Get(&inode));
	// The new file is empty, so its true size key is the one for 0; 777 is a size it never had.
	const std::string wrong = int64_key(777);
	const std::string right = int64_key(0);
	{
		Transaction transaction(fVolume, inode->BlockRun());
		Index index(fVolume);
		// Take the entry out, so that the old key is missing.
		ASSERT_STATUS(B_OK, index.RemoveSize(&transaction, inode));
		testing::internal::CaptureStdout();
		// Without a new key there is nothing left to do once 777 is not found, so the missing
		// entry becomes the result and a message is printed.
		status_t status = index.Update(&transaction, "size", KEL_INT64_TYPE,
			reinterpret_cast<const uint8_t*>(wrong.data()), 8, nullptr, 0, inode);
		std::string printed = testing::internal::GetCapturedStdout();
		EXPECT_STATUS(B_ENTRY_NOT_FOUND, status);
		EXPECT_NE(std::string::npos, printed.find("kel: Could not find value in index \"size\"!"))
			<< printed;

		testing::internal::CaptureStdout();
		// The same missing key is no longer an error when a new key follows: the entry for 0 goes
		// in and the call returns B_OK. This also restores the entry taken out above, which the
		// final comparison relies on.
		status = index.Update(&transaction, "size", KEL_INT64_TYPE,
			reinterpret_cast<const uint8_t*>(wrong.data()), 8,
			reinterpret_cast<const uint8_t*>(right.data()), 8, inode);
		testing::internal::GetCapturedStdout();
		EXPECT_STATUS(B_OK, status);
		EXPECT_STATUS(B_OK, transaction.Done());
	}
	ExpectIndicesMatchNodes();
}

TEST_F(IndexTest, TwoTouchesInOneSecondGetDifferentKeys)
{
	off_t first = CreateFile("first");
	off_t second = CreateFile("second");
	// Both nodes are given the same second. Their stored times must still differ, so the
	// difference lies in the bits below KEL_TIME_SHIFT.
	Touch(first, 5000);
	Touch(second, 5000);
	Vnode a(fVolume, first), b(fVolume, second);
	Inode* one;
	Inode* two;
	ASSERT_STATUS(B_OK, a.Get(&one));
	ASSERT_STATUS(B_OK, b.Get(&two));
	EXPECT_EQ(5000, one->LastModified() >> KEL_TIME_SHIFT);
	EXPECT_EQ(5000, two->LastModified() >> KEL_TIME_SHIFT);
	EXPECT_NE(one->LastModified(), two->LastModified());
	// The old time has to follow the new one after an update, since it is the key under which the
	// entry must be found the next time.
	EXPECT_EQ(one->LastModified(), one->OldLastModified());
	ExpectIndicesMatchNodes();
}

TEST_F(IndexTest, IndicesHoldExactlyTheNodesThroughAChangeSequence)
{
	ExpectIndicesMatchNodes();
	off_t a = CreateFile("alpha");
	off_t b = CreateFile("beta");
	CreateFile("gamma");
	const off_t dir = CreateDirectory("dir");
	// A directory's time changes without an entry (directories are never in
	// the index, so one would outlive the directory).
	Touch(dir, 4321);
	// A file that is created and removed unwritten leaves nothing behind.
	CreateFile("ephemeral");
	ExpectIndicesMatchNodes();
	Remove("ephemeral");
	ExpectIndicesMatchNodes();

	// The file grows from 0 to 4096 and later shrinks to 10, so its entry moves in both
	// directions. The checks after this group would also show an entry left at one of the sizes in
	// between.
	Resize(a, 4096);
	Resize(b, 100);
	Resize(a, 10);
	Touch(b, 1234);
	Rename("gamma", "delta");
	Rename("alpha", "omega");
	ExpectIndicesMatchNodes();

	// Same name, size and time as before: the indices stay as they are.
	Resize(b, 100);
	ExpectIndicesMatchNodes();

	Remove("beta");
	Remove("omega");
	ExpectIndicesMatchNodes();
	// What remains is "delta", which began as "gamma", and the directory "dir". Both have a name
	// entry, but only the file has a size entry.
	EXPECT_EQ(2u, IndexEntries("name").size());
	EXPECT_EQ(1u, IndexEntries("size").size());

	// What was written survives a remount.
	ASSERT_STATUS(B_OK, Unmount());
	ASSERT_STATUS(B_OK, Mount());
	// The expected sets are built from the nodes as read after the remount, so both the inodes and
	// the trees must have reached the disk.
	ExpectIndicesMatchNodes();
}

}  // namespace
}  // namespace kel_test
