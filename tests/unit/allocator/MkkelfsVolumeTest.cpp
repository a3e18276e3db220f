// Volumes made by mkkelfs, of every block size, small and spread over many
// groups, mounted with the core: the allocator's count agrees with the
// formatter's used_blocks, the root directory and the indices load, and a
// mount and unmount without changes leave the image as it was, clean.
#include "tests/unit/allocator/VolumeFixture.h"

#include "core/BPlusTree.h"
#include "core/Inode.h"
#include "platform/posio.h"

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace kel_test {
namespace {

struct FormatCase {
	uint32_t block_size;
	const char* size;  // mkkelfs's size argument
};

void PrintTo(const FormatCase& test, std::ostream* stream)
{
	*stream << "-b " << test.block_size << " " << test.size;
}

// The non-zero blocks of a (sparse) file by their number, read extent by
// extent so that a large image with holes costs only its data.
std::map<off_t, std::vector<uint8_t>> data_blocks(const std::string& path, uint32_t blockSize,
	off_t* fileSize)
{
	std::map<off_t, std::vector<uint8_t>> blocks;
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return blocks;
	*fileSize = lseek(fd, 0, SEEK_END);
	std::vector<uint8_t> block(blockSize);
	const std::vector<uint8_t> zero(blockSize, 0);
	off_t position = lseek(fd, 0, SEEK_DATA);
	while (position >= 0 && position < *fileSize) {
		off_t holeAt = lseek(fd, position, SEEK_HOLE);
		if (holeAt < 0)
			holeAt = *fileSize;
		for (off_t at = position / blockSize * blockSize; at < holeAt; at += blockSize) {
			if (read_pos(fd, at, block.data(), blockSize) != ssize_t(blockSize))
				break;
			if (block != zero)
				blocks[at / blockSize] = block;
		}
		position = lseek(fd, holeAt, SEEK_DATA);
	}
	close(fd);
	return blocks;
}

class MkkelfsVolumeTest : public VolumeFixture,
	public ::testing::WithParamInterface<FormatCase> {
protected:
	void RunMkkelfs(const FormatCase& test)
	{
		// mkkelfs refuses to write over an existing volume without -f; the
		// fixture's file is empty, so no force is needed.
		std::string command = std::string(MKKELFS_PATH) + " -b "
			+ std::to_string(test.block_size) + " -n 'mkkelfs volume' " + fImage.Path() + " "
			+ test.size + " >/dev/null";
		ASSERT_EQ(0, std::system(command.c_str())) << command;
	}

	// The number of used blocks by the allocator's own groups.
	off_t CountedUsedBlocks()
	{
		off_t free = 0;
		for (int32_t group = 0; group < int32_t(fVolume->AllocationGroups()); group++) {
			AllocationGroup info;
			EXPECT_STATUS(B_OK, Allocator().GetGroupInfo(group, info));
			free += info.fFreeBits;
		}
		return fVolume->NumBlocks() - free;
	}

	// The index `name` is an entry of the indices root's tree.
	void ExpectIndex(const char* name)
	{
		SCOPED_TRACE(name);
		BPlusTree* tree = nullptr;
		ASSERT_STATUS(B_OK, fVolume->IndicesNode()->GetTree(&tree));
		off_t value = -1;
		ASSERT_STATUS(B_OK, tree->Find(reinterpret_cast<const uint8_t*>(name),
			uint16_t(strlen(name)), &value));
		EXPECT_GT(value, 0);
		EXPECT_LT(value, fVolume->NumBlocks());
	}
};

TEST_P(MkkelfsVolumeTest, MountsWithMatchingCountAndUnmountsUnchanged)
{
	const FormatCase& test = GetParam();
	ASSERT_NO_FATAL_FAILURE(RunMkkelfs(test));
	const disk_super_block formatted = StoredSuperBlock();
	ASSERT_EQ(test.block_size, formatted.block_size);
	off_t fileSize = 0;
	std::map<off_t, std::vector<uint8_t>> before = data_blocks(fImage.Path(),
		test.block_size, &fileSize);
	ASSERT_FALSE(before.empty());
	ASSERT_EQ(formatted.num_blocks * off_t(test.block_size), fileSize);

	testing::internal::CaptureStdout();
	status_t status = MountImage();
	off_t counted = status == B_OK ? CountedUsedBlocks() : -1;
	std::string output = testing::internal::GetCapturedStdout();
	ASSERT_STATUS(B_OK, status) << output;

	EXPECT_STATUS(B_OK, Allocator().CountStatus());
	EXPECT_EQ(formatted.used_blocks, counted);
	EXPECT_EQ(formatted.used_blocks, fVolume->UsedBlocks());
	EXPECT_EQ(std::string::npos, output.find("correct is")) << output;
	EXPECT_EQ(std::string::npos, output.find("not reserved")) << output;
	EXPECT_EQ(std::string::npos, output.find("doesn't have indices")) << output;
	EXPECT_NE(std::string::npos, output.find("kel: mounted \"mkkelfs volume\"")) << output;
	EXPECT_FALSE(fVolume->IsReadOnly());
	EXPECT_EQ(0, debugger_stops().load());

	ASSERT_NE(nullptr, fVolume->RootNode());
	EXPECT_TRUE(fVolume->RootNode()->IsDirectory());
	EXPECT_EQ(fVolume->ToVnode(formatted.root_dir), fVolume->RootNode()->ID());
	ASSERT_NE(nullptr, fVolume->IndicesNode());
	EXPECT_TRUE(fVolume->IndicesNode()->IsContainer());
	EXPECT_EQ(fVolume->ToVnode(formatted.indices), fVolume->IndicesNode()->ID());
	for (const char* name : {"name", "size", "last_modified"})
		ExpectIndex(name);

	// Nothing was changed, so no log entry is written and the super block
	// is not rewritten: the image stays byte for byte as mkkelfs left it.
	Unmount();
	off_t sizeAfter = 0;
	std::map<off_t, std::vector<uint8_t>> after = data_blocks(fImage.Path(), test.block_size,
		&sizeAfter);
	EXPECT_EQ(fileSize, sizeAfter);
	EXPECT_EQ(before.size(), after.size());
	for (const auto& block : before) {
		auto found = after.find(block.first);
		EXPECT_TRUE(found != after.end() && found->second == block.second)
			<< "block " << block.first << " changed";
	}
	for (const auto& block : after)
		EXPECT_TRUE(before.count(block.first) == 1) << "block " << block.first << " written";

	disk_super_block stored = StoredSuperBlock();
	EXPECT_EQ(uint32_t(SUPER_BLOCK_CLEAN), stored.flags);
	EXPECT_EQ(stored.log_start, stored.log_end);
	EXPECT_EQ(formatted.used_blocks, stored.used_blocks);
}

// Small: one group.  Larger: many groups of one bitmap block (two at 8192
// bytes), the root directory eight groups away from the indices.
INSTANTIATE_TEST_SUITE_P(BlockSizes, MkkelfsVolumeTest, ::testing::Values(
	FormatCase{1024, "4M"}, FormatCase{1024, "1G"},
	FormatCase{2048, "4M"}, FormatCase{2048, "1G"},
	FormatCase{4096, "4M"}, FormatCase{4096, "2G"},
	FormatCase{8192, "4M"}, FormatCase{8192, "8G"}),
	[](const ::testing::TestParamInfo<FormatCase>& info) {
		return "Block" + std::to_string(info.param.block_size) + "Size"
			+ info.param.size;
	});

}  // namespace
}  // namespace kel_test
