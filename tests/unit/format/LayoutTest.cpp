// Byte-level encodings of the on-disk records.  Sizes and field offsets are
// checked at compile time in core/kel.h; these tests pin what the bytes on
// disk look like and the arithmetic over the variable parts of the records.

#include "core/kel.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Layout, FourCharacterConstantsAppearLittleEndianOnDisk)
{
	disk_super_block superBlock;
	memset(&superBlock, 0, sizeof(superBlock));
	superBlock.magic1 = SUPER_MAGIC1;
	superBlock.flags = SUPER_BLOCK_CLEAN;
	superBlock.num_blocks = 0x0102030405060708ll;
	const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&superBlock);

	const uint8_t magic[] = {0x31, 0x4C, 0x45, 0x4B};
	EXPECT_EQ(0, memcmp(bytes + 32, magic, 4));
	EXPECT_EQ(0, memcmp(bytes + 84, "NELC", 4));  // 'CLEN' read as a number
	const uint8_t blocks[] = {8, 7, 6, 5, 4, 3, 2, 1};
	EXPECT_EQ(0, memcmp(bytes + 48, blocks, 8));
}

TEST(Layout, NodeArraysFollowTheKeysAtAnEightByteBoundary)
{
	// A leaf holding "." -> 2051 and ".." -> 2051, as the bytes of a node.
	std::vector<uint8_t> buffer(BPLUSTREE_NODE_SIZE, 0);
	bplustree_node* node = reinterpret_cast<bplustree_node*>(buffer.data());
	node->Initialize();
	node->all_key_count = 2;
	node->all_key_length = 3;
	memcpy(node->Keys(), "...", 3);

	EXPECT_EQ(32u, node->KeyLengthsOffset());  // round_up8(28 + 3)
	EXPECT_EQ(36u, node->ValuesOffset());      // not 8-aligned
	EXPECT_EQ(52u, node->UsedSize());
	node->KeyLengths()[0] = 1;
	node->KeyLengths()[1] = 3;
	node->Values()[0] = 2051;
	node->Values()[1] = 0x1122334455667788ll;
	EXPECT_EQ(2051, kel_load<int64_t>(buffer.data() + 36));
	EXPECT_EQ(0x88, buffer[44]);

	uint16_t length = 0;
	const uint8_t* key = node->KeyAt(1, &length);
	ASSERT_NE(nullptr, key);
	EXPECT_EQ(2, length);
	EXPECT_EQ(buffer.data() + 29, key);
	EXPECT_EQ(nullptr, node->KeyAt(2, &length));
	EXPECT_EQ(nullptr, node->KeyAt(-1, &length));
	EXPECT_TRUE(node->IsLeaf());
	EXPECT_EQ(BPLUSTREE_NULL_LINK, kel_load<int64_t>(buffer.data() + 16));
}

TEST(Layout, DuplicateLinksPackTypeOffsetAndFragment)
{
	int64_t link = bplustree_node::MakeLink(BPLUSTREE_LINK_DUPLICATE_FRAGMENT, 5 * 1024, 9);
	EXPECT_EQ(uint64_t(0xC000000000001409ull), uint64_t(link));
	EXPECT_EQ(uint32_t(BPLUSTREE_LINK_DUPLICATE_FRAGMENT), bplustree_node::LinkType(link));
	EXPECT_EQ(5 * 1024, bplustree_node::FragmentOffset(link));
	EXPECT_EQ(9u, bplustree_node::FragmentIndex(link));
	EXPECT_TRUE(bplustree_node::IsDuplicate(link));
	EXPECT_FALSE(bplustree_node::IsDuplicate(123456));
}

TEST(Layout, SmallDataRecordsAreNamePlusDataPlusTwelveBytes)
{
	std::vector<uint8_t> block(1024, 0);
	kel_inode* inode = reinterpret_cast<kel_inode*>(block.data());
	inode->inode_size = 1024;
	small_data* item = reinterpret_cast<small_data*>(inode->SmallDataStart());
	EXPECT_EQ(block.data() + 232, reinterpret_cast<uint8_t*>(item));
	EXPECT_TRUE(item->IsLast(inode));  // no name: end of list

	item->type = KEL_STRING_TYPE;
	item->name_size = 1;
	item->data_size = 5;
	EXPECT_EQ(18u, item->Size());
	EXPECT_EQ(block.data() + 240, reinterpret_cast<uint8_t*>(item->Name()));
	EXPECT_EQ(block.data() + 244, item->Data());  // 8 + name + 3
	EXPECT_EQ(block.data() + 250, reinterpret_cast<uint8_t*>(item->Next()));
	EXPECT_FALSE(item->IsLast(inode));

	// A record may not start later than 8 bytes before the end of the block.
	small_data* late = reinterpret_cast<small_data*>(block.data() + 1024 - 7);
	EXPECT_TRUE(late->IsLast(inode));
}

TEST(Layout, BitmapBitsCountFromTheLowBitOfEachWord)
{
	std::vector<uint8_t> bitmap(8, 0);
	bitmap_set(bitmap.data(), 0);
	bitmap_set(bitmap.data(), 33);
	EXPECT_EQ(1u, kel_load<uint32_t>(bitmap.data()));
	EXPECT_EQ(2u, kel_load<uint32_t>(bitmap.data() + 4));
	EXPECT_TRUE(bitmap_is_set(bitmap.data(), 33));
	bitmap_clear(bitmap.data(), 33);
	EXPECT_FALSE(bitmap_is_set(bitmap.data(), 33));
	EXPECT_TRUE(bitmap_is_set(bitmap.data(), 0));
}

TEST(Layout, LogBlockListSpansAsManyBlocksAsItsNumbersNeed)
{
	// 2048-byte blocks hold 256 numbers: the count and 255 block numbers.
	EXPECT_EQ(1u, log_list_blocks(1, 2048));
	EXPECT_EQ(1u, log_list_blocks(255, 2048));
	EXPECT_EQ(2u, log_list_blocks(256, 2048));
	EXPECT_EQ(3u, log_list_blocks(300, 1024));
}

}  // namespace
