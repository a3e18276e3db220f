/*
 * Applies single changes to the root directory of the mounted volume and collects what its indices
 * and queries then say. Each changing helper runs in a transaction of its own, and those that work
 * on an existing node hold it through a Vnode and write the inode back before Done. Rename, Resize
 * and Touch call Index themselves, whereas attribute writes and removals leave the index update to
 * the inode. Scan answers a query by testing each node of Entries, and Run answers it through the
 * query entry points, so the two can be compared. A failed ASSERT in a helper returns from that
 * helper only; the test that called it goes on.
 */
#include "tests/unit/index/IndexFixture.h"

#include "core/BPlusTree.h"
#include "core/Caller.h"
#include "core/Journal.h"
#include "core/Vnode.h"
#include "core/kel.h"

#include <cstring>
#include <memory>
#include <sstream>

namespace kel_test {

// The string is built with an explicit length because the key may contain zero bytes: the key for
// 0 is eight zero bytes, not an empty string.
std::string int64_key(int64_t value)
{
	uint8_t bytes[sizeof(int64_t)];
	kel_store<int64_t>(bytes, value);
	return std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes));
}

std::vector<std::string> notification_lines(const std::string& output)
{
	std::vector<std::string> lines;
	std::istringstream stream(output);
	std::string line;
	while (std::getline(stream, line)) {
		// A search limited to position 0 acts as a test for the prefix, so lines that mention the
		// word further in are dropped.
		if (line.rfind("send_notification", 0) == 0)
			lines.push_back(line);
	}
	return lines;
}

void IndexFixture::SetUp()
{
	InodeFixture::SetUp();
	// A fatal failure in the base SetUp only returns from that function, so it has to be checked
	// before mounting.
	if (HasFatalFailure())
		return;
	ASSERT_STATUS(B_OK, Mount());
}

// Returns the id of the new node, or -1 if it could not be created. The checks are EXPECTs because
// gtest's ASSERT macros need a function that returns void.
static off_t create_node(Volume* volume, const char* name, int32_t mode)
{
	Transaction transaction(volume, volume->Root());
	EXPECT_TRUE(transaction.IsStarted());
	off_t id = -1;
	status_t status = Inode::Create(&transaction, volume->RootNode(), name, mode, 0, 0, &id);
	EXPECT_STATUS(B_OK, status) << name;
	if (status != B_OK)
		return -1;
	EXPECT_STATUS(B_OK, transaction.Done());
	// One reference to the new node is given back here, so callers get only an id and take hold of
	// the node through a Vnode when they need it.
	EXPECT_EQ(B_OK, put_vnode(volume->ID(), id));
	return id;
}

off_t IndexFixture::CreateFile(const char* name)
{
	return create_node(fVolume, name, S_FILE | 0644);
}

off_t IndexFixture::CreateDirectory(const char* name)
{
	return create_node(fVolume, name, S_DIRECTORY | 0755);
}

void IndexFixture::Rename(const char* from, const char* to)
{
	BPlusTree* tree;
	ASSERT_STATUS(B_OK, fVolume->RootNode()->GetTree(&tree));
	off_t id;
	ASSERT_STATUS(B_OK,
		tree->Find(reinterpret_cast<const uint8_t*>(from), uint16_t(strlen(from)), &id));

	Vnode vnode(fVolume, id);
	Inode* inode;
	ASSERT_STATUS(B_OK, vnode.Get(&inode));
	// The transaction covers the directory entry, the inode's name and the index entry, so the
	// three change together.
	Transaction transaction(fVolume, fVolume->Root());
	ASSERT_TRUE(transaction.IsStarted());
	ASSERT_STATUS(B_OK, tree->Remove(&transaction, from, id));
	ASSERT_STATUS(B_OK, tree->Insert(&transaction, to, id));
	ASSERT_STATUS(B_OK, inode->SetName(&transaction, to));
	// The index needs both names: the old one to find the entry to take out, the new one to enter.
	Index index(fVolume);
	ASSERT_STATUS(B_OK, index.UpdateName(&transaction, from, to, inode));
	ASSERT_STATUS(B_OK, inode->WriteBack(&transaction));
	EXPECT_STATUS(B_OK, transaction.Done());
}

