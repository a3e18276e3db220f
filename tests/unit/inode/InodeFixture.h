// A freshly formatted image, the kernel emulation with the core installed as
// "myfs", and helpers to mount, unmount and look at the image's bytes.
#pragma once

#include "core/BPlusTree.h"
#include "core/Inode.h"
#include "core/Volume.h"
#include "core/kel.h"
#include "core/kernel_interface.h"
#include "platform/debug.h"
#include "tests/support/ImageBuilder.h"
#include "tests/support/status_assert.h"
#include "tools/Formatter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace kel_test {

// The image every test starts from: 1024-byte blocks, 16384 of them.
constexpr uint32_t kBlockSize = 1024;
constexpr off_t kNumBlocks = 16384;
constexpr int32_t kFormatTime = 1700000000;
constexpr const char* kVolumeName = "inode test";

class InodeFixture : public ::testing::Test {
protected:
	InodeFixture();

	void SetUp() override;
	void TearDown() override;

	// The emulation without any volume mounted: cache, vnode layer, "/myfs",
	// the core installed as "myfs".
	void StartKernel();
	void StopKernel();

	// Mounts the image at "/myfs" through the kernel emulation.
	status_t Mount(uint32_t flags = 0);
	status_t Unmount();

	// Byte access to the image file (while nothing is mounted, or to look at
	// what reached it).
	std::vector<uint8_t> Contents() const { return fImage.Contents(); }
	disk_super_block StoredSuperBlock() const;
	void WriteSuperBlock(const disk_super_block& superBlock);
	std::vector<uint8_t> ReadBlock(off_t block) const;
	void WriteBlock(off_t block, const std::vector<uint8_t>& data);

	off_t RootBlock() const;
	off_t IndicesBlock() const;
	off_t BlockOf(block_run run) const;
	// A block the fresh volume does not use.
	off_t FreeBlock() const { return kNumBlocks - 10; }

	// The inode of an index, looked up in the mounted indices root; -1 when
	// the lookup fails.
	off_t IndexBlock(const char* name);

	// Direct calls into the table.
	status_t ReadVnode(vnode_id id, Inode** inode);
	void ReleaseVnode(Inode* inode);

	TempImage fImage;
	VolumeImage fFormatted;
	Volume* fVolume = nullptr;
	bool fKernelStarted = false;
	debugger_hook fPreviousHook = nullptr;
};

// Counts stops in the debugger hook instead of stopping.
std::atomic<int>& debugger_stops();

}  // namespace kel_test
