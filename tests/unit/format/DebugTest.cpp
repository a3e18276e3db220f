// The debug dumps print their fixed line formats.

#include "core/Debug.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Checks the debug dumps line by line without a volume. Each test builds a record in memory and
// dumps it; the printer hook appends the text to this string, and lines() cuts it up for
// comparison. The string is shared by all tests: SetUp empties it, and a test that looks at
// several dumps one by one has to empty it in between. Besides well-formed records, the tests dump
// damaged ones, which must be reported without reading past their ends.
std::string gOutput;

// Formats twice: the first pass only measures, the second fills a buffer of that length plus the
// terminator. The first pass uses up the argument list it is given, so it works on a copy. Only
// the characters without the terminator are appended.
int capture(const char* format, va_list args)
{
	va_list copy;
	va_copy(copy, args);
	int length = vsnprintf(nullptr, 0, format, copy);
	va_end(copy);
	std::vector<char> text(size_t(length) + 1);
	vsnprintf(text.data(), text.size(), format, args);
	gOutput.append(text.data(), size_t(length));
	return length;
}

// Splits at newlines. Empty lines in the middle are kept, while a final newline adds none:
// "a\n\nb\n" gives "a", "" and "b". The fixed line numbers in the node tests depend on this.
std::vector<std::string> lines(const std::string& text)
{
	std::vector<std::string> result;
	size_t start = 0;
	while (start < text.size()) {
		size_t end = text.find('\n', start);
		if (end == std::string::npos)
			end = text.size();
		result.push_back(text.substr(start, end - start));
		start = end + 1;
	}
	return result;
}

class DumpTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		gOutput.clear();
		// The previous printer is kept so that TearDown can put it back and later tests do not
		// print into gOutput.
		fPrevious = set_dump_printer(capture);
	}
	void TearDown() override { set_dump_printer(fPrevious); }

	void ExpectLines(const std::vector<std::string>& expected)
	{
		std::vector<std::string> actual = lines(gOutput);
		// The count is checked first because the loop indexes both lists. A failure here leaves
		// only this helper, not the calling test.
		ASSERT_EQ(expected.size(), actual.size()) << gOutput;
		for (size_t i = 0; i < expected.size(); i++)
			EXPECT_EQ(expected[i], actual[i]) << "line " << i;
	}

	dump_print_func fPrevious = nullptr;
};

TEST_F(DumpTest, TupelShowsPrintableBytesMostSignificantFirst)
{
	EXPECT_STREQ("CLEN", get_tupel(uint32_t(SUPER_BLOCK_CLEAN)));
	// The top byte is 0 and not printable, so it becomes a dot; 0x41, 0x42 and 0x43 follow as
	// letters.
	EXPECT_STREQ(".ABC", get_tupel(0x00414243));
	EXPECT_STREQ("...1", get_tupel(uint32_t(SUPER_MAGIC2)));
}

TEST_F(DumpTest, SuperBlock)
{
	disk_super_block superBlock;
	memset(&superBlock, 0, sizeof(superBlock));
	strcpy(superBlock.name, "Test");
	superBlock.magic1 = SUPER_MAGIC1;
	superBlock.fs_byte_order = BYTE_ORDER_MARK;
	superBlock.block_size = 2048;
	superBlock.block_shift = 11;
	superBlock.num_blocks = 32768;
	superBlock.used_blocks = 2216;
	superBlock.inode_size = 2048;
	superBlock.magic2 = SUPER_MAGIC2;
	superBlock.blocks_per_ag = 1;
	superBlock.ag_shift = 14;
	superBlock.num_ags = 2;
	superBlock.flags = SUPER_BLOCK_DIRTY;
	superBlock.log_blocks = block_run::Run(0, 3, 2048);
	superBlock.log_start = 7;
	superBlock.log_end = 19;
	// A wrong magic, to see it marked INVALID. Its bytes 0x12, 0x34, 0x56 and 0x78 read as ".4Vx".
	superBlock.magic3 = 0x12345678;
	superBlock.root_dir = block_run::Run(0, 2051, 1);
	superBlock.indices = block_run::Run(0, 2084, 1);

	dump_super_block(&superBlock);
	ExpectLines({
		"disk_super_block:",
		"  name           = Test",
		"  magic1         = 0x4b454c31 (KEL1) valid",
		"  fs_byte_order  = 0x42494745 (BIGE)",
		"  block_size     = 2048",
		"  block_shift    = 11",
		"  num_blocks     = 32768",
		"  used_blocks    = 2216",
		"  inode_size     = 2048",
		"  magic2         = 0xdd121031 (...1) valid",
		"  blocks_per_ag  = 1",
		"  ag_shift       = 14 (16384 bytes)",
		"  num_ags        = 2",
		"  flags          = 0x44495254 (DIRT)",
		"  log_blocks     = (0, 3, 2048)",
		"  log_start      = 7",
		"  log_end        = 19",
		"  magic3         = 0x12345678 (.4Vx) INVALID",
		"  root_dir       = (0, 2051, 1)",
		"  indices        = (0, 2084, 1)",
	});
}

