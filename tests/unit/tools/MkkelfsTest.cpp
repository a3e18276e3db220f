// mkkelfs end to end: the images it writes are parsed here record by record,
// independently of the formatter's own code.

#include "core/kel.h"
#include "platform/posio.h"
#include "platform/status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Compared to the byte, both at the start of the help text and inside the errors that with_usage
// builds.
const char kUsage[] = "usage: mkkelfs [-b BLOCK_SIZE] [-n NAME] [-f] IMAGE [SIZE]";

struct run_result {
	int exit_code;
	std::string out;
	std::string err;
};

// Reads in binary, so whole images can be compared. A missing or empty file gives an empty string.
std::string read_text(const fs::path& path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

// Owns a directory of its own for as long as the object lives and removes it with everything in
// it, so images of one test case cannot influence the next.
class ScratchDirectory {
public:
	ScratchDirectory()
	{
		std::string pattern = ::testing::TempDir() + "mkkelfs-XXXXXX";
		// mkdtemp replaces the X's in place, so it needs a writable, null-terminated buffer rather
		// than the string's c_str().
		std::vector<char> buffer(pattern.begin(), pattern.end());
		buffer.push_back('\0');
		fPath = mkdtemp(buffer.data());
	}
	~ScratchDirectory() { fs::remove_all(fPath); }

	const fs::path& Path() const { return fPath; }
	fs::path operator/(const std::string& name) const { return fPath / name; }

	// Runs the program in this directory with `arguments` (split by the shell).
	run_result Run(const std::string& arguments, const char* program = MKKELFS_PATH) const
	{
		// Changing the directory first lets the tests name the image just `img`, which is also how
		// it appears in the expected messages. Input comes from /dev/null, so a program that reads
		// from it gets end of file instead of waiting. The two output files are truncated by each
		// run, so a result never holds text of an earlier one.
		std::string command = "cd '" + fPath.string() + "' && '" + program + "' " + arguments
			+ " >.out 2>.err </dev/null";
		int status = system(command.c_str());
		run_result result;
		// -1 matches none of the expected exit codes, so an abnormal end fails the caller's check.
		result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
		result.out = read_text(fPath / ".out");
		result.err = read_text(fPath / ".err");
		return result;
	}

private:
	fs::path fPath;
};

// A read-only view of an image file with the format's address arithmetic.
class Image {
public:
	// The super block is read once, here, and all address arithmetic uses that copy. After
	// formatting an image again, open a new Image, or the old block size and group shift would be
	// applied to the new contents.
	explicit Image(const fs::path& path)
	{
		fFD = open(path.c_str(), O_RDONLY);
		if (fFD >= 0)
			read_pos(fFD, KEL_SUPER_BLOCK_OFFSET, &fSuperBlock, sizeof(fSuperBlock));
	}
	~Image()
	{
		if (fFD >= 0)
			close(fFD);
	}

	bool IsOpen() const { return fFD >= 0; }
	const disk_super_block& SuperBlock() const { return fSuperBlock; }
	uint32_t BlockSize() const { return fSuperBlock.block_size; }

	// Turns a run's group and start into an absolute block number; the length plays no part. With
	// a shift of 13, group 8 and start 1 give (8 << 13) | 1 = 65537.
	off_t ToBlock(block_run run) const
	{
		return (off_t(run.allocation_group) << fSuperBlock.ag_shift) | run.start;
	}

	// The buffer starts out as zeros, so whatever a short or failed read does not fill stays zero.
	std::vector<uint8_t> Block(off_t block) const
	{
		std::vector<uint8_t> data(BlockSize(), 0);
		read_pos(fFD, block * BlockSize(), data.data(), data.size());
		return data;
	}

	kel_inode Inode(block_run run) const
	{
		std::vector<uint8_t> data = Block(ToBlock(run));
		kel_inode inode;
		memcpy(&inode, data.data(), sizeof(inode));
		return inode;
	}

	// The bytes after the fixed part of the inode.
	std::vector<uint8_t> SmallData(block_run run) const
	{
		// An inode has a block to itself, so this is everything from the end of the struct to the
		// end of that block.
		std::vector<uint8_t> data = Block(ToBlock(run));
		return std::vector<uint8_t>(data.begin() + sizeof(kel_inode), data.end());
	}

	// The first `size` bytes of a stream, through its direct runs.
	std::vector<uint8_t> Stream(const kel_inode& inode, size_t size) const
	{
		// Appends whole blocks until `size` is reached, then cuts the excess: 2048 bytes from
		// 8192-byte blocks means reading one block and dropping 6144 bytes. Unused runs have
		// length 0 and add nothing. If the runs hold less than `size`, the resize pads with zeros.
		std::vector<uint8_t> stream;
		for (const block_run& run : inode.data.direct) {
			for (uint16_t i = 0; i < run.length && stream.size() < size; i++) {
				std::vector<uint8_t> data = Block(ToBlock(run) + i);
				stream.insert(stream.end(), data.begin(), data.end());
			}
		}
		stream.resize(size);
		return stream;
	}

	bool IsMarked(off_t block) const
	{
		// The bitmap blocks of all groups lie together right behind block 0. With a shift of 13
		// and one 1024-byte bitmap block per group, block 65537 is bit 1 of group 8, found in
		// block 1 + 8 * 1 + 0 = 9.
		off_t group = block >> fSuperBlock.ag_shift;
		off_t bit = block & ((off_t(1) << fSuperBlock.ag_shift) - 1);
		uint32_t bitsPerBlock = BlockSize() * 8;
		off_t bitmapBlock = 1 + group * fSuperBlock.blocks_per_ag + bit / bitsPerBlock;
		std::vector<uint8_t> data = Block(bitmapBlock);
		return bitmap_is_set(data.data(), uint32_t(bit % bitsPerBlock));
	}

private:
	int fFD = -1;
	disk_super_block fSuperBlock = {};
};

typedef std::vector<std::pair<std::string, int64_t>> entry_list;

// The entries of a single-leaf tree, checking its header on the way.
entry_list read_tree(const Image& image, const kel_inode& inode, uint32_t dataType)
{
	entry_list entries;
	// Two nodes of 1024 bytes: the header, then the only leaf. The fixed offsets used below depend
	// on this.
	EXPECT_EQ(2048, inode.data.size);
	std::vector<uint8_t> stream = image.Stream(inode, 2048);
	// Points into `stream`, as `leaf` does below, so the vector must stay unchanged while they are
	// in use.
	const bplustree_header* header = reinterpret_cast<const bplustree_header*>(stream.data());
	EXPECT_EQ(BTREE_MAGIC, header->magic);
	EXPECT_EQ(1024u, header->node_size);
	EXPECT_EQ(1u, header->max_number_of_levels);
	EXPECT_EQ(dataType, header->data_type);
	// Node pointers are byte offsets into the stream, so 1024 is the second node. With a single
	// level the root is the leaf itself and there is nothing to descend through.
	EXPECT_EQ(1024, header->root_node_pointer);
	EXPECT_EQ(BPLUSTREE_NULL_LINK, header->free_node_pointer);
	EXPECT_EQ(2048, header->maximum_size);

	const bplustree_node* leaf = reinterpret_cast<const bplustree_node*>(stream.data() + 1024);
	EXPECT_EQ(BPLUSTREE_NULL_LINK, leaf->left_link);
	EXPECT_EQ(BPLUSTREE_NULL_LINK, leaf->right_link);
	EXPECT_TRUE(leaf->IsLeaf());
	EXPECT_LE(leaf->UsedSize(), 1024u);
	// Keys come with a length and are copied by it, not up to a null byte. Entries keep the leaf's
	// order, which the comparison of "." and ".." with the root directory relies on.
	for (int32_t i = 0; i < leaf->all_key_count; i++) {
		uint16_t length = 0;
		const uint8_t* key = leaf->KeyAt(i, &length);
		entries.emplace_back(std::string(reinterpret_cast<const char*>(key), length),
			leaf->ValueAt(i));
	}
	return entries;
}

// Checks one inode against what its place in the creation order demands. All checks are non-fatal,
// so one run shows every field that differs.
void expect_node(const Image& image, const kel_inode& inode, block_run self, int32_t mode,
	uint32_t type, block_run parent, int64_t createSeconds, int unique)
{
	EXPECT_EQ(INODE_MAGIC, inode.magic1);
	// An inode's number is its own run, so this also proves that the run led to the right block.
	EXPECT_EQ(self, inode.inode_num);
	EXPECT_EQ(int32_t(geteuid()), inode.uid);
	EXPECT_EQ(int32_t(getegid()), inode.gid);
	EXPECT_EQ(mode, inode.mode) << std::hex << inode.mode;
	EXPECT_EQ(INODE_IN_USE, inode.flags);
	// Times hold the seconds above the low 16 bits. The creation time leaves those bits at 0,
	// while the modification time puts `unique` there: the node with number 3 has (seconds << 16)
	// | 3.
	EXPECT_EQ(createSeconds << 16, inode.create_time);
	EXPECT_EQ(inode.create_time | unique, inode.last_modified_time);
	EXPECT_EQ(parent, inode.parent);
	EXPECT_TRUE(inode.attributes.IsZero());
	EXPECT_EQ(type, inode.type);
	EXPECT_EQ(int32_t(image.BlockSize()), inode.inode_size);
	// Nodes outside a directory carry no name and no attributes.
	std::vector<uint8_t> smallData = image.SmallData(self);
	EXPECT_EQ(std::vector<uint8_t>(smallData.size(), 0), smallData);
}

// What check_fresh_volume found on its way. It is only partly filled if the check gave up early,
// so look at the size of `order` before relying on it.
struct fresh_volume {
	kel_inode root;
	kel_inode indices;
	std::map<std::string, block_run> index_runs;
	std::vector<block_run> order;   // inode runs in creation order
};

// Everything a fresh volume must hold; the image must have been written with
// numBlocks blocks between the times given.
fresh_volume check_fresh_volume(const Image& image, off_t numBlocks, time_t before,
	time_t after)
{
	fresh_volume volume = {};
	const disk_super_block& superBlock = image.SuperBlock();
	EXPECT_TRUE(is_valid_super_block(superBlock));
	EXPECT_EQ(numBlocks, superBlock.num_blocks);
	EXPECT_EQ(superBlock.block_size, uint32_t(superBlock.inode_size));
	EXPECT_EQ(SUPER_BLOCK_CLEAN, superBlock.flags);
	EXPECT_EQ(0, superBlock.log_start);
	EXPECT_EQ(0, superBlock.log_end);
	EXPECT_EQ(0, superBlock.log_blocks.allocation_group);
	// Block 0 holds the super block, the bitmap blocks of all groups follow, and the log starts
	// right after them.
	EXPECT_EQ(1 + superBlock.num_ags * superBlock.blocks_per_ag, superBlock.log_blocks.start);
	// A sixteenth of the volume, but at least 64 and at most 2048 blocks: 8192 blocks give 512,
	// 1024 blocks give 64, and 131072 blocks would give 8192 and are capped at 2048.
	off_t logLength = std::min<off_t>(std::max<off_t>(numBlocks / 16, 64), 2048);
	EXPECT_EQ(logLength, superBlock.log_blocks.length);
	for (int32_t word : superBlock.pad)
		EXPECT_EQ(0, word);

	// The creation time is one second of the run; every node has it.
	int64_t seconds = image.Inode(superBlock.root_dir).create_time >> 16;
	// The exact second is not known, only that it lies between the times taken around the run.
	// From here on the root's own value is used, so the other nodes must match it exactly.
	EXPECT_GE(seconds, int64_t(before));
	EXPECT_LE(seconds, int64_t(after));

	block_run none = {};
	volume.root = image.Inode(superBlock.root_dir);
	// The root is its own parent, which is why both of its entries below lead to the same block.
	expect_node(image, volume.root, superBlock.root_dir, S_KEY_STRING | S_DIRECTORY | 0755, 0,
		superBlock.root_dir, seconds, 0);
	int64_t rootID = image.ToBlock(superBlock.root_dir);
	EXPECT_EQ((entry_list{{".", rootID}, {"..", rootID}}),
		read_tree(image, volume.root, BPLUSTREE_STRING_TYPE));

	volume.indices = image.Inode(superBlock.indices);
	// The indices root is its own parent as well, not a child of the root directory. It is the
	// second node made, hence the 1.
	expect_node(image, volume.indices, superBlock.indices, KEL_INDICES_ROOT_MODE, 0,
		superBlock.indices, seconds, 1);
	entry_list indexEntries = read_tree(image, volume.indices, BPLUSTREE_STRING_TYPE);
	// The loop below looks up three different names, so a count of three leaves no room for a
	// stray entry.
	EXPECT_EQ(3u, indexEntries.size());

	volume.order = {superBlock.root_dir, superBlock.indices};
	struct expected_index {
		const char* name;
		int32_t mode;
		uint32_t type;
		uint32_t data_type;
	};
	// In creation order: the running `unique` number and the layout check in
	// HoldsACleanVolumeLaidOutLikeTheCoreWould both depend on it.
	const expected_index indices[] = {
		{"name", S_INDEX_DIRECTORY | S_KEY_STRING | S_DIRECTORY, KEL_STRING_TYPE,
			BPLUSTREE_STRING_TYPE},
		{"size", S_INDEX_DIRECTORY | S_KEY_INT64 | S_DIRECTORY, KEL_INT64_TYPE,
			BPLUSTREE_INT64_TYPE},
		{"last_modified", S_INDEX_DIRECTORY | S_KEY_INT64 | S_DIRECTORY, KEL_INT64_TYPE,
			BPLUSTREE_INT64_TYPE},
	};
	// Continues after the 0 of the root and the 1 of the indices root, so the three indices carry
	// 2, 3 and 4.
	int unique = 2;
	for (const expected_index& index : indices) {
		SCOPED_TRACE(index.name);
		block_run run = none;
		// A tree value is an absolute block number and is split back into a run, the reverse of
		// ToBlock: with a shift of 13, 65537 becomes group 8, start 1.
		for (const auto& entry : indexEntries) {
			if (entry.first == index.name)
				run = block_run::Run(int32_t(entry.second >> superBlock.ag_shift),
					uint16_t(entry.second & ((1 << superBlock.ag_shift) - 1)), 1);
		}
		// Going on with a zero run would read block 0 as an inode and bury the real failure under
		// others.
		if (run.IsZero()) {
			ADD_FAILURE() << "no entry in the indices root";
			return volume;
		}
		kel_inode inode = image.Inode(run);
		expect_node(image, inode, run, index.mode, index.type, superBlock.indices, seconds,
			unique++);
		// Nothing is indexed yet: the root has no name, no node is a file.
		EXPECT_TRUE(read_tree(image, inode, index.data_type).empty());
		volume.index_runs[index.name] = run;
		volume.order.push_back(run);
	}

	// The bitmap marks the reserved area and the blocks of these five nodes,
	// nothing else.
	std::set<off_t> used;
	for (off_t block = 0; block < off_t(superBlock.log_blocks.start) + superBlock.log_blocks.length;
			block++)
		used.insert(block);
	for (const block_run& run : volume.order) {
		kel_inode inode = image.Inode(run);
		// insert() answers false for a block already in the set, so this finds nodes that overlap
		// each other or the reserved area.
		EXPECT_TRUE(used.insert(image.ToBlock(run)).second) << "inode block used twice";
		for (const block_run& data : inode.data.direct) {
			for (uint16_t i = 0; i < data.length; i++)
				EXPECT_TRUE(used.insert(image.ToBlock(data) + i).second) << "block used twice";
		}
		// Only direct runs are collected above, so the set is complete only if the stream needs no
		// indirect blocks.
		EXPECT_TRUE(inode.data.indirect.IsZero());
		EXPECT_TRUE(inode.data.double_indirect.IsZero());
	}
	EXPECT_EQ(off_t(used.size()), superBlock.used_blocks);

	// Bitmaps cover whole groups and may reach past the end of the volume: one 2048-byte bitmap
	// block has 16384 bits, while a 4 MiB volume has 2048 blocks. The bits beyond the end are in
	// no node's runs, so the loop expects them to be clear.
	off_t bitmapBits = off_t(superBlock.num_ags) * superBlock.blocks_per_ag
		* superBlock.block_size * 8;
	off_t marked = 0;
	for (int32_t g = 0; g < superBlock.num_ags; g++) {
		for (int32_t k = 0; k < superBlock.blocks_per_ag; k++) {
			std::vector<uint8_t> data = image.Block(1 + g * superBlock.blocks_per_ag + k);
			for (uint32_t bit = 0; bit < superBlock.block_size * 8; bit++) {
				// The group's first block, plus the bits of its earlier bitmap blocks, plus the
				// position in this one. With a shift of 13, bit 5 of group 1's first bitmap block
				// is block 8197.
				off_t block = (off_t(g) << superBlock.ag_shift)
					+ off_t(k) * superBlock.block_size * 8 + bit;
				bool set = bitmap_is_set(data.data(), bit);
				marked += set ? 1 : 0;
				// Checked both ways: a used block that is not marked fails just as a marked block
				// that nobody uses. The first mismatch ends the check, since a shifted bitmap
				// would otherwise report thousands.
				if (set != (used.count(block) == 1)) {
					ADD_FAILURE() << "bitmap bit of block " << block << " is " << set;
					return volume;
				}
			}
		}
	}
	EXPECT_EQ(superBlock.used_blocks, marked);
	EXPECT_LE(numBlocks, bitmapBits);
	return volume;
}

// #pragma mark - images of every block size

class FreshImage : public ::testing::TestWithParam<uint32_t> {
protected:
	// The fixture is built anew for each parameter, so every block size formats in an empty
	// directory.
	ScratchDirectory fScratch;
};

TEST_P(FreshImage, HoldsACleanVolumeLaidOutLikeTheCoreWould)
{
	uint32_t blockSize = GetParam();
	// Taken right around the run, so that the window for the creation time is as narrow as
	// possible.
	time_t before = time(nullptr);
	run_result result = fScratch.Run("-b " + std::to_string(blockSize) + " -n 'Test Volume' img 8M");
	time_t after = time(nullptr);
	ASSERT_EQ(0, result.exit_code) << result.err;
	EXPECT_EQ("", result.err);
	EXPECT_EQ(off_t(8) << 20, off_t(fs::file_size(fScratch / "img")));

	Image image(fScratch / "img");
	ASSERT_TRUE(image.IsOpen());
	const disk_super_block& superBlock = image.SuperBlock();
	EXPECT_STREQ("Test Volume", superBlock.name);
	EXPECT_EQ(blockSize, superBlock.block_size);
	EXPECT_EQ(uint32_t(1) << superBlock.block_shift, blockSize);
	EXPECT_EQ(1, superBlock.blocks_per_ag);
	// One bitmap block describes a whole group here, so a group has as many blocks as that block
	// has bits: 1024 * 8 = 8192, a shift of 13.
	EXPECT_EQ(int64_t(blockSize) * 8, int64_t(1) << superBlock.ag_shift);
	fresh_volume volume = check_fresh_volume(image, (off_t(8) << 20) / blockSize, before, after);

	// With one group, the nodes follow the log one after another, each inode
	// directly followed by the blocks of its tree's two nodes and no more,
	// plenty of free space or not: a tree the core makes gives back its
	// preallocation too.
	ASSERT_EQ(5u, volume.order.size());
	// The block where the next inode has to be. With 1024-byte blocks the log takes blocks 2 to
	// 513, so the root is at 514 with its tree in 515 and 516, and the indices root follows at
	// 517.
	off_t next = off_t(superBlock.log_blocks.start) + superBlock.log_blocks.length;
	// 2048 / blockSize is 0 for the two larger sizes, where both nodes share one block; the
	// maximum makes that 1. Only 1024-byte blocks need 2.
	const uint16_t treeBlocks = uint16_t(std::max<uint32_t>(1, 2048 / blockSize));
	for (const block_run& run : volume.order) {
		SCOPED_TRACE(image.ToBlock(run));
		EXPECT_EQ(next, image.ToBlock(run));
		kel_inode inode = image.Inode(run);
		EXPECT_EQ(block_run::Run(0, uint16_t(next + 1), treeBlocks), inode.data.direct[0]);
		EXPECT_TRUE(inode.data.direct[1].IsZero());
		// Counts the allocated bytes, not the used ones: with 8192-byte blocks the range is 8192
		// although the stream's size is 2048.
		EXPECT_EQ(int64_t(treeBlocks) * blockSize, inode.data.max_direct_range);
		EXPECT_EQ(2048, inode.data.size);
		next += 1 + treeBlocks;
	}
	// Nothing is skipped between the nodes, so the first block after the last one equals the
	// number of blocks in use: 514 + 5 * 3 = 529 for 1024-byte blocks.
	EXPECT_EQ(next, superBlock.used_blocks);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, FreshImage, ::testing::Values(1024, 2048, 4096, 8192),
	[](const ::testing::TestParamInfo<uint32_t>& info) {
		return "Block" + std::to_string(info.param);
	});

TEST(Mkkelfs, DefaultsToTwoKilobyteBlocksAndTheCallersOwnership)
{
	ScratchDirectory scratch;
	time_t before = time(nullptr);
	run_result result = scratch.Run("img 4M");
	ASSERT_EQ(0, result.exit_code) << result.err;
	Image image(scratch / "img");
	EXPECT_EQ(2048u, image.SuperBlock().block_size);
	EXPECT_STREQ("Untitled", image.SuperBlock().name);
	// 4 MiB in 2048-byte blocks makes 2048 of them. The ownership is compared in expect_node, with
	// this process's effective user and group.
	check_fresh_volume(image, 2048, before, time(nullptr));
}

TEST(Mkkelfs, PlacesTheRootDirectoryEightGroupsAway)
{
	// 1024-byte blocks make groups of 8192 blocks: 16 groups in 128 MiB.
	ScratchDirectory scratch;
	time_t before = time(nullptr);
	run_result result = scratch.Run("-b 1024 img 128M");
	ASSERT_EQ(0, result.exit_code) << result.err;
	Image image(scratch / "img");
	const disk_super_block& superBlock = image.SuperBlock();
	EXPECT_EQ(16, superBlock.num_ags);
	// All bitmap blocks and the log lie in group 0, so the very first block of group 8 is free for
	// the root, and its two tree blocks follow at 1 and 2.
	EXPECT_EQ(block_run::Run(8, 0, 1), superBlock.root_dir);
	EXPECT_EQ(block_run::Run(8, 1, 2), image.Inode(superBlock.root_dir).data.direct[0]);
	// The indices root is no plain directory: it stays in group 0.
	off_t reserved = off_t(superBlock.log_blocks.start) + superBlock.log_blocks.length;
	// With one bitmap block per group this is 1 + 16 + 2048 = 2065.
	EXPECT_EQ(block_run::Run(0, uint16_t(reserved), 1), superBlock.indices);
	check_fresh_volume(image, 131072, before, time(nullptr));
}

TEST(Mkkelfs, SmallestVolumeWorksWithoutPreallocation)
{
	// The smallest size is not written down here but taken from the program's own error message.
	// One block less must then be refused and exactly that size accepted, so the limit in the
	// message is tested as well.
	for (uint32_t blockSize : {1024u, 2048u, 4096u, 8192u}) {
		SCOPED_TRACE(blockSize);
		ScratchDirectory scratch;
		std::string option = "-b " + std::to_string(blockSize) + " ";
		run_result tooSmall = scratch.Run(option + "img 10K");
		ASSERT_EQ(1, tooSmall.exit_code);
		size_t at = tooSmall.err.find("(at least ");
		ASSERT_NE(std::string::npos, at) << tooSmall.err;
		// 10 is the length of "(at least "; strtoll stops at the first character after the digits.
		off_t minimum = strtoll(tooSmall.err.c_str() + at + 10, nullptr, 10);
		ASSERT_GT(minimum, 0);
		ASSERT_EQ(0, minimum % blockSize);

		run_result below = scratch.Run(option + "img " + std::to_string(minimum - blockSize));
		EXPECT_EQ(1, below.exit_code);
		// Neither of the two refused runs may leave a file behind. A leftover would also turn the
		// next run into one over an existing image.
		EXPECT_FALSE(fs::exists(scratch / "img"));

		time_t before = time(nullptr);
		run_result fits = scratch.Run(option + "img " + std::to_string(minimum));
		ASSERT_EQ(0, fits.exit_code) << fits.err;
		Image image(scratch / "img");
		fresh_volume volume = check_fresh_volume(image, minimum / blockSize, before,
			time(nullptr));
		kel_inode root = image.Inode(image.SuperBlock().root_dir);
		// A tree gets only the blocks it needs, even here: 2048 bytes rounded up to whole blocks,
		// which is 2048 for the two smaller block sizes and one block for the larger ones.
		EXPECT_EQ(std::max<int64_t>(2048, blockSize), root.data.max_direct_range);
	}
}

TEST(Mkkelfs, LargeSizeMakesASparseImage)
{
	ScratchDirectory scratch;
	run_result result = scratch.Run("-b 8192 img 64G");
	ASSERT_EQ(0, result.exit_code) << result.err;
	struct stat info;
	ASSERT_EQ(0, stat((scratch / "img").c_str(), &info));
	EXPECT_EQ(off_t(64) << 30, info.st_size);
	// st_blocks counts units of 512 bytes, whatever the volume's block size. By the rule in
	// check_fresh_volume the log alone spans 2048 * 8192 bytes, which is 16 MiB, so a log written
	// out in full would already reach the limit.
	EXPECT_LT(off_t(info.st_blocks) * 512, off_t(16) << 20);
	Image image(scratch / "img");
	EXPECT_TRUE(is_valid_super_block(image.SuperBlock()));
	EXPECT_EQ((off_t(64) << 30) / 8192, image.SuperBlock().num_blocks);
	// Only a sample: going through the whole bitmap would mean more than eight million blocks.
	EXPECT_TRUE(image.IsMarked(image.ToBlock(image.SuperBlock().root_dir)));
}

TEST(Mkkelfs, ExistingFileKeepsItsSizeAndNeedsForceOverAVolume)
{
	ScratchDirectory scratch;
	{
		std::ofstream file(scratch / "img", std::ios::binary);
		// These bytes cover the start of block 0 and reach into the area behind byte 512. They are
		// not zeros, so the run below needs -f. The file grows to 3 MiB with zeros after them.
		file << std::string(1000, 'z');
	}
	fs::resize_file(scratch / "img", 3 << 20);

	time_t before = time(nullptr);
	// No SIZE is given, so the volume takes the file's length: 3 MiB, or 768 blocks of 4096 bytes.
	run_result result = scratch.Run("-f -b 4096 img");
	ASSERT_EQ(0, result.exit_code) << result.err;
	EXPECT_EQ(off_t(3) << 20, off_t(fs::file_size(scratch / "img")));
	{
		Image image(scratch / "img");
		check_fresh_volume(image, (3 << 20) / 4096, before, time(nullptr));
		std::vector<uint8_t> head = image.Block(0);
		EXPECT_EQ('z', head[0]) << "bytes 0..511 are not the file system's";
	}

	// Given a SIZE, the program cuts the existing file down to it. The old volume had another
	// block size, so its structures lie where the new one has different ones. The full check below
	// would notice old bytes in the bitmap or behind an inode.
	result = scratch.Run("-f -b 1024 -n again img 2M");
	ASSERT_EQ(0, result.exit_code) << result.err;
	EXPECT_EQ(off_t(2) << 20, off_t(fs::file_size(scratch / "img")));
	Image image(scratch / "img");
	EXPECT_STREQ("again", image.SuperBlock().name);
	check_fresh_volume(image, 2048, before, time(nullptr));
}

TEST(Mkkelfs, InstalledAsMkfsKelfs)
{
	ScratchDirectory scratch;
	// The same program interface under its other path; both paths are macros set from outside the
	// source.
	run_result result = scratch.Run("img 1M", MKFS_KELFS_PATH);
	ASSERT_EQ(0, result.exit_code) << result.err;
	Image image(scratch / "img");
	EXPECT_TRUE(is_valid_super_block(image.SuperBlock()));
}

TEST(Mkkelfs, HelpAndVersionAnswerOnStandardOutput)
{
	struct {
		const char* arguments;
		std::string begins;
	} const cases[] = {
		{"-h", std::string(kUsage) + "\nMakes a fresh kelfs volume"},
		{"--help", std::string(kUsage) + "\nMakes a fresh kelfs volume"},
		{"-V", "mkkelfs (kelfs) "},
		{"--version", "mkkelfs (kelfs) "},
	};
	for (const auto& test : cases) {
		SCOPED_TRACE(test.arguments);
		ScratchDirectory scratch;
		run_result result = scratch.Run(test.arguments);
		EXPECT_EQ(0, result.exit_code);
		// rfind with position 0 can only match at the very beginning, so a result of 0 means
		// "starts with". What follows, such as the version number, may change freely.
		EXPECT_EQ(0u, result.out.rfind(test.begins, 0)) << result.out;
		EXPECT_EQ("", result.err);
		EXPECT_FALSE(fs::exists(scratch / "img"));
	}
}

TEST(Mkkelfs, SizeSuffixesArePowersOf1024)
{
	struct {
		const char* arguments;
		off_t bytes;
	} const cases[] = {
		{"-b 1024 img 300K", off_t(300) << 10},
		{"-b 1024 img 300KiB", off_t(300) << 10},
		{"img 3m", off_t(3) << 20},
		{"img 3MiB", off_t(3) << 20},
		{"-b 8192 img 2GiB", off_t(2) << 30},
		{"-b 8192 img 1T", off_t(1) << 40},
		{"-b 8192 img 1tiB", off_t(1) << 40},
	};
	// Suffixes work in either case, alone or followed by iB. Only the file's length is compared,
	// and the images are sparse, so even 1T needs little disk space.
	for (const auto& test : cases) {
		SCOPED_TRACE(test.arguments);
		ScratchDirectory scratch;
		run_result result = scratch.Run(test.arguments);
		ASSERT_EQ(0, result.exit_code) << result.err;
		struct stat info;
		ASSERT_EQ(0, stat((scratch / "img").c_str(), &info));
		EXPECT_EQ(test.bytes, info.st_size);
	}
	// A suffix is one letter or that letter with a complete iB, and T is the largest. These count
	// as bad arguments, so the exit code is 2 and no file is made.
	for (const char* bad : {"img 1KB", "img 1Ki", "img 1KiBB", "img 1P"}) {
		SCOPED_TRACE(bad);
		ScratchDirectory scratch;
		EXPECT_EQ(2, scratch.Run(bad).exit_code);
		EXPECT_FALSE(fs::exists(scratch / "img"));
	}
}

// #pragma mark - bad arguments

enum class before_run {
	kNothing,      // the image does not exist
	kVolume,       // an image holding a volume
	kPlainFile,    // a small file that is no volume
	kDirectory,    // a directory
};

struct bad_case {
	const char* arguments;
	before_run state;
	// 2 if the command line cannot be used as given, 1 if the arguments are understood but the
	// size or the state of the image rules the run out.
	int exit_code;
	std::string error;     // the whole stderr line (without the newline)
	// For messages that go on with the smallest possible size, a number
	// SmallestVolumeWorksWithoutPreallocation covers.
	bool prefix_only;      // compare only the beginning of the line
};

std::string with_usage(const std::string& text)
{
	return "mkkelfs: " + text + " (" + kUsage + ")";
}

TEST(Mkkelfs, BadArgumentsGiveOneLineAndWriteNothing)
{
	// Made from the same status functions the port offers, so the expected text does not depend on
	// how the platform words ENOENT.
	const std::string noEntry = status_text(status_from_errno(ENOENT));
	// Some cases sit on an edge. 4294968320 is 2^32 + 1024, which would pass for 1024 if cut to 32
	// bits. In "-b img 1M" the option takes img as its value. 99999999999G is about 1.07 * 10^20
	// bytes, more than 64 bits can hold. The long volume name has 34 bytes.
	const bad_case cases[] = {
		{"-b 512 img 1M", before_run::kNothing, 2,
			"mkkelfs: unsupported block size '512' (use 1024, 2048, 4096 or 8192)", false},
		{"-b 3000 img 1M", before_run::kNothing, 2,
			"mkkelfs: unsupported block size '3000' (use 1024, 2048, 4096 or 8192)", false},
		{"-b 4294968320 img 1M", before_run::kNothing, 2,
			"mkkelfs: unsupported block size '4294968320' (use 1024, 2048, 4096 or 8192)", false},
		{"-b img 1M", before_run::kNothing, 2,
			"mkkelfs: unsupported block size 'img' (use 1024, 2048, 4096 or 8192)", false},
		{"img 12Q", before_run::kNothing, 2,
			"mkkelfs: invalid SIZE '12Q' (a number of bytes with an optional K, M, G or T suffix)",
			false},
		{"img 0", before_run::kNothing, 2,
			"mkkelfs: invalid SIZE '0' (a number of bytes with an optional K, M, G or T suffix)",
			false},
		{"img 99999999999G", before_run::kNothing, 2,
			"mkkelfs: invalid SIZE '99999999999G' (a number of bytes with an optional K, M, G or "
			"T suffix)", false},
		{"img", before_run::kNothing, 2, "mkkelfs: img does not exist; give a SIZE to create it",
			false},
		{"", before_run::kNothing, 2, with_usage("no IMAGE given"), false},
		{"-x img 1M", before_run::kNothing, 2, with_usage("unknown option -x"), false},
		{"img 1M more", before_run::kNothing, 2, with_usage("too many arguments"), false},
		{"img 1M -n", before_run::kNothing, 2, with_usage("option -n needs a value"), false},
		{"-n 0123456789012345678901234567890123 img 1M", before_run::kNothing, 2,
			"mkkelfs: volume name '0123456789012345678901234567890123' is longer than 31 bytes",
			false},
		{"img 10K", before_run::kNothing, 1,
			"mkkelfs: img: 10240 bytes is too small for a volume of 2048-byte blocks (at least ",
			true},
		{"-b 1024 img 2000G", before_run::kNothing, 1,
			"mkkelfs: img: 2147483648000 bytes is too large for 1024-byte blocks (use a larger "
			"block size)", false},
		{"missing/img 1M", before_run::kNothing, 1,
			"mkkelfs: cannot open missing/img for writing: " + noEntry, false},
		{"img 1M", before_run::kDirectory, 1,
			"mkkelfs: img is not a regular file or a block device", false},
		{"img 1M", before_run::kVolume, 1,
			"mkkelfs: img contains a kelfs file system; use -f to overwrite it", false},
		{"img", before_run::kVolume, 1,
			"mkkelfs: img contains a kelfs file system; use -f to overwrite it", false},
		{"img 1M", before_run::kPlainFile, 1,
			"mkkelfs: img contains data; use -f to overwrite it", false},
		{"img 10K", before_run::kPlainFile, 1,
			"mkkelfs: img: 10240 bytes is too small for a volume of 2048-byte blocks (at least ",
			true},
		{"-f img", before_run::kPlainFile, 1,
			"mkkelfs: img: 65536 bytes is too small for a volume of 2048-byte blocks (at least ",
			true},
	};

	for (const bad_case& testCase : cases) {
		SCOPED_TRACE(std::string("mkkelfs ") + testCase.arguments);
		ScratchDirectory scratch;
		fs::path image = scratch / "img";
		switch (testCase.state) {
			case before_run::kNothing:
				break;
			case before_run::kVolume:
				// The volume comes from the program itself, so it is one that the program has to
				// recognize.
				ASSERT_EQ(0, scratch.Run("img 1M").exit_code);
				break;
			case before_run::kPlainFile: {
				std::ofstream file(image, std::ios::binary);
				// Steps of 7 run through all 256 byte values before repeating, so the file is
				// clearly data. The stream is closed at the end of this case, before the contents
				// are read below.
				for (int i = 0; i < 65536; i++)
					file.put(char(i * 7));
				break;
			}
			case before_run::kDirectory:
				fs::create_directory(image);
				break;
		}
		// Taken before the run for the comparison afterwards. The other two states have no file to
		// read and do not use it.
		std::string contents = testCase.state == before_run::kVolume
				|| testCase.state == before_run::kPlainFile ? read_text(image) : "";

		run_result result = scratch.Run(testCase.arguments);
		EXPECT_EQ(testCase.exit_code, result.exit_code);
		// Has to stop the test: the line is cut at size() - 1, which wraps around for an empty
		// string.
		ASSERT_FALSE(result.err.empty());
		EXPECT_EQ(1, std::count(result.err.begin(), result.err.end(), '\n')) << result.err;
		std::string line = result.err.substr(0, result.err.size() - 1);
		if (testCase.prefix_only)
			EXPECT_EQ(testCase.error, line.substr(0, testCase.error.size()));
		else
			EXPECT_EQ(testCase.error, line);
		EXPECT_EQ("", result.out);

		switch (testCase.state) {
			case before_run::kNothing:
				EXPECT_FALSE(fs::exists(image));
				break;
			case before_run::kVolume:
			case before_run::kPlainFile:
				// Compared inside EXPECT_TRUE, so that a failure prints the short message and not
				// two whole images.
				EXPECT_TRUE(read_text(image) == contents) << "the image was changed";
				break;
			case before_run::kDirectory:
				EXPECT_TRUE(fs::is_directory(image));
				// The captured output goes to the directory above, so anything in here would have
				// come from the program.
				EXPECT_TRUE(fs::is_empty(image));
				break;
		}
	}
}

// #pragma mark - what an image already holds

// A 2 MiB image of zeros with `magic` at `offset`, as another file system's
// formatter leaves it.
struct foreign_case {
	const char* what;        // in the message: "img contains WHAT; ..."
	// In bytes from the start of the image.
	off_t offset;
	std::string magic;
};

// Builds the string byte by byte, so zeros and values above 127 can be part of a magic; a string
// made from a plain literal would end at the first zero.
std::string bytes(std::initializer_list<int> values)
{
	std::string text;
	for (int value : values)
		text.push_back(char(value));
	return text;
}

TEST(Mkkelfs, RefusesToFormatOverAnotherFileSystemWithoutForce)
{
	// The ext cases share the magic at 1080 and differ in one feature byte. After the two magic
	// bytes, 34 zeros put 0x04 at 1116, which is byte 92 of the super block, and 38 zeros put 0x40
	// at 1120, byte 96. The swap signature is placed so that it ends exactly with the first 4096
	// bytes.
	const foreign_case cases[] = {
		{"an ext2 file system", 1024 + 56, bytes({0x53, 0xef})},
		// has_journal in the compatible features
		{"an ext3 file system", 1024 + 56, bytes({0x53, 0xef}) + std::string(34, '\0')
			+ bytes({0x04})},
		// extents in the incompatible features
		{"an ext4 file system", 1024 + 56, bytes({0x53, 0xef}) + std::string(38, '\0')
			+ bytes({0x40})},
		{"an xfs file system", 0, "XFSB"},
		{"a btrfs file system", 65536 + 64, "_BHRfS_M"},
		{"a FAT file system", 54, "FAT16   "},
		{"a FAT file system", 82, "FAT32   "},
		{"an NTFS file system", 3, "NTFS    "},
		{"a swap area", 4096 - 10, "SWAPSPACE2"},
		{"a LUKS encrypted volume", 0, bytes({'L', 'U', 'K', 'S', 0xba, 0xbe})},
		{"an ISO 9660 file system", 32769, "CD001"},
		// Anything else that is not all zeros near the start.
		{"data", 100000, "x"},
	};
	for (const foreign_case& test : cases) {
		SCOPED_TRACE(test.what);
		ScratchDirectory scratch;
		fs::path image = scratch / "img";
		{
			std::ofstream file(image, std::ios::binary);
			// Writing after a seek past the end leaves zeros in front, so the magic is the only
			// thing in the image that is not zero.
			file.seekp(test.offset);
			file << test.magic;
		}
		fs::resize_file(image, 2 << 20);
		const std::string contents = read_text(image);

		run_result result = scratch.Run("img");
		EXPECT_EQ(1, result.exit_code);
		EXPECT_EQ("mkkelfs: img contains " + std::string(test.what) + "; use -f to overwrite it\n",
			result.err);
		EXPECT_TRUE(read_text(image) == contents) << "the image was changed";

		// The refused run changed nothing, so this one meets the same foreign contents and differs
		// only in -f.
		result = scratch.Run("-f img");
		EXPECT_EQ(0, result.exit_code) << result.err;
		EXPECT_TRUE(is_valid_super_block(Image(image).SuperBlock()));
	}
}

TEST(Mkkelfs, FormatsAnImageOfZerosWithoutForce)
{
	ScratchDirectory scratch;
	{
		// Opening is enough to create the empty file; the resize then fills it with zeros.
		std::ofstream file(scratch / "img", std::ios::binary);
	}
	fs::resize_file(scratch / "img", 2 << 20);
	// An existing file does not need -f as such: only contents that are not zeros do.
	run_result result = scratch.Run("img");
	EXPECT_EQ(0, result.exit_code) << result.err;
	EXPECT_TRUE(is_valid_super_block(Image(scratch / "img").SuperBlock()));
}

// The image is mounted for writing elsewhere (the lock every writer of a
// volume holds): even -f leaves it alone.
TEST(Mkkelfs, RefusesAnImageInUse)
{
	ScratchDirectory scratch;
	ASSERT_EQ(0, scratch.Run("img 1M").exit_code);
	const std::string contents = read_text(scratch / "img");
	// A shared lock has to stop the program just as an exclusive one does, so it must ask for an
	// exclusive lock itself.
	for (int kind : {LOCK_EX, LOCK_SH}) {
		SCOPED_TRACE(kind == LOCK_EX ? "a writer" : "a reader");
		// flock ties a lock to the opened file, so the program's own open of the image conflicts
		// with this one. O_CLOEXEC keeps the descriptor from being passed on to the program.
		int holder = open((scratch / "img").c_str(), O_RDONLY | O_CLOEXEC);
		ASSERT_GE(holder, 0);
		ASSERT_EQ(0, flock(holder, kind));
		// Asks for twice the present size, so the comparison below also shows that the file was
		// not resized before the lock was tried.
		run_result result = scratch.Run("-f img 2M");
		// Closing gives the lock up, so the next round can take its own.
		close(holder);
		EXPECT_EQ(1, result.exit_code);
		EXPECT_EQ("mkkelfs: img is in use by another program\n", result.err);
		EXPECT_TRUE(read_text(scratch / "img") == contents) << "the image was changed";
	}
	// The same command succeeds once nobody holds the lock, so the lock was what stopped it
	// before.
	EXPECT_EQ(0, scratch.Run("-f img 2M").exit_code);
}

}  // namespace
