/*
 * Builds volume images for the journal tests, carries out a Journal's requests on a plain
 * descriptor, and reads back what ended up on the medium. An image goes from BuildImage through
 * MemoryImage to a descriptor, over which ImageVolume is mounted. The block helpers then check the
 * result directly on that descriptor, past the block cache. Failed reads come back as empty
 * vectors or zeroed super blocks, so callers check the contents rather than a status.
 */
#include "tests/unit/journal/JournalTestSupport.h"

#include "cache/cache.h"
#include "platform/posio.h"
#include "platform/status.h"
#include "tests/support/ImageBuilder.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace kel_test {

namespace {

constexpr off_t kSuperBlockOffset = 512;

// The block cache is process-wide: set up once for every test of the binary.
class CacheEnvironment : public ::testing::Environment {
public:
	void SetUp() override { ASSERT_EQ(B_OK, init_block_cache(4096, 0)); }
	void TearDown() override { EXPECT_EQ(B_OK, shutdown_block_cache()); }
};

::testing::Environment* const gCacheEnvironment
	= ::testing::AddGlobalTestEnvironment(new CacheEnvironment);

}  // namespace

ImageVolume::ImageVolume(int fd, bool readOnly)
	:
	fFD(fd),
	fStatus(B_NO_INIT),
	fCacheSetUp(false),
	fSuperBlock(),
	fReadOnly(readOnly)
{
	// A failed read leaves the super block zeroed, so the magic check below is what turns it into
	// an error.
	fSuperBlock = ReadSuperBlock(fd);
	if (fSuperBlock.magic1 != SUPER_MAGIC1) {
		fStatus = B_BAD_VALUE;
		return;
	}
	fLogStart = int32_t(fSuperBlock.log_start);
	fLogEnd = int32_t(fSuperBlock.log_end);
	if (init_cache_for_device(fd, fSuperBlock.num_blocks) != 0) {
		fStatus = B_IO_ERROR;
		return;
	}
	// Set only once the cache knows the device, so the destructor skips the removal after a failed
	// construction.
	fCacheSetUp = true;
	fStatus = B_OK;
}

ImageVolume::~ImageVolume()
{
	if (fCacheSetUp) {
		// The flag is read now, not at construction: after a Panic() the cached blocks are dropped
		// unwritten too.
		EXPECT_EQ(B_OK, remove_cached_device_blocks(fFD, fReadOnly ? 0 : 1));
	}
}

status_t ImageVolume::WriteSuperBlock()
{
	ssize_t written = write_pos(fFD, kSuperBlockOffset, &fSuperBlock, sizeof(fSuperBlock));
	return written == ssize_t(sizeof(fSuperBlock)) ? B_OK : B_IO_ERROR;
}

status_t ImageVolume::FlushDevice()
{
	return flush_device(fFD, 0);
}

void ImageVolume::Panic()
{
	fPanics++;
	fReadOnly = true;
}

void ImageVolume::SetLogPositions(int32_t start, int32_t end)
{
	fLogStart = start;
	fLogEnd = end;
}

off_t ImageVolume::LogBlock() const
{
	// The OR acts as an addition while start is below 1 << ag_shift. With a shift of 13, group 1
	// and start 5 give 8192 + 5 = 8197.
	return (off_t(fSuperBlock.log_blocks.allocation_group) << fSuperBlock.ag_shift)
		| fSuperBlock.log_blocks.start;
}

std::vector<uint8_t> TaggedBlock(off_t block, uint32_t tag, uint32_t blockSize)
{
	std::vector<uint32_t> words(blockSize / 4, tag);
	// The 8-byte block number covers words 0 and 1, so the first tag is at byte 8, where TagOf
	// looks for it.
	memcpy(words.data(), &block, sizeof(block));
	std::vector<uint8_t> data(blockSize);
	memcpy(data.data(), words.data(), blockSize);
	return data;
}

uint32_t TagOf(const std::vector<uint8_t>& data, off_t block)
{
	if (std::all_of(data.begin(), data.end(), [](uint8_t byte) { return byte == 0; }))
		return 0;
	if (data.size() < 12)
		return kMixedBlock;
	uint32_t tag;
	memcpy(&tag, data.data() + 8, sizeof(tag));
	// Rebuilding the whole block and comparing catches a single stale word as well as a wrong
	// block number.
	return data == TaggedBlock(block, tag, uint32_t(data.size())) ? tag : kMixedBlock;
}

std::vector<uint8_t> ReadBlock(int fd, off_t block, uint32_t blockSize)
{
	std::vector<uint8_t> data(blockSize);
	if (read_pos(fd, block * blockSize, data.data(), blockSize) != ssize_t(blockSize))
		data.clear();
	return data;
}

status_t WriteBlock(int fd, off_t block, const void* data, uint32_t blockSize)
{
	ssize_t written = write_pos(fd, block * blockSize, data, blockSize);
	return written == ssize_t(blockSize) ? B_OK : B_IO_ERROR;
}

disk_super_block ReadSuperBlock(int fd)
{
	disk_super_block superBlock = {};
	if (read_pos(fd, kSuperBlockOffset, &superBlock, sizeof(superBlock))
		!= ssize_t(sizeof(superBlock)))
		superBlock = {};
	return superBlock;
}

disk_super_block SuperBlockOf(const std::vector<uint8_t>& image)
{
	disk_super_block superBlock = {};
	if (image.size() >= kSuperBlockOffset + sizeof(superBlock))
		memcpy(&superBlock, image.data() + kSuperBlockOffset, sizeof(superBlock));
	return superBlock;
}

int MemoryImage(const std::vector<uint8_t>& image)
{
	int fd = memfd_create("kel-journal-test", MFD_CLOEXEC);
	if (fd < 0)
		return -1;
	if (write_pos(fd, 0, image.data(), image.size()) != ssize_t(image.size())) {
		close(fd);
		return -1;
	}
	return fd;
}

std::vector<uint8_t> Contents(int fd)
{
	off_t size = lseek(fd, 0, SEEK_END);
	std::vector<uint8_t> data(size > 0 ? size_t(size) : 0);
	if (read_pos(fd, 0, data.data(), data.size()) != ssize_t(data.size()))
		data.clear();
	return data;
}

std::vector<uint8_t> BuildImage(uint16_t logLength, off_t numBlocks)
{
	ImageLayout layout;
	layout.block_size = 1024;
	// Groups of 8192 blocks keep the default 2048-block volume inside group 0, where
	// log_blocks.start is already the absolute block number.
	layout.ag_shift = 13;
	layout.num_blocks = numBlocks;
	layout.log_length = logLength;
	ImageBuilder builder(layout);

	TempDir directory;
	if (directory.Path().empty())
		return {};
	std::string path = directory.File("journal.image");
	if (builder.Write(path) != B_OK)
		return {};
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return {};
	std::vector<uint8_t> image = Contents(fd);
	close(fd);
	return image;
}

}  // namespace kel_test
