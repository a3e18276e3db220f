// What a tool that mounts a volume through the kernel (the checker) may ask
// of it beside the operations table, by the volume cookie sys_mount answered.
#pragma once

#include "platform/types.h"

#include <cstdint>

struct kel_volume_summary {
	off_t num_blocks;    // blocks of the volume, the super block's count
	uint32_t block_size;
	off_t used_blocks;   // counted from the bitmap by the mount
	bool read_only;      // mounted read-only, or switched to it by a failure
	bool replayed_in_memory;  // its log was replayed in memory, not on the image
};

// Fills `summary`; waits for the mount's count of used blocks first, so that
// the figure is the bitmap's and not the super block's.
void kel_summarize_volume(void* volume, kel_volume_summary* summary);
