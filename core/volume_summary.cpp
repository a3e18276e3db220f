/*
 * Turns the mount cookie back into a Volume and copies its figures into a plain struct, so callers
 * need none of the core's classes.
 */
#include "core/volume_summary.h"

#include "core/BlockAllocator.h"
#include "core/Volume.h"

void kel_summarize_volume(void* cookie, kel_volume_summary* summary)
{
	Volume* volume = static_cast<Volume*>(cookie);
	volume->Allocator().WaitForCounting();
	summary->num_blocks = volume->NumBlocks();
	summary->block_size = volume->BlockSize();
	summary->used_blocks = volume->UsedBlocks();
	summary->read_only = volume->IsReadOnly();
	summary->replayed_in_memory = volume->ReplayedInMemory();
}