void IndexFixture::Resize(off_t id, off_t size)
{
	Vnode vnode(fVolume, id);
	Inode* inode;
	ASSERT_STATUS(B_OK, vnode.Get(&inode));
	Transaction transaction(fVolume, inode->BlockRun());
	ASSERT_TRUE(transaction.IsStarted());
	{
		// The write lock covers the size change only and is released before the index is updated.
		WriteLocked locked(inode->Lock());
		ASSERT_STATUS(B_OK, inode->SetFileSize(&transaction, size));
	}
	Index index(fVolume);
	status_t status = index.UpdateSize(&transaction, inode);
	// Setting the size a file already has, say 100 twice, may bring a status other than B_OK from
	// the index, and that is accepted when OldSize equals the requested size.
	EXPECT_TRUE(status == B_OK || size == inode->OldSize()) << status_text(status);
	ASSERT_STATUS(B_OK, inode->WriteBack(&transaction));
	EXPECT_STATUS(B_OK, transaction.Done());
}

void IndexFixture::Touch(off_t id, int64_t seconds)
{
	Vnode vnode(fVolume, id);
	Inode* inode;
	ASSERT_STATUS(B_OK, vnode.Get(&inode));
	Transaction transaction(fVolume, inode->BlockRun());
	ASSERT_TRUE(transaction.IsStarted());
	Index index(fVolume);
	// The shift leaves the low bits of the time zero. UpdateLastModified sets the inode's time
	// itself and may fill those bits, so the stored value need not equal the one passed in.
	EXPECT_STATUS(B_OK,
		index.UpdateLastModified(&transaction, inode, off_t(seconds) << KEL_TIME_SHIFT));
	ASSERT_STATUS(B_OK, inode->WriteBack(&transaction));
	EXPECT_STATUS(B_OK, transaction.Done());
}

void IndexFixture::WriteAttribute(off_t id, const char* name, uint32_t type, const void* data,
	size_t length)
{
	Vnode vnode(fVolume, id);
	Inode* inode;
	ASSERT_STATUS(B_OK, vnode.Get(&inode));
	Transaction transaction(fVolume, inode->BlockRun());
	ASSERT_TRUE(transaction.IsStarted());
	// WriteAttribute takes the length through a pointer, so it gets a copy that it may change.
	size_t written = length;
	ASSERT_STATUS(B_OK, inode->WriteAttribute(&transaction, name, int32_t(type), 0,
		static_cast<const uint8_t*>(data), &written));
	ASSERT_STATUS(B_OK, inode->WriteBack(&transaction));
	EXPECT_STATUS(B_OK, transaction.Done());
}

void IndexFixture::Remove(const char* name)
{
	Transaction transaction(fVolume, fVolume->Root());
	ASSERT_TRUE(transaction.IsStarted());
	ASSERT_STATUS(B_OK, fVolume->RootNode()->Remove(&transaction, name, nullptr, false));
	EXPECT_STATUS(B_OK, transaction.Done());
}

void IndexFixture::CreateIndex(const char* name, uint32_t type)
{
	testing::internal::CaptureStdout();
	status_t status = fs_entry.create_index(fVolume, name, int(type), 0);
	testing::internal::GetCapturedStdout();
	// The status is checked after the capture has ended, so a failure neither hides its message
	// nor leaves the capture open. The helper cannot be used inside Notifications, which captures
	// as well.
	ASSERT_STATUS(B_OK, status) << name;
}

