// The kernel emulation with the core installed, an image made by the
// formatter in a test's layout, and the Volume mounted on it.
#pragma once

#include "cache/cache.h"
#include "core/BlockAllocator.h"
#include "core/Journal.h"
#include "core/Volume.h"
#include "platform/debug.h"
#include "tests/support/ImageBuilder.h"
#include "tests/support/status_assert.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

namespace kel_test {

// Counts stops in the debugger hook instead of stopping.
std::atomic<int>& debugger_stops();

class VolumeFixture : public ::testing::Test {
protected:
	VolumeFixture() : fImage("kel-allocator") {}

	// Cache, vnode layer, the core installed as "kel" and its mount point.
	void SetUp() override;
	// Unmounts what is still mounted and takes the emulation down.
	void TearDown() override;

	// Writes a fresh volume of `layout` (block size, group shift, blocks, log
	// length) made by the formatter, with its root directory and indices,
	// and loads its super block and bitmap into fBuilder for the test to
	// shape.  Fails the test with an assertion (ASSERT_NO_FATAL_FAILURE).
	void Format(const ImageLayout& layout);

	// Mounts the image through the emulation's kel_mount.  fVolume is the
	// mounted volume on B_OK and null otherwise; a test that goes on after a
	// mount asserts the status first.
	status_t MountImage(uint32_t flags = 0);
	// Unmounts (expecting B_OK) if mounted.
	void Unmount();

	// The super block stored in the image.
	disk_super_block StoredSuperBlock() const;
	off_t StoredUsedBlocks() const { return StoredSuperBlock().used_blocks; }

	// Only while mounted (tests assert MountImage first).
	BlockAllocator& Allocator() { return fVolume->Allocator(); }

	TempImage fImage;
	std::unique_ptr<ImageBuilder> fBuilder;
	Volume* fVolume = nullptr;

private:
	debugger_hook fPreviousHook = nullptr;
	bool fKernelStarted = false;
};

// ImageLayout in test names and messages.
inline std::string LayoutParamName(const ::testing::TestParamInfo<ImageLayout>& info)
{
	return LayoutName(info.param);
}

// A test-name part made of a case's description: "past num_blocks" gives
// "PastNumBlocks" (letters and digits only, as gtest requires).
std::string CaseName(const char* description);

}  // namespace kel_test