TEST_F(DumpTest, SuperBlockWithUnterminatedNameAndHugeShift)
{
	disk_super_block superBlock;
	// Fills the name's 32 bytes without a terminator, so the dump has to stop at the end of the
	// field by itself.
	memset(&superBlock, 'x', sizeof(superBlock));
	// A shift of 200 is wider than any integer here, and the size is then shown as 0.
	superBlock.ag_shift = 200;
	dump_super_block(&superBlock);
	std::vector<std::string> actual = lines(gOutput);
	ASSERT_GE(actual.size(), 12u);
	EXPECT_EQ("  name           = " + std::string(32, 'x'), actual[1]);
	EXPECT_EQ("  ag_shift       = 200 (0 bytes)", actual[11]);
}

// The base for the inode tests, returned by value so that a test can change its copy. Fields not
// set here are zero.
kel_inode known_inode()
{
	kel_inode inode;
	memset(&inode, 0, sizeof(inode));
	inode.magic1 = INODE_MAGIC;
	inode.inode_num = block_run::Run(0, 100, 1);
	inode.uid = 1000;
	inode.gid = 100;
	inode.mode = S_FILE | 0644;
	inode.flags = INODE_IN_USE;
	// The seconds sit above the low 16 bits: 0x12345 is 74565, which the dump prints in brackets
	// behind the raw value. The 7 in the next field changes the raw number but not its seconds.
	inode.create_time = int64_t(0x12345) << 16;
	inode.last_modified_time = (int64_t(0x12346) << 16) | 7;
	inode.parent = block_run::Run(0, 50, 1);
	inode.inode_size = 2048;
	inode.etc = 0xABC;
	inode.data.direct[0] = block_run::Run(1, 2, 3);
	// direct[1] stays empty, so the dump has to skip it and still number this run 02.
	inode.data.direct[2] = block_run::Run(1, 9, 1);
	inode.data.max_direct_range = 8192;
	inode.data.indirect = block_run::Run(2, 0, 4);
	inode.data.max_indirect_range = 100000;
	inode.data.size = 5000;
	inode.pad[3] = 0x2A;
	return inode;
}

TEST_F(DumpTest, InodeWithItsDataStream)
{
	kel_inode inode = known_inode();
	dump_inode(&inode);
	// Empty runs in the data stream get no line, as with direct[01] and the double indirect run.
	// The empty attributes run of the inode is printed all the same.
	ExpectLines({
		"inode:",
		"  magic1             = 3bbe0ad9 (;...) valid",
		"  inode_num          = (0, 100, 1)",
		"  uid                = 1000",
		"  gid                = 100",
		"  mode               = 000081a4",
		"  flags              = 00000001",
		"  create_time        = 4886691840 (74565)",
		"  last_modified_time = 4886757383 (74566)",
		"  parent             = (0, 50, 1)",
		"  attributes         = (0, 0, 0)",
		"  type               = 0",
		"  inode_size         = 2048",
		"  etc                = 0x000abc",
		"  short_symlink      = -",
		"data_stream:",
		"  direct[00]                = (1, 2, 3)",
		"  direct[02]                = (1, 9, 1)",
		"  max_direct_range          = 8192",
		"  indirect                  = (2, 0, 4)",
		"  max_indirect_range        = 100000",
		"  max_double_indirect_range = 0",
		"  size                      = 5000",
		"  --",
		"  pad[0]             = 00000000",
		"  pad[1]             = 00000000",
		"  pad[2]             = 00000000",
		"  pad[3]             = 0000002a",
	});
}

TEST_F(DumpTest, ShortSymlinkTargetIsBoundedByItsField)
{
	kel_inode inode = known_inode();
	inode.mode = S_SYMLINK | 0777;
	memset(inode.short_symlink, 'a', sizeof(inode.short_symlink));  // no terminator
	// A different letter in the padding: a dump that ran on into it would no longer match the 144
	// a's.
	memset(inode.pad, 'b', sizeof(inode.pad));
	dump_inode(&inode);
	std::vector<std::string> actual = lines(gOutput);
	ASSERT_GE(actual.size(), 15u);
	EXPECT_EQ("  short_symlink      = " + std::string(144, 'a'), actual[14]);

	// The printer appends, so without this the second dump would land behind the first and index
	// 14 would still show the old line.
	gOutput.clear();
	// With this flag the text lives in the data stream, so the field must not be printed as text.
	inode.flags |= INODE_LONG_SYMLINK;
	dump_inode(&inode);
	actual = lines(gOutput);
	ASSERT_GE(actual.size(), 15u);
	EXPECT_EQ("  short_symlink      = -", actual[14]);
}