std::map<std::string, off_t> IndexFixture::Entries()
{
	std::map<std::string, off_t> entries;
	BPlusTree* tree;
	EXPECT_STATUS(B_OK, fVolume->RootNode()->GetTree(&tree));
	TreeIterator iterator(tree);
	char name[BPLUSTREE_MAX_KEY_LENGTH + 1];
	uint16_t length;
	off_t id;
	while (iterator.GetNextEntry(name, &length, sizeof(name), &id) == B_OK) {
		std::string key(name, length);
		// The directory's own two entries are left out because the "name" index does not hold
		// them.
		if (key != "." && key != "..")
			entries[key] = id;
	}
	return entries;
}

std::multiset<off_t> IndexFixture::Scan(const char* query)
{
	std::multiset<off_t> ids;
	testing::internal::CaptureStdout();
	std::unique_ptr<Expression> expression(new Expression(query));
	testing::internal::GetCapturedStdout();
	EXPECT_STATUS(B_OK, expression->InitCheck()) << query;
	if (expression->InitCheck() != B_OK)
		return ids;
	for (const auto& entry : Entries()) {
		Vnode vnode(fVolume, entry.second);
		Inode* inode;
		EXPECT_STATUS(B_OK, vnode.Get(&inode));
		InodeQueryEntry queryEntry(inode);
		// Each entry is tested once, so an id comes at most once, even if it satisfies both sides
		// of an or.
		if (expression->Root()->Match(&queryEntry) == MATCH_OK)
			ids.insert(entry.second);
	}
	return ids;
}

std::vector<off_t> IndexFixture::Run(const char* query, uint32_t flags, status_t* _status)
{
	std::vector<off_t> ids;
	void* cookie = nullptr;
	testing::internal::CaptureStdout();
	status_t status = fs_entry.open_query(fVolume, query, flags, -1, 0, &cookie);
	if (status == B_OK) {
		alignas(8) char buffer[sizeof(kernel::dirent) + B_FILE_NAME_LENGTH];
		kernel::dirent* dirent = reinterpret_cast<kernel::dirent*>(buffer);
		for (;;) {
			long num = -1;
			// The open status is overwritten by that of each read. The end of the results is B_OK
			// with a count of 0, so what remains after the loop is B_OK or the error that stopped
			// it.
			status = fs_entry.read_query(fVolume, cookie, &num, dirent, sizeof(buffer));
			if (status != B_OK || num == 0)
				break;
			ids.push_back(dirent->d_ino);
			// The limit ends the loop for a query that would keep delivering entries forever.
			if (ids.size() > 10000)
				break;
		}
		EXPECT_STATUS(B_OK, fs_entry.close_query(fVolume, cookie));
		EXPECT_STATUS(B_OK, fs_entry.free_querycookie(fVolume, nullptr, cookie));
	}
	testing::internal::GetCapturedStdout();
	// A caller that passes a status pointer has to check the status itself; otherwise a failure is
	// recorded here.
	if (_status != nullptr)
		*_status = status;
	else
		EXPECT_STATUS(B_OK, status) << query;
	return ids;
}

std::multiset<std::pair<std::string, off_t>> IndexFixture::IndexEntries(const char* name)
{
	std::multiset<std::pair<std::string, off_t>> entries;
	Index index(fVolume);
	EXPECT_STATUS(B_OK, index.SetTo(name)) << name;
	// After a failed lookup there is no node to walk; the failure is already recorded and the
	// result is empty.
	if (index.Node() == nullptr)
		return entries;
	BPlusTree* tree;
	EXPECT_STATUS(B_OK, index.Node()->GetTree(&tree));
	TreeIterator iterator(tree);
	uint8_t key[BPLUSTREE_MAX_KEY_LENGTH + 1];
	uint16_t length;
	off_t id;
	// Files of equal size share a key and differ in the id alone, so the pair is what identifies
	// an entry.
	while (iterator.GetNextEntry(key, &length, sizeof(key), &id) == B_OK)
		entries.insert({std::string(reinterpret_cast<const char*>(key), length), id});
	return entries;
}

}  // namespace kel_test
