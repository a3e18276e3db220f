// A known volume (tests/unit/damage/KnownVolume.h) made once per test on a
// fresh image, and the places in it the damage cases aim at: the inodes of
// the known nodes, the blocks of their streams and trees.
#pragma once

#include "tests/unit/damage/KnownVolume.h"
#include "tests/unit/damage/VolumeWalk.h"
#include "tests/unit/inode/InodeFixture.h"

#include <map>
#include <string>
#include <vector>

namespace kel_test {

class DamageFixture : public InodeFixture {
protected:
	void SetUp() override;

	// The inode block of a known node (path below "/myfs").
	off_t NodeBlock(const std::string& path) const;
	kel_inode ReadInode(off_t block) const;
	void WriteInode(off_t block, const kel_inode& inode);
	// The device block holding byte `offset` of a node's stream (direct runs
	// only: the trees of the known volume fit them); -1 beyond them.
	off_t StreamBlock(off_t inodeBlock, off_t offset) const;
	// The tree node at `offset` of the tree kept by the node at inodeBlock.
	std::vector<uint8_t> ReadNode(off_t inodeBlock, off_t offset) const;
	void WriteNode(off_t inodeBlock, off_t offset, const std::vector<uint8_t>& node);
	// Offsets of the tree's leaves, left to right.
	std::vector<off_t> Leaves(off_t inodeBlock) const;

	// The blocks in which two images differ.
	static std::vector<off_t> ChangedBlocks(const std::vector<uint8_t>& before,
		const std::vector<uint8_t>& after);
	// Whether a block belongs to the reserved area (super block, bitmap, log),
	// which the volume itself writes on every mount.
	bool IsReserved(off_t block) const;

	volume_walk::walk_result WalkMounted(const volume_walk::walk_limits& limits = {});

	std::map<std::string, off_t> fNodes;  // known node paths -> inode blocks
	off_t fSizeIndex = -1;
	disk_super_block fKnownSuper{};
};

}  // namespace kel_test
