/*
 * Runs tree tests against a mounted image and compares what the tree holds with an in-memory
 * model. A test first makes the volume and tree, which leaves the inode's ID in fTreeID; opening,
 * closing and remounting then work from that ID. Changes go through one transaction each, and the
 * model check reads the tree back by storage scan, iteration and search. Debugger stops are
 * counted in one process-wide counter that set-up clears and tear-down expects to be zero.
 */
#include "tests/unit/treedisk/TreeDiskFixture.h"

#include "core/Journal.h"
#include "platform/debug.h"

#include <algorithm>
#include <cstdio>

namespace kel_test {

// Numeric keys must hold at least sizeof(T) bytes, since Decode copies that many without looking
// at the length. Comparing decoded values matters for signed types: int32 -1 is stored as ff ff ff
// ff, which a byte comparison would place after 0.
bool KeyLess::operator()(const std::string& a, const std::string& b) const
{
	switch (typeCode) {
		case KEL_INT32_TYPE: return Decode<int32_t>(a) < Decode<int32_t>(b);
		case KEL_UINT32_TYPE: return Decode<uint32_t>(a) < Decode<uint32_t>(b);
		case KEL_INT64_TYPE: return Decode<int64_t>(a) < Decode<int64_t>(b);
		case KEL_UINT64_TYPE: return Decode<uint64_t>(a) < Decode<uint64_t>(b);
		case KEL_FLOAT_TYPE: return Decode<float>(a) < Decode<float>(b);
		case KEL_DOUBLE_TYPE: return Decode<double>(a) < Decode<double>(b);
		default: return a < b;  // std::string compares bytes as unsigned chars
	}
}

std::string describe_key(const std::string& key)
{
	std::string text;
	for (size_t i = 0; i < key.size() && i < 20; i++) {
		// Two hex digits and the terminating null need three bytes.
		char buffer[4];
		snprintf(buffer, sizeof(buffer), "%02x", static_cast<unsigned char>(key[i]));
		text += buffer;
	}
	return text + " (" + std::to_string(key.size()) + " bytes)";
}

int& tree_disk_debugger_stops()
{
	static int stops = 0;
	return stops;
}

static void count_debugger_stop(const char* /*message*/)
{
	tree_disk_debugger_stops()++;
}

void TreeDiskTest::SetUp()
{
	fPreviousHook = set_debugger_hook(count_debugger_stop);
	tree_disk_debugger_stops() = 0;
}

// The tree and inode go before the harness stops the volume they belong to. The counting hook
// stays installed until after Stop(), so a stop during shutdown is counted too.
void TreeDiskTest::TearDown()
{
	CloseTree();
	// The volume is null here if a test failed before or during its mount.
	if (GetVolume() != nullptr) {
		EXPECT_FALSE(GetVolume()->IsReadOnly()) << "the volume panicked";
	}
	fHarness.Stop();
	EXPECT_EQ(0, tree_disk_debugger_stops());
	set_debugger_hook(fPreviousHook);
}

void TreeDiskTest::MakeVolumeAndTree(uint32_t blockSize, off_t numBlocks, int32_t mode,
	bool parentIsSelf)
{
	ASSERT_STATUS(B_OK, fHarness.FormatAndMount(blockSize, numBlocks));
	ASSERT_STATUS(B_OK, fHarness.MakeTreeInode(mode, parentIsSelf, &fTreeID));
	ASSERT_NO_FATAL_FAILURE(OpenTree());
}

void TreeDiskTest::OpenTree()
{
	CloseTree();
	ASSERT_STATUS(B_OK, fHarness.OpenInode(fTreeID, &fInode));
	ASSERT_STATUS(B_OK, fInode->GetTree(&fTree));
	ASSERT_STATUS(B_OK, fTree->InitCheck());
}

void TreeDiskTest::CloseTree()
{
	// The raw pointer was obtained from the inode, so it is cleared along with it. Calling this
	// with nothing open does no harm.
	fTree = nullptr;
	fInode.reset();
}

void TreeDiskTest::Remount()
{
	// Read now because the volume object is not available for comparison once unmounted.
	const off_t used = GetVolume()->UsedBlocks();
	CloseTree();
	ASSERT_STATUS(B_OK, fHarness.Unmount());
	EXPECT_EQ(used, VolumeHarness::CountBitmap(fHarness.MountedPath()))
		<< "the bitmap on the disk disagrees with used_blocks";
	ASSERT_STATUS(B_OK, fHarness.Mount(fHarness.MountedPath()));
	// The used-block count is compared only after the allocator has finished counting.
	GetVolume()->Allocator().WaitForCounting();
	EXPECT_STATUS(B_OK, GetVolume()->Allocator().CountStatus());
	EXPECT_EQ(used, GetVolume()->UsedBlocks()) << "the count at the mount differs";
	ASSERT_NO_FATAL_FAILURE(OpenTree());
}

// B_OK means that both the insert and the transaction's Done() succeeded; after a failed insert
// Done() is not called.
status_t TreeDiskTest::Insert(const std::string& key, off_t value)
{
	Transaction transaction(GetVolume(), fInode->BlockNumber());
	status_t status = fTree->Insert(&transaction, Bytes(key), Length(key), value);
	if (status == B_OK)
		status = transaction.Done();
	return status;
}

// The value matters in a tree with duplicates, where it selects which entry of the key goes.
status_t TreeDiskTest::Remove(const std::string& key, off_t value)
{
	Transaction transaction(GetVolume(), fInode->BlockNumber());
	status_t status = fTree->Remove(&transaction, Bytes(key), Length(key), value);
	if (status == B_OK)
		status = transaction.Done();
	return status;
}

status_t TreeDiskTest::Replace(const std::string& key, off_t value)
{
	Transaction transaction(GetVolume(), fInode->BlockNumber());
	status_t status = fTree->Replace(&transaction, Bytes(key), Length(key), value);
	if (status == B_OK)
		status = transaction.Done();
	return status;
}

void TreeDiskTest::ExpectMatches(const TreeModel& model)
{
	std::vector<TreeEntry> contents;
	ASSERT_EQ("", check_tree_storage(*fTree, *fTree->Storage(), &contents));
	std::vector<TreeEntry> forward;
	std::vector<TreeEntry> backward;
	ASSERT_EQ("", iterate_tree(*fTree, BPLUSTREE_FORWARD, &forward));
	ASSERT_EQ("", iterate_tree(*fTree, BPLUSTREE_BACKWARD, &backward));
	// This reverses the order of keys only; the values inside each entry keep their order.
	std::reverse(backward.begin(), backward.end());

	std::vector<TreeEntry> expected;
	// upper_bound skips to the next distinct key, so a model of (1,5), (1,7), (2,9) becomes two
	// entries, 1 with {5,7} and 2 with {9}.
	for (auto it = model.begin(); it != model.end(); it = model.upper_bound(it->first)) {
		TreeEntry entry;
		entry.key = it->first;
		auto range = model.equal_range(it->first);
		for (auto value = range.first; value != range.second; ++value)
			entry.values.push_back(value->second);
		std::sort(entry.values.begin(), entry.values.end());
		expected.push_back(entry);
	}
	ASSERT_EQ(expected.size(), contents.size());
	ASSERT_EQ(expected.size(), forward.size());
	ASSERT_EQ(expected.size(), backward.size());
	for (size_t i = 0; i < expected.size(); i++) {
		const TreeEntry* seenBy[] = {&contents[i], &forward[i], &backward[i]};
		for (const TreeEntry* seen : seenBy) {
			// The hex form comes first for a readable failure message; it shows at most 20 bytes,
			// so the full keys are compared as well.
			ASSERT_EQ(describe_key(expected[i].key), describe_key(seen->key)) << "key " << i;
			ASSERT_EQ(expected[i].key, seen->key) << "key " << i;
			std::vector<int64_t> values = seen->values;
			std::sort(values.begin(), values.end());
			ASSERT_EQ(expected[i].values, values) << describe_key(expected[i].key);
		}
		// Both directions return the values in the order the tree keeps them.
		ASSERT_EQ(contents[i].values, forward[i].values);
		ASSERT_EQ(contents[i].values, backward[i].values);

		if (!fTree->AllowDuplicates()) {
			off_t value = -1;
			ASSERT_STATUS(B_OK, fTree->Find(Bytes(expected[i].key), Length(expected[i].key),
				&value)) << describe_key(expected[i].key);
			ASSERT_EQ(expected[i].values[0], value);
		} else if (i % 7 == 0) {
			// With duplicates, keys 0, 7, 14 and so on are searched: after Find, the next entry
			// returned must carry the key sought.
			TreeIterator iterator(fTree);
			ASSERT_STATUS(B_OK, iterator.Find(Bytes(expected[i].key),
				Length(expected[i].key)));
			uint8_t key[BPLUSTREE_MAX_KEY_LENGTH + 1];
			uint16_t keyLength;
			off_t value;
			ASSERT_STATUS(B_OK, iterator.GetNextEntry(key, &keyLength, sizeof(key), &value));
			ASSERT_EQ(expected[i].key, std::string(reinterpret_cast<char*>(key), keyLength));
		}
	}
}

}  // namespace kel_test
