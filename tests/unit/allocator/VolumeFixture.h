// A block cache, an image built by the test and a Volume mounted on it.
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

// Counts debugger stops instead of printing them.
inline std::atomic<int>& debugger_stops()
{
	static std::atomic<int> stops{0};
	return stops;
}

inline void count_debugger_stop(const char* /*message*/)
{
	debugger_stops()++;
}

class VolumeFixture : public ::testing::Test {
protected:
	VolumeFixture() : fImage("kel-allocator") {}

	void SetUp() override
	{
		ASSERT_STATUS(B_OK, init_block_cache(4096, 0));
		fPreviousHook = set_debugger_hook(count_debugger_stop);
		debugger_stops() = 0;
	}

	void TearDown() override
	{
		Unmount();
		set_debugger_hook(fPreviousHook);
		EXPECT_STATUS(B_OK, shutdown_block_cache());
	}

	status_t MountImage(uint32_t flags = 0)
	{
		fVolume.reset(new Volume(1));
		status_t status = fVolume->Mount(fImage.Path().c_str(), flags);
		if (status != B_OK)
			fVolume.reset();
		return status;
	}

	void Unmount()
	{
		if (fVolume != nullptr) {
			EXPECT_STATUS(B_OK, fVolume->Unmount());
			fVolume.reset();
		}
	}

	// The used_blocks stored in the image's super block.
	off_t StoredUsedBlocks()
	{
		std::vector<uint8_t> contents = fImage.Contents();
		disk_super_block superBlock;
		memcpy(&superBlock, contents.data() + KEL_SUPER_BLOCK_OFFSET, sizeof(superBlock));
		return superBlock.used_blocks;
	}

	BlockAllocator& Allocator() { return fVolume->Allocator(); }

	TempImage fImage;
	std::unique_ptr<Volume> fVolume;
	debugger_hook fPreviousHook = nullptr;
};

}  // namespace kel_test
