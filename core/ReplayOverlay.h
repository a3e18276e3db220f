// The blocks of a log replayed in memory, served over the device.
//
// A read-only mount may not write a log home, yet the volume is only
// consistent with the log applied.  The journal then puts each logged home
// block's latest contents here and installs the overlay on the device's
// descriptor (platform's read overlay): the block cache, and every other
// reader of the descriptor, sees the replayed volume while the image stays
// as it was.  The overlay holds at most one block per block of the log, and
// no block that is not logged.
//
// Owned by the Volume; installed by the journal at mount, removed by the
// volume before it closes the descriptor.  Unchanged while installed, so any
// thread may read through it.
#pragma once

#include "platform/posio.h"
#include "platform/status.h"
#include "platform/types.h"

#include <cstddef>
#include <cstdint>

class ReplayOverlay {
public:
	ReplayOverlay() = default;
	// Removes the overlay from its descriptor if it is still installed.
	~ReplayOverlay();

	ReplayOverlay(const ReplayOverlay&) = delete;
	ReplayOverlay& operator=(const ReplayOverlay&) = delete;

	// Makes room for the `count` blocks in `blocks` (any order, repeats
	// allowed), zero-filled.  B_NO_MEMORY, or B_BUSY while installed.
	KEL_MUST_CHECK status_t SetBlocks(uint32_t blockSize, const int64_t* blocks, size_t count);

	// The contents of `block` in the overlay, to be filled before Install;
	// null for a block that is not in it.
	uint8_t* BlockData(int64_t block);

	// Serves the blocks over `fd`; B_OK at once for an empty overlay.
	KEL_MUST_CHECK status_t Install(int fd);
	// Stops serving them; no I/O on the descriptor may be in flight.
	void Remove();

	size_t CountBlocks() const { return fOverlay.count; }
	bool IsInstalled() const { return fInstalledFD >= 0; }

private:
	void Free();

	read_overlay fOverlay = {};
	int64_t* fBlocks = nullptr;
	uint8_t* fData = nullptr;
	int fInstalledFD = -1;
};