TEST_F(DumpTest, TreeHeader)
{
	// The values are given by position, in the order of the printed lines. The root node lies one
	// node size into the tree, and the tree is two node sizes long.
	bplustree_header header = {BTREE_MAGIC, 1024, 1, BPLUSTREE_INT64_TYPE, 1024, -1, 2048};
	dump_bplustree_header(&header);
	ExpectLines({
		"bplustree_header:",
		"  magic                = 0x69f6c2e8 (i...) valid",
		"  node_size            = 1024",
		"  max_number_of_levels = 1",
		"  data_type            = 3",
		"  root_node_pointer    = 1024",
		"  free_node_pointer    = -1",
		"  maximum_size         = 2048",
	});
}

// A leaf in an exactly node-sized buffer, so that a read beyond it is caught
// by the address sanitizer.
struct leaf {
	// The buffer has to stay declared before node, which is initialised from it. A copied leaf
	// would have its own buffer but still point into the old one.
	std::vector<uint8_t> buffer = std::vector<uint8_t>(BPLUSTREE_NODE_SIZE, 0);
	bplustree_node* node = reinterpret_cast<bplustree_node*>(buffer.data());

	// The entries have to fit into one node. Count and total key length are set first, because the
	// positions of the two arrays behind the keys are computed from them.
	leaf(const std::vector<std::pair<std::string, int64_t>>& entries)
	{
		node->Initialize();
		uint16_t length = 0;
		for (const auto& entry : entries)
			length = uint16_t(length + entry.first.size());
		node->all_key_count = uint16_t(entries.size());
		node->all_key_length = length;
		uint16_t end = 0;
		for (size_t i = 0; i < entries.size(); i++) {
			memcpy(node->Keys() + end, entries[i].first.data(), entries[i].first.size());
			end = uint16_t(end + entries[i].first.size());
			// The array stores where each key ends, not how long it is: ".", ".." and "notes.txt"
			// give 1, 3 and 12.
			node->KeyLengths()[i] = end;
			node->SetValueAt(int32_t(i), entries[i].second);
		}
	}
};

// The six lines that start a node dump. The links are -1 because Initialize leaves them unset.
const std::vector<std::string> kLeafHead(uint32_t count, uint32_t length)
{
	return {
		"bplustree_node:",
		"  left_link      = -1",
		"  right_link     = -1",
		"  overflow_link  = -1",
		"  all_key_count  = " + std::to_string(count),
		"  all_key_length = " + std::to_string(length),
	};
}

TEST_F(DumpTest, StringLeafWithVolumeAddresses)
{
	// With a shift of 14, the value 3 * 16384 + 77 = 49229 is shown as group 3, block 77. 2051 is
	// below 16384 and stays in group 0.
	leaf directory({{".", 2051}, {"..", 2051}, {"notes.txt", (int64_t(3) << 14) | 77}});
	bplustree_header header = {BTREE_MAGIC, 1024, 1, BPLUSTREE_STRING_TYPE, 1024, -1, 2048};
	dump_bplustree_node(directory.node, &header, 14);

	std::vector<std::string> expected = kLeafHead(3, 12);
	expected.insert(expected.end(), {
		"",
		"   0. \".\" (1 bytes) -> 2051 (0, 2051)",
		"   1. \"..\" (2 bytes) -> 2051 (0, 2051)",
		"   2. \"notes.txt\" (9 bytes) -> 49229 (3, 77)",
	});
	ExpectLines(expected);
}

TEST_F(DumpTest, NumericLeafWithDuplicateLinks)
{
	int64_t seven = 7;
	int64_t minusOne = -1;
	// The keys are the raw eight bytes of the numbers. A link packs its type, the node's offset
	// and the fragment index into one value; the dump prints it without the type bits, so 3072 and
	// fragment 5 give 3077.
	leaf index({{std::string(reinterpret_cast<char*>(&seven), 8),
			bplustree_node::MakeLink(BPLUSTREE_LINK_DUPLICATE_FRAGMENT, 3072, 5)},
		{std::string(reinterpret_cast<char*>(&minusOne), 8),
			bplustree_node::MakeLink(BPLUSTREE_LINK_DUPLICATE_NODE, 4096)}});
	bplustree_header header = {BTREE_MAGIC, 1024, 1, BPLUSTREE_INT64_TYPE, 1024, -1, 5120};
	dump_bplustree_node(index.node, &header, -1);

	std::vector<std::string> expected = kLeafHead(2, 16);
	expected.insert(expected.end(), {
		"",
		"   0. int64 = 7 (0x7) (8 bytes) -> 3077 (duplicate fragment 5)",
		"   1. int64 = -1 (0xffffffffffffffff) (8 bytes) -> 4096 (duplicate node)",
	});
	ExpectLines(expected);
}

