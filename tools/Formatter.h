// The formatter behind mkkelfs: builds a fresh, clean volume in memory and
// writes it to an image file or device.
//
// A fresh volume holds what the core itself would have made of an empty
// device: the super block, the bitmap, an empty log, the root directory (its
// tree holding "." and ".."), the indices root and the built-in indices
// "name", "size" and "last_modified" (empty trees).  Nodes are created in that
// order and placed with the core's own allocation rules (a plain directory 8
// groups from its parent, counted from group 0 for the parentless root;
// other nodes in their parent's group; a new tree right behind its inode,
// in the blocks of its two nodes, the core's preallocation given back as
// the core gives it back), so that the image looks exactly as if the core
// had built it.
// No node is entered into an index: the root has no name (it lives in no
// directory), and none of these nodes is a file or a symbolic link.
//
// Geometry:
// - one bitmap block per allocation group (groups of block_size * 8 blocks),
//   doubled as long as the bitmap and the log do not fit into group 0 (up to
//   groups of 2^16 blocks);
// - the log follows the bitmap in group 0: num_blocks / 16 blocks, at least
//   64 and at most 2048 (see log_length_for).
//
// A VolumeImage is used by one thread; it owns the block contents it built.
#pragma once

#include "core/kel.h"
#include "platform/status.h"
#include "platform/types.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

constexpr uint32_t KEL_DEFAULT_BLOCK_SIZE = 2048;

struct format_parameters {
	uint32_t block_size = KEL_DEFAULT_BLOCK_SIZE;
	std::string name = "Untitled";
	int32_t uid = 0;           // owner of every node made
	int32_t gid = 0;
	int32_t time = 0;          // seconds since 1970, the creation time of every node
	// Layout choices for images made by tests and benchmarks; 0 leaves them
	// to the formatter (mkkelfs never sets them).  ag_shift fixes the groups
	// at 1 << ag_shift blocks: at least one bitmap block's bits and at most
	// 1 << KEL_MAX_AG_SHIFT.  log_length fixes the log's blocks (at most 65535).
	uint32_t ag_shift = 0;
	uint32_t log_length = 0;
};

// True for the block sizes the formatter makes volumes of: 1024 to 8192.
bool is_supported_block_size(uint32_t blockSize);

// The log length chosen for a volume of numBlocks blocks: 1/16 of the
// volume, at least 64 blocks and at most 2048.  A transaction must fit the
// log whole, so even a tiny volume gets room for a creation that splits the
// nodes of several trees; 2048 blocks hold the largest transactions the
// system makes (the checker's bitmap repair writes 512 blocks at a time) and
// still leave a quarter for batching; a sixteenth keeps small volumes usable.
uint32_t log_length_for(off_t numBlocks);

class VolumeImage {
public:
	VolumeImage() = default;

	// Lays out a fresh volume of numBlocks blocks.  B_BAD_VALUE for an
	// unsupported block size, a name of more than 31 bytes or an ag_shift or
	// log_length outside the bounds given with them; B_DEVICE_FULL
	// when the reserved area and the nodes do not fit; EFBIG_STATUS when the
	// bitmap and the log cannot fit into group 0 even with the largest groups
	// (or with the groups that ag_shift fixes).
	status_t Build(off_t numBlocks, const format_parameters& parameters);

	const disk_super_block& SuperBlock() const { return fSuperBlock; }

	// Writes the volume: the super block area is cleared first and written
	// last, after the bitmap and the node blocks have reached the device.
	// Bytes 0..511 and the log area are not touched (neither is used); other
	// blocks are not written either, so a sparse image stays sparse.
	status_t WriteTo(int fd) const;

	// The smallest volume of this block size that Build accepts.
	static off_t MinimumBlocks(uint32_t blockSize);

private:
	struct group_state {
		uint32_t num_bits;
		int32_t first_free;
		int32_t free_bits;
	};

	struct tree_entry {
		std::string key;
		int64_t value;
	};

	struct node_state {
		block_run run;
		kel_inode inode;
		std::vector<tree_entry> entries;  // kept sorted by key
	};

	status_t ComputeGeometry(off_t numBlocks, const format_parameters& parameters);
	void MarkReservedArea();

	bool IsUsed(off_t block) const;
	void MarkUsed(off_t block);
	uint32_t BlockBits(int32_t group, uint32_t bitmapBlock) const;
	status_t AllocateBlocks(int32_t group, uint32_t start, uint16_t maximum, uint16_t minimum,
		block_run& run);
	status_t AllocateInRange(int32_t group, uint32_t start, uint32_t length, block_run& run);
	status_t AllocateForInode(const block_run& parent, int32_t mode, block_run& run);
	status_t AllocateForStream(const node_state& node, off_t numBlocks, block_run& run);
	status_t GrowStream(node_state& node, off_t size);

	status_t CreateNode(int32_t parent, const char* name, int32_t mode, uint32_t type,
		int32_t* index);
	static void InsertEntry(node_state& node, const std::string& key, int64_t value);

	off_t ToBlock(block_run run) const;
	uint8_t* BlockAt(off_t block);
	status_t SerializeNode(const node_state& node);

	disk_super_block fSuperBlock = {};
	format_parameters fParameters;
	std::vector<group_state> fGroups;
	// Bitmap blocks by their index inside the bitmap; absent ones are zero.
	std::map<uint32_t, std::vector<uint8_t>> fBitmap;
	// Inode and tree blocks by block number.
	std::map<off_t, std::vector<uint8_t>> fBlocks;
	std::vector<node_state> fNodeStates;
	uint32_t fUniqueID = 0;
};
