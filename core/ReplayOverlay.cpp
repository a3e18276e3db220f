/*
 * Keeps replacement contents for device blocks in one buffer, its slots in the order of a sorted
 * block list, and lends both to the platform's read overlay. SetBlocks allocates the slots,
 * BlockData finds one to fill, and Install publishes them. Remove has to precede Free, because the
 * installed overlay points into this memory.
 */
#include "core/ReplayOverlay.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

ReplayOverlay::~ReplayOverlay()
{
	Remove();
	Free();
}

status_t ReplayOverlay::SetBlocks(uint32_t blockSize, const int64_t* blocks, size_t count)
{
	if (IsInstalled())
		return B_BUSY;
	Free();
	if (blockSize == 0)
		return B_BAD_VALUE;
	if (count == 0)
		return B_OK;

	int64_t* sorted = static_cast<int64_t*>(malloc(count * sizeof(int64_t)));
	if (sorted == nullptr)
		return B_NO_MEMORY;
	std::copy(blocks, blocks + count, sorted);
	std::sort(sorted, sorted + count);
	// Blocks 9, 4, 9 become 4, 9; with 2048-byte blocks, the data of 9 then starts at offset 2048.
	const size_t unique = size_t(std::unique(sorted, sorted + count) - sorted);

	uint8_t* data = static_cast<uint8_t*>(calloc(unique, blockSize));
	if (data == nullptr) {
		free(sorted);
		return B_NO_MEMORY;
	}
	// Set only once both allocations succeeded, so a failure leaves the overlay empty.
	fBlocks = sorted;
	fData = data;
	fOverlay.block_size = blockSize;
	fOverlay.count = unique;
	fOverlay.blocks = fBlocks;
	fOverlay.data = fData;
	return B_OK;
}

uint8_t* ReplayOverlay::BlockData(int64_t block)
{
	const int64_t* begin = fBlocks;
	const int64_t* end = fBlocks + fOverlay.count;
	const int64_t* found = std::lower_bound(begin, end, block);
	if (found == end || *found != block)
		return nullptr;
	return fData + size_t(found - begin) * fOverlay.block_size;
}

status_t ReplayOverlay::Install(int fd)
{
	if (IsInstalled())
		return B_BUSY;
	if (fOverlay.count == 0)
		return B_OK;
	status_t status = set_read_overlay(fd, &fOverlay);
	if (status == B_OK)
		fInstalledFD = fd;
	return status;
}

void ReplayOverlay::Remove()
{
	if (!IsInstalled())
		return;
	// Removing an installed overlay of a valid descriptor cannot fail.
	ignore_status(set_read_overlay(fInstalledFD, nullptr));
	fInstalledFD = -1;
}

void ReplayOverlay::Free()
{
	free(fBlocks);
	free(fData);
	fBlocks = nullptr;
	fData = nullptr;
	// With the count back at zero, BlockData finds nothing and Install leaves the descriptor
	// alone.
	fOverlay = read_overlay{};
}