TEST_F(DumpTest, NodeWithoutHeaderShowsOnlyItsHead)
{
	leaf directory({{".", 5}});
	// Without a header the key type is unknown, so neither entries nor the blank line before them
	// appear.
	dump_bplustree_node(directory.node);
	ExpectLines(kLeafHead(1, 1));
}

TEST_F(DumpTest, EmptyNodeIsShownAsHexDump)
{
	leaf empty({});
	bplustree_header header = {BTREE_MAGIC, 1024, 1, BPLUSTREE_STRING_TYPE, 1024, -1, 2048};
	dump_bplustree_node(empty.node, &header, -1);
	std::vector<std::string> actual = lines(gOutput);
	// Six head lines, a blank one, and 1024 bytes at 16 per line.
	ASSERT_EQ(6u + 1 + 64, actual.size());
	EXPECT_EQ("", actual[6]);
	EXPECT_EQ(" ffffffff ffffffff ffffffff ffffffff  ................", actual[7]);
	// The third link fills the first eight bytes, and the zero count and key length follow. 46
	// characters cover the hex columns and the text of the link only.
	EXPECT_EQ(" ffffffff ffffffff 00000000 00000000  ........", actual[8].substr(0, 46));
}

TEST_F(DumpTest, DamagedNodesAreDumpedWithoutReadingBeyondTheNode)
{
	bplustree_header header = {BTREE_MAGIC, 1024, 1, BPLUSTREE_STRING_TYPE, 1024, -1, 2048};
	{
		SCOPED_TRACE("key length beyond the maximum");
		gOutput.clear();
		leaf damaged({{"a", 1}, {"b", 2}});
		// An end offset of 300 makes the first key 300 bytes long. The dump reports it, leaves out
		// the second key and goes on to the hex dump.
		damaged.node->KeyLengths()[0] = 300;
		dump_bplustree_node(damaged.node, &header, -1);
		std::vector<std::string> actual = lines(gOutput);
		ASSERT_EQ(6u + 1 + 1 + 64, actual.size());
		EXPECT_EQ("   0. Invalid length (300)!!", actual[7]);
	}
	{
		SCOPED_TRACE("key area larger than the node");
		gOutput.clear();
		leaf damaged({{"a", 1}});
		// The arrays behind such a key area would lie far outside the node, so no entry is printed
		// at all.
		damaged.node->all_key_length = 60000;
		dump_bplustree_node(damaged.node, &header, -1);
		EXPECT_EQ(6u + 1 + 64, lines(gOutput).size());
	}
	{
		SCOPED_TRACE("header claiming a node size larger than the node");
		gOutput.clear();
		bplustree_header wide = header;
		// The hex dump must keep to the real node size: still 64 lines, not the 65536 that a size
		// of 1 MiB would ask for.
		wide.node_size = 1u << 20;
		leaf damaged({});
		dump_bplustree_node(damaged.node, &wide, -1);
		EXPECT_EQ(6u + 1 + 64, lines(gOutput).size());
	}
	{
		SCOPED_TRACE("a 256-byte key is a valid key");
		gOutput.clear();
		// The upper limit itself: 256 bytes are listed as a normal entry, with no hex dump after
		// it.
		leaf longKey({{std::string(256, 'k'), 9}});
		dump_bplustree_node(longKey.node, &header, -1);
		std::vector<std::string> actual = lines(gOutput);
		ASSERT_EQ(8u, actual.size());
		EXPECT_EQ("   0. \"" + std::string(256, 'k') + "\" (256 bytes) -> 9", actual[7]);
	}
}

TEST_F(DumpTest, HexDumpPadsTheLastLine)
{
	uint8_t bytes[20];
	for (int i = 0; i < 20; i++)
		bytes[i] = uint8_t('A' + i);
	bytes[1] = 0x1D;  // below 30: shown as '.'
	dump_block(bytes, sizeof(bytes));
	// Twenty bytes make one full line and a rest of four. The 29 spaces stand for three missing
	// groups of nine characters and the two in front of the text, which keeps the text column
	// aligned.
	ExpectLines({
		" 411d4344 45464748 494a4b4c 4d4e4f50  A.CDEFGHIJKLMNOP",
		" 51525354" + std::string(29, ' ') + "QRST",
	});
}

TEST_F(DumpTest, BlockRunWithPrefix)
{
	// The group is signed and the start is not: -1 stays -1, while 65535 must not turn into -1.
	dump_block_run("run ", block_run::Run(-1, 65535, 7));
	ExpectLines({"run (-1, 65535, 7)"});
}

}  // namespace
