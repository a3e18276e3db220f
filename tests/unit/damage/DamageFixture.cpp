/*
 * Prepares a known volume for a test, records where its nodes and size index live, and leaves it
 * unmounted so that raw blocks can be edited. A stream position is resolved from inode to direct
 * run to device block in StreamBlock(), and the tree node readers and the leaf walk go through it.
 * The path lookup and the reserved area check use the map and the super block stored by SetUp(),
 * so it has to finish first.
 */
#include "tests/unit/damage/DamageFixture.h"

#include "kernel/syscalls.h"

#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace kel_test {

void DamageFixture::SetUp()
{
	InodeFixture::SetUp();
	if (HasFatalFailure())
		return;
	ASSERT_STATUS(B_OK, Mount());
	ASSERT_STATUS(B_OK, kel_known::Populate(kBlockSize));
	const char* const kKnown[] = {"", "small", "big", "dir", "link", "attrs", "fill"};
	for (const char* name : kKnown) {
		kernel::stat st{};
		std::string path = std::string("/myfs/") + name;
		ASSERT_STATUS(B_OK, sys_rstat(true, -1, path.c_str(), &st, false)) << path;
		// The inode number from stat serves as the block number of the inode from here on.
		fNodes[name] = st.st_ino;
	}
	fSizeIndex = IndexBlock("size");
	ASSERT_GT(fSizeIndex, 0);
	// The super block is copied after the unmount, so the copy is the clean state the image starts
	// from.
	ASSERT_STATUS(B_OK, Unmount());
	fKnownSuper = StoredSuperBlock();
	ASSERT_EQ(SUPER_BLOCK_CLEAN, fKnownSuper.flags);
	// The cases rely on the shapes the known volume was made for.
	ASSERT_FALSE(ReadInode(NodeBlock("big")).data.indirect.IsZero())
		<< "\"big\" does not reach the indirect runs";
	ASSERT_FALSE(ReadInode(NodeBlock("attrs")).attributes.IsZero())
		<< "\"attrs\" has no attribute directory";
}

off_t DamageFixture::NodeBlock(const std::string& path) const
{
	auto found = fNodes.find(path);
	return found == fNodes.end() ? -1 : found->second;
}

kel_inode DamageFixture::ReadInode(off_t block) const
{
	kel_inode inode;
	std::vector<uint8_t> data = ReadBlock(block);
	memcpy(&inode, data.data(), sizeof(inode));
	return inode;
}

void DamageFixture::WriteInode(off_t block, const kel_inode& inode)
{
	// Reading the block first keeps the bytes behind the inode, where the small data lives.
	std::vector<uint8_t> data = ReadBlock(block);
	memcpy(data.data(), &inode, sizeof(inode));
	WriteBlock(block, data);
}

off_t DamageFixture::StreamBlock(off_t inodeBlock, off_t offset) const
{
	kel_inode inode = ReadInode(inodeBlock);
	// With runs of 2 and 4 blocks, stream block 5 skips the first run (5 - 2 = 3) and is found 3
	// blocks into the second.
	off_t block = offset / kBlockSize;
	for (const block_run& run : inode.data.direct) {
		if (run.IsZero())
			break;
		if (block < run.length)
			return BlockOf(run) + block;
		block -= run.length;
	}
	return -1;
}

std::vector<uint8_t> DamageFixture::ReadNode(off_t inodeBlock, off_t offset) const
{
	off_t block = StreamBlock(inodeBlock, offset);
	EXPECT_GE(block, 0);
	// A failed lookup fails the test but still yields a zeroed block, which callers can overlay
	// with a node.
	return block < 0 ? std::vector<uint8_t>(kBlockSize) : ReadBlock(block);
}

void DamageFixture::WriteNode(off_t inodeBlock, off_t offset, const std::vector<uint8_t>& node)
{
	off_t block = StreamBlock(inodeBlock, offset);
	ASSERT_GE(block, 0);
	WriteBlock(block, node);
}

std::vector<off_t> DamageFixture::Leaves(off_t inodeBlock) const
{
	std::vector<off_t> leaves;
	std::vector<uint8_t> head = ReadNode(inodeBlock, 0);
	bplustree_header header;
	memcpy(&header, head.data(), sizeof(header));
	// Down the leftmost path, then along the right links.
	off_t offset = header.root_node_pointer;
	for (uint32_t level = 0; level < header.max_number_of_levels && offset > 0; level++) {
		std::vector<uint8_t> data = ReadNode(inodeBlock, offset);
		const bplustree_node* node = reinterpret_cast<const bplustree_node*>(data.data());
		if (node->IsLeaf())
			break;
		// An inner node without keys has only its overflow link to descend by.
		offset = node->all_key_count > 0 ? node->ValueAt(0) : int64_t(node->overflow_link);
	}
	// An offset of zero or below ends the chain, and 1000 steps bound one that loops.
	for (int i = 0; offset > 0 && i < 1000; i++) {
		leaves.push_back(offset);
		std::vector<uint8_t> data = ReadNode(inodeBlock, offset);
		offset = reinterpret_cast<const bplustree_node*>(data.data())->right_link;
	}
	return leaves;
}

std::vector<off_t> DamageFixture::ChangedBlocks(const std::vector<uint8_t>& before,
	const std::vector<uint8_t>& after)
{
	std::vector<off_t> changed;
	size_t size = std::min(before.size(), after.size());
	for (size_t offset = 0; offset < size; offset += kBlockSize) {
		size_t length = std::min<size_t>(kBlockSize, size - offset);
		if (memcmp(before.data() + offset, after.data() + offset, length) != 0)
			changed.push_back(off_t(offset / kBlockSize));
	}
	// -1 stands for a difference in size, as no block has that number.
	if (before.size() != after.size())
		changed.push_back(-1);
	return changed;
}

bool DamageFixture::IsReserved(off_t block) const
{
	return block >= 0 && block < reserved_blocks(fKnownSuper);
}

volume_walk::walk_result DamageFixture::WalkMounted(const volume_walk::walk_limits& limits)
{
	return volume_walk::Walk(fVolume->ID(), fVolume, limits);
}

}  // namespace kel_test
