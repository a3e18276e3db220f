// A formatted image mounted through the kernel emulation, with container
// inodes made directly on blocks the allocator hands out, for tests (and
// benchmarks) of what lives in inodes on a real volume: trees, streams.
//
// The harness owns the image file (a temporary name, removed with it), the
// kernel emulation it starts (block cache, vnode layer, "/myfs" and the
// installed core) and the mounted Volume; it stops them in its destructor
// (or Stop), unmounting first.  Inodes it hands out belong to the caller and
// must be deleted before the volume is unmounted.  One harness per process
// at a time: the kernel emulation is process-wide.  Used by one thread.
//
// A container inode is made the way the inode allocator would fill it,
// without a directory entry or an index entry (the name index does not take
// part): a block from AllocateForInode, a valid header with the given mode,
// written through a transaction, and an empty tree created in its stream in
// the same transaction.
#pragma once

#include "core/Inode.h"
#include "core/Volume.h"
#include "platform/types.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kel_test {

class VolumeHarness {
public:
	explicit VolumeHarness(const char* stem = "kel-volume");
	~VolumeHarness();

	VolumeHarness(const VolumeHarness&) = delete;
	VolumeHarness& operator=(const VolumeHarness&) = delete;

	// Writes a fresh image of numBlocks blocks (the formatter's volume) to
	// Path(), starts the kernel emulation if needed and mounts the image.
	// logLength fixes the log's blocks (0: the formatter's choice).
	status_t FormatAndMount(uint32_t blockSize, off_t numBlocks, uint32_t logLength = 0);

	// Mounts `path` (Path() when empty) at "/myfs"; the kernel emulation must
	// be running.  B_BUSY while a volume is mounted.
	status_t Mount(const std::string& path = std::string());
	status_t Unmount();
	// Unmounts, then mounts the same image again.
	status_t Remount();
	// Unmounts and stops the kernel emulation.
	void Stop();

	Volume* GetVolume() const { return fVolume; }
	const std::string& Path() const { return fPath; }
	// The image last mounted.
	const std::string& MountedPath() const { return fMounted; }

	// A container inode with `mode` and an empty tree.  Its parent is the
	// root directory, or its own block with `parentIsSelf` (an index tree
	// without duplicates, like the indices root).  `id` receives its block.
	status_t MakeTreeInode(int32_t mode, bool parentIsSelf, off_t* id);
	// The inode at `id`, checked (B_ERROR for one that does not pass).
	status_t OpenInode(off_t id, std::unique_ptr<Inode>* inode);

	// The blocks marked in the bitmap of the image file `path`, read
	// directly (not through the volume).  -1 when it cannot be read.
	static off_t CountBitmap(const std::string& path);

private:
	status_t StartKernel();

	std::string fPath;
	std::string fMounted;
	bool fKernelStarted = false;
	Volume* fVolume = nullptr;
};

}  // namespace kel_test
