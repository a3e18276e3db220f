// A formatted image mounted through the kernel emulation, test inodes made
// directly on blocks the allocator hands out, and the helpers the stream tests
// share: a byte model of a file, a walk over an inode's block map that checks
// its invariants, and the volume's block accounting.
#pragma once

#include "core/Inode.h"
#include "core/Journal.h"
#include "core/Stream.h"
#include "core/Volume.h"
#include "core/kel.h"
#include "platform/debug.h"
#include "tests/support/ImageBuilder.h"
#include "tests/support/status_assert.h"
#include "tools/Formatter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kel_test {

// Counts stops in the debugger hook (panics, failed checks) instead of
// stopping.
std::atomic<int>& stream_debugger_stops();

// Every run of one inode's map, read back from its blocks.
struct stream_map {
	std::vector<block_run> direct;
	std::vector<block_run> indirect;         // data runs of the indirect level
	std::vector<block_run> double_indirect;  // data runs of the double-indirect level
	std::vector<block_run> arrays;           // the array runs of the map

	std::vector<block_run> DataRuns() const;
	off_t Blocks() const;  // data and array blocks
};

// The contents a file should have: what was written, zeros in every gap.
class FileModel {
public:
	void Write(off_t pos, const std::vector<uint8_t>& data);
	void Resize(off_t size) { fBytes.resize(size_t(size), 0); }
	off_t Size() const { return off_t(fBytes.size()); }
	const std::vector<uint8_t>& Bytes() const { return fBytes; }

private:
	std::vector<uint8_t> fBytes;
};

// Deterministic bytes for a write: a pattern that differs per position and
// seed, so that misplaced blocks show.
std::vector<uint8_t> pattern(size_t length, uint32_t seed);

class StreamFixture : public ::testing::Test {
protected:
	StreamFixture();

	void SetUp() override;
	void TearDown() override;

	// Formats a fresh image of numBlocks blocks and mounts it.
	void FormatAndMount(uint32_t blockSize, off_t numBlocks);
	status_t Mount();
	status_t Unmount();

	// A regular file inode on a block of its own, in the root's group.  The
	// fixture owns it; Forget() deletes the objects (before an unmount).
	Inode* NewInode(int32_t flags = 0);
	Inode* OpenInode(off_t block);
	void Forget();

	// Fills the free space with runs of `hole` blocks kept free between runs
	// of `keep` used blocks (allocated and freed through the allocator), so
	// that no stream can get more than `hole` blocks in one run.
	void Fragment(uint16_t keep, uint16_t hole);

	// Size changes and writes, each in its own transaction under the inode's
	// write lock; the transaction is done only on success.
	status_t SetSize(Inode* inode, off_t size);
	status_t Write(Inode* inode, off_t pos, const std::vector<uint8_t>& data,
		size_t* written = nullptr);
	status_t TrimInode(Inode* inode);
	// The whole file, read in pieces of `chunk` bytes.
	std::vector<uint8_t> ReadAll(Inode* inode, size_t chunk = 0);

	// Walks the map; every run read must be sane (each failure is reported).
	stream_map Map(Inode* inode);
	// Checks the map against the stream's ranges and the bitmap: every run is
	// allocated, no block is listed twice, the ranges add up, every double-
	// indirect data run has the fixed length.  Answers the map.
	stream_map CheckMap(Inode* inode);
	// Size, contents and map of `inode` against `model`.
	void ExpectMatches(Inode* inode, const FileModel& model);

	off_t UsedBlocks();
	uint32_t BlockSize() const { return fBlockSize; }

	TempImage fImage;
	VolumeImage fFormatted;
	Volume* fVolume = nullptr;
	uint32_t fBlockSize = 0;
	bool fKernelStarted = false;
	debugger_hook fPreviousHook = nullptr;
	std::vector<std::unique_ptr<Inode>> fInodes;
};

}  // namespace kel_test
