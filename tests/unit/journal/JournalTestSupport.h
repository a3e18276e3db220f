// What the journal tests share: a stand-in volume over an open image, tagged
// block contents, and images held in memory.
//
// The journal reaches its volume through JournalVolume only; ImageVolume
// gives it an image descriptor with the super block read from it, without
// the rest of a mounted volume (no allocator, no nodes), so that log entries
// can be written, cut and replayed in isolation.
#pragma once

#include "core/Journal.h"
#include "core/kel.h"
#include "platform/types.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace kel_test {

// The stand-in volume.  Reads the super block at construction and sets the
// device up in the block cache; the destructor drops the device's cached
// blocks (written first unless the volume is read-only).  The journal made
// over it must be destroyed first.
class ImageVolume final : public JournalVolume {
public:
	explicit ImageVolume(int fd, bool readOnly = false);
	~ImageVolume() override;

	// B_OK when the super block was read and the cache set up.
	status_t InitCheck() const { return fStatus; }

	Volume* GetVolume() override { return nullptr; }
	int Device() override { return fFD; }
	disk_super_block& SuperBlock() override { return fSuperBlock; }
	status_t WriteSuperBlock() override;
	status_t FlushDevice() override;
	void Panic() override;
	bool IsReadOnly() override { return fReadOnly.load(); }
	void SetLogPositions(int32_t start, int32_t end) override;

	int Panics() const { return fPanics.load(); }
	int32_t MirroredLogStart() const { return fLogStart.load(); }
	int32_t MirroredLogEnd() const { return fLogEnd.load(); }

	uint32_t BlockSize() const { return fSuperBlock.block_size; }
	// First block of the log area.
	off_t LogBlock() const;

private:
	int fFD;
	status_t fStatus;
	bool fCacheSetUp;
	disk_super_block fSuperBlock;
	std::atomic<bool> fReadOnly;
	std::atomic<int> fPanics{0};
	std::atomic<int32_t> fLogStart{0};
	std::atomic<int32_t> fLogEnd{0};
};

// A journal over an ImageVolume, declared so that the journal goes first.
struct MountedJournal {
	explicit MountedJournal(int fd, bool readOnly = false)
		: volume(fd, readOnly), journal(&volume)
	{
	}

	ImageVolume volume;
	Journal journal;
};

// A block whose every 32-bit word holds `tag`, except the first two, which
// hold the block number (so a block copied to the wrong place shows).
std::vector<uint8_t> TaggedBlock(off_t block, uint32_t tag, uint32_t blockSize);
// The tag of a block made by TaggedBlock, 0 for a zero block, or
// kMixedBlock when the block is neither (torn, misplaced or foreign).
constexpr uint32_t kMixedBlock = 0xFFFFFFFF;
uint32_t TagOf(const std::vector<uint8_t>& data, off_t block);

std::vector<uint8_t> ReadBlock(int fd, off_t block, uint32_t blockSize);
status_t WriteBlock(int fd, off_t block, const void* data, uint32_t blockSize);
disk_super_block ReadSuperBlock(int fd);
disk_super_block SuperBlockOf(const std::vector<uint8_t>& image);

// A descriptor of an anonymous in-memory file holding `image` (flushes
// cost nothing there).  -1 on failure.
int MemoryImage(const std::vector<uint8_t>& image);
// The whole contents of a descriptor.
std::vector<uint8_t> Contents(int fd);

// A fresh image made by ImageBuilder with a log of `logLength` blocks,
// loaded into memory.  Empty on failure.
std::vector<uint8_t> BuildImage(uint16_t logLength, off_t numBlocks = 2048);

}  // namespace kel_test
