// The formatter: a fresh volume laid out with the core's allocation rules.

#include "tools/Formatter.h"

#include "platform/posio.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

// The core's trees use 1024-byte nodes; a new tree's stream is its header
// node and an empty root leaf.  The core gives back a new tree's
// preallocation as soon as the tree is made (most containers stay that
// small, and a tree that grows preallocates again), so the trees made here
// take only the blocks of those two nodes as well.
static constexpr int64_t kNewTreeSize = 2 * BPLUSTREE_NODE_SIZE;

static constexpr uint32_t kMinLogBlocks = 64;
static constexpr uint32_t kMaxLogBlocks = 2048;

// No key type is given here; CreateNode adds S_KEY_STRING to a container whose mode has none of
// the S_INDEX_TYPES bits.
static constexpr int32_t kRootMode = S_DIRECTORY | 0755;

// Rounds up to the next power of two: 2048 gives 11, and so would 1025. Callers pass exact powers
// of two (a block size or a group size), so the shift they store reproduces the value.
static uint32_t log2_of(uint32_t value)
{
	uint32_t shift = 0;
	while ((uint32_t(1) << shift) < value)
		shift++;
	return shift;
}

bool is_supported_block_size(uint32_t blockSize)
{
	return blockSize == 1024 || blockSize == 2048 || blockSize == 4096 || blockSize == 8192;
}

uint32_t log_length_for(off_t numBlocks)
{
	// 10000 blocks give a log of 625. Up to 1039 blocks the result is 64, from 32768 blocks on it
	// is 2048, so the cast below cannot lose anything.
	off_t length = numBlocks / 16;
	if (length < kMinLogBlocks)
		length = kMinLogBlocks;
	if (length > kMaxLogBlocks)
		length = kMaxLogBlocks;
	return uint32_t(length);
}

// An index also carries S_DIRECTORY, so all three bits are compared; testing S_DIRECTORY alone
// would send the indices 8 groups away as well.
static bool is_plain_directory(int32_t mode)
{
	return (mode & (S_INDEX_DIRECTORY | S_ATTRIBUTE_DIRECTORY | S_DIRECTORY)) == S_DIRECTORY;
}

static bool is_container(int32_t mode)
{
	return (mode & (S_INDEX_DIRECTORY | S_ATTRIBUTE_DIRECTORY | S_DIRECTORY)) != 0;
}

// Decides who gets "." and ".." in its tree. Index directories fail the test, so their trees start
// without these entries.
static bool is_regular_node(int32_t mode)
{
	return (mode & (S_ATTRIBUTE | S_ATTRIBUTE_DIRECTORY | S_INDEX_DIRECTORY)) == 0;
}

// #pragma mark - geometry

status_t VolumeImage::ComputeGeometry(off_t numBlocks, const format_parameters& parameters)
{
	if (!is_supported_block_size(parameters.block_size))
		return B_BAD_VALUE;
	// The name has to leave room for its terminating zero byte, which comes from the memset below.
	// An embedded zero would cut the name short for a reader of the super block.
	if (parameters.name.size() >= KEL_SUPER_BLOCK_NAME_LENGTH
		|| parameters.name.find('\0') != std::string::npos)
		return B_BAD_VALUE;
	if (numBlocks < KEL_MIN_NUM_BLOCKS)
		return B_DEVICE_FULL;

	uint32_t blockSize = parameters.block_size;
	int64_t bitsPerBlock = int64_t(blockSize) * 8;
	// The log is stored as a block_run, whose length is cast to 16 bits below; a larger value
	// would be truncated.
	if (parameters.log_length > 65535)
		return B_BAD_VALUE;
	uint32_t logLength = parameters.log_length != 0
		? parameters.log_length : log_length_for(numBlocks);

	// The smallest groups whose group 0 holds block 0, the whole bitmap and
	// the log (or only the groups asked for); the reserved area must itself
	// be a block_run.
	int64_t blocksPerAg = 1;
	bool fixedGroups = parameters.ag_shift != 0;
	if (fixedGroups) {
		// The upper bound is tested first, which also keeps the shift after it defined. Below the
		// lower bound the division would give zero bitmap blocks per group: with 2048-byte blocks
		// a bitmap block has 16384 bits, so ag_shift starts at 14, and 15 gives two bitmap blocks
		// per group.
		if (parameters.ag_shift > KEL_MAX_AG_SHIFT
			|| (int64_t(1) << parameters.ag_shift) < bitsPerBlock)
			return B_BAD_VALUE;
		blocksPerAg = (int64_t(1) << parameters.ag_shift) / bitsPerBlock;
	}
	int64_t numAgs = 0;
	int64_t reserved = 0;
	// Doubling the groups leaves the bitmap about as long but gives group 0 more room. With
	// 1024-byte blocks and 100000000 blocks, groups of 8192 need 1 + 12208 + 2048 = 14257 reserved
	// blocks, which is too many; groups of 16384 need the same 14257 and fit, so blocksPerAg ends
	// at 2.
	for (;; blocksPerAg *= 2) {
		int64_t groupSize = bitsPerBlock * blocksPerAg;
		if (groupSize > (int64_t(1) << KEL_MAX_AG_SHIFT))
			return EFBIG_STATUS;
		numAgs = (numBlocks + groupSize - 1) / groupSize;
		reserved = 1 + numAgs * blocksPerAg + logLength;
		if (numAgs <= INT32_MAX && reserved <= std::min<int64_t>(groupSize, 65535))
			break;
		// Groups fixed by ag_shift may not be doubled, so a first misfit is final.
		if (fixedGroups)
			return EFBIG_STATUS;
	}
	// The loop compares with the nominal group size, but a small volume ends before its group
	// does, so the reserved area is checked against the real block count too.
	if (reserved > numBlocks)
		return B_DEVICE_FULL;

	disk_super_block& superBlock = fSuperBlock;
	memset(&superBlock, 0, sizeof(superBlock));
	memcpy(superBlock.name, parameters.name.data(), parameters.name.size());
	superBlock.magic1 = SUPER_MAGIC1;
	superBlock.fs_byte_order = BYTE_ORDER_MARK;
	superBlock.block_size = blockSize;
	superBlock.block_shift = log2_of(blockSize);
	superBlock.num_blocks = numBlocks;
	// MarkReservedArea sets the real count once the bitmap bits are set.
	superBlock.used_blocks = 0;
	superBlock.inode_size = int32_t(blockSize);
	superBlock.magic2 = SUPER_MAGIC2;
	superBlock.blocks_per_ag = int32_t(blocksPerAg);
	superBlock.ag_shift = int32_t(log2_of(uint32_t(bitsPerBlock * blocksPerAg)));
	superBlock.num_ags = int32_t(numAgs);
	superBlock.flags = SUPER_BLOCK_CLEAN;
	superBlock.log_blocks = block_run::Run(0, uint16_t(1 + numAgs * blocksPerAg),
		uint16_t(logLength));
	superBlock.log_start = 0;
	superBlock.log_end = 0;
	superBlock.magic3 = SUPER_MAGIC3;

	int64_t groupSize = int64_t(1) << superBlock.ag_shift;
	fGroups.assign(size_t(numAgs), group_state());
	for (int64_t g = 0; g < numAgs; g++) {
		// The last group may be short: 1000000 blocks in groups of 16384 make 62 groups, the last
		// with 576 blocks. num_bits keeps the allocator from handing out blocks behind the end of
		// the volume.
		int64_t bits = std::min<int64_t>(groupSize, numBlocks - g * groupSize);
		fGroups[size_t(g)].num_bits = uint32_t(bits);
		fGroups[size_t(g)].first_free = 0;
		fGroups[size_t(g)].free_bits = int32_t(bits);
	}
	return B_OK;
}

// Block 0, the bitmap and the log: what the allocator finds used when it
// counts the bitmap of a fresh volume.
void VolumeImage::MarkReservedArea()
{
	// Needs the geometry and the group states from ComputeGeometry, which also made sure that this
	// area lies within group 0. That is why no other group's counters change here.
	off_t reserved = reserved_blocks(fSuperBlock);
	for (off_t block = 0; block < reserved; block++)
		MarkUsed(block);
	group_state& group = fGroups[0];
	group.free_bits -= int32_t(reserved);
	// When nothing is left, first_free becomes -1; free_bits is then 0, and AllocateBlocks skips
	// the group before it looks at first_free.
	group.first_free = reserved < group.num_bits ? int32_t(reserved) : -1;
	fSuperBlock.used_blocks = reserved;
}

// #pragma mark - bitmap and allocation

bool VolumeImage::IsUsed(off_t block) const
{
	// A block is split into its group and its bit within the group, then into a bitmap block and a
	// bit there. With 2048-byte blocks and ag_shift 14, block 20000 is bit 3616 of group 1, found
	// in bitmap block 1. MarkUsed must split it the same way.
	uint32_t bitsPerBlock = bitmap_bits_per_block(fSuperBlock.block_size);
	off_t group = block >> fSuperBlock.ag_shift;
	uint32_t bit = uint32_t(block & ((off_t(1) << fSuperBlock.ag_shift) - 1));
	uint32_t index = uint32_t(group * fSuperBlock.blocks_per_ag + bit / bitsPerBlock);
	auto found = fBitmap.find(index);
	if (found == fBitmap.end())
		return false;
	return bitmap_is_set(found->second.data(), bit % bitsPerBlock);
}

// Sets the bit and creates the zeroed bitmap block on first use. It leaves free_bits, first_free
// and used_blocks alone; the callers account for whole ranges.
void VolumeImage::MarkUsed(off_t block)
{
	uint32_t bitsPerBlock = bitmap_bits_per_block(fSuperBlock.block_size);
	off_t group = block >> fSuperBlock.ag_shift;
	uint32_t bit = uint32_t(block & ((off_t(1) << fSuperBlock.ag_shift) - 1));
	uint32_t index = uint32_t(group * fSuperBlock.blocks_per_ag + bit / bitsPerBlock);
	std::vector<uint8_t>& bitmapBlock = fBitmap[index];
	if (bitmapBlock.empty())
		bitmapBlock.assign(fSuperBlock.block_size, 0);
	bitmap_set(bitmapBlock.data(), bit % bitsPerBlock);
}

// Bits of bitmap block k of a group that describe blocks of the group.
uint32_t VolumeImage::BlockBits(int32_t group, uint32_t bitmapBlock) const
{
	int64_t bitsPerBlock = bitmap_bits_per_block(fSuperBlock.block_size);
	int64_t numBits = fGroups[size_t(group)].num_bits;
	int64_t first = int64_t(bitmapBlock) * bitsPerBlock;
	// A short last group may end before its later bitmap blocks begin. With 576 blocks in a group
	// of two bitmap blocks, block 0 has 576 valid bits and block 1 has none.
	if (first >= numBits)
		return 0;
	return uint32_t(std::min(bitsPerBlock, numBits - first));
}

// Takes a range that the caller has already found free; it does not look at the bitmap again.
// Bits, group counters and used_blocks change together here, so they stay in step.
status_t VolumeImage::AllocateInRange(int32_t group, uint32_t start, uint32_t length,
	block_run& run)
{
	group_state& state = fGroups[size_t(group)];
	// first_free is a lower bound, not necessarily a free block. A run that starts there moves it
	// past the run, possibly onto a used block; a run further on leaves it, since free blocks may
	// remain before that run.
	if (int64_t(start) == state.first_free)
		state.first_free = int32_t(start + length);
	state.free_bits -= int32_t(length);
	off_t first = (off_t(group) << fSuperBlock.ag_shift) + start;
	for (uint32_t i = 0; i < length; i++)
		MarkUsed(first + i);
	fSuperBlock.used_blocks += length;
	// The start fits 16 bits because groups have at most 2^16 blocks.
	run = block_run::Run(group, uint16_t(start), uint16_t(length));
	return B_OK;
}

// The allocator's two passes: first a range of exactly `maximum` free blocks
// in any group from `group` on, then the first range of at least `minimum`.
status_t VolumeImage::AllocateBlocks(int32_t group, uint32_t start, uint16_t maximum,
	uint16_t minimum, block_run& run)
{
	if (maximum == 0)
		return B_BAD_VALUE;

	int32_t numGroups = int32_t(fGroups.size());
	uint32_t bitsPerBlock = bitmap_bits_per_block(fSuperBlock.block_size);
	uint16_t numBlocks = maximum;

	// The group number may exceed the group count and wraps: group 8 of a volume with three groups
	// is group 2. The given start applies to the first attempt alone, so the second pass also sees
	// the blocks before it.
	for (int32_t attempt = 0; attempt < 2 * numGroups; attempt++, group++, start = 0) {
		int32_t g = group % numGroups;
		const group_state& state = fGroups[size_t(g)];
		if (start >= state.num_bits || state.free_bits == 0)
			continue;
		bool secondPass = attempt >= numGroups;
		if (secondPass) {
			// With equal limits there is no smaller size to fall back to, as for an inode's single
			// block.
			if (maximum == minimum)
				return B_DEVICE_FULL;
			numBlocks = minimum;
		}
		// Skips the used blocks at the head of the group. The scan below still tests each bit,
		// since first_free promises no more than that nothing before it is free.
		if (int64_t(start) < state.first_free)
			start = uint32_t(state.first_free);

		off_t groupBase = off_t(g) << fSuperBlock.ag_shift;
		// The range is kept across bitmap blocks, so a run may begin in one and end in the next.
		uint32_t rangeStart = 0;
		uint32_t range = 0;
		bool done = false;
		for (uint32_t k = start / bitsPerBlock;
				k < uint32_t(fSuperBlock.blocks_per_ag) && !done; k++) {
			uint32_t bits = BlockBits(g, k);
			uint32_t first = k == start / bitsPerBlock ? start % bitsPerBlock : 0;
			for (uint32_t bit = first; bit < bits; bit++) {
				uint32_t position = k * bitsPerBlock + bit;
				if (!IsUsed(groupBase + position)) {
					if (range == 0)
						rangeStart = position;
					if (++range == maximum) {
						done = true;
						break;
					}
				} else {
					// A used block ends a range. The second pass accepts what it has if that is
					// enough: with a minimum of 1 and a maximum of 32, a gap of 5 blocks yields a
					// run of 5. The first pass drops the gap and goes on.
					if (secondPass && range >= minimum) {
						done = true;
						break;
					}
					range = 0;
				}
			}
			// numBlocks is the maximum in the first pass and the minimum in the second. So in the
			// second pass a range that reaches the end of a bitmap block is taken as it is,
			// without looking whether it goes on in the next one.
			if (range >= numBlocks)
				return AllocateInRange(g, rangeStart, std::min<uint32_t>(range, maximum), run);
		}
	}
	return B_DEVICE_FULL;
}

// One block for a new inode: a plain directory goes 8 groups away from its
// parent, everything else stays in the parent's group.
status_t VolumeImage::AllocateForInode(const block_run& parent, int32_t mode, block_run& run)
{
	// The sum may lie beyond the last group; AllocateBlocks wraps it. A node without parent passes
	// a zero run and counts from group 0.
	int32_t group = int32_t(uint16_t(parent.allocation_group));
	if (is_plain_directory(mode))
		group += 8;
	return AllocateBlocks(group, 0, 1, 1, run);
}

// A run for a node's stream, placed like the core places it: behind the
// stream's last run, or for a new container right behind its inode.
status_t VolumeImage::AllocateForStream(const node_state& node, off_t numBlocks, block_run& run)
{
	if (numBlocks <= 0)
		return B_ERROR;
	// A run cannot leave its group or be longer than 65535 blocks, so a larger request is cut here
	// and GrowStream asks again for the rest.
	if (numBlocks > off_t(fGroups[0].num_bits))
		numBlocks = fGroups[0].num_bits;
	uint16_t maximum = uint16_t(std::min<off_t>(numBlocks, 65535));

	const kel_inode& inode = node.inode;
	const data_stream& data = inode.data;
	int32_t group = node.run.allocation_group;
	uint32_t start = 0;
	if (data.size > 0) {
		if (data.max_indirect_range == 0 && data.max_double_indirect_range == 0) {
			const block_run* last = nullptr;
			for (size_t i = 0; i < KEL_NUM_DIRECT_BLOCKS && !data.direct[i].IsZero(); i++)
				last = &data.direct[i];
			if (last != nullptr) {
				group = last->allocation_group;
				// Starting right behind the last run gives the new one a chance to merge with it.
				// The sum is 32 bits wide and may equal the group's size, in which case
				// AllocateBlocks moves on to the next group.
				start = uint32_t(last->start) + last->length;
			}
		}
	} else if (is_container(inode.mode) || (inode.mode & S_IFMT_MASK) == S_SYMLINK) {
		// This block already belongs to the inode, so the search finds the first free block after
		// it.
		start = node.run.start;
	} else {
		group++;
	}
	return AllocateBlocks(group, start, maximum, 1, run);
}

// Grows an empty stream to `size` bytes through its direct runs, with no
// block beyond the one that holds its last byte.
status_t VolumeImage::GrowStream(node_state& node, off_t size)
{
	data_stream& data = node.inode.data;
	uint32_t blockSize = fSuperBlock.block_size;
	off_t blocksNeeded = (size - data.size + blockSize - 1) / blockSize;
	off_t freeBlocks = fSuperBlock.num_blocks - fSuperBlock.used_blocks;
	if (blocksNeeded > freeBlocks)
		return B_DEVICE_FULL;

	off_t request = blocksNeeded;
	while (blocksNeeded > 0) {
		block_run run;
		status_t status = AllocateForStream(node, request, run);
		if (status != B_OK)
			return status;
		blocksNeeded -= run.length;
		request = blocksNeeded;

		size_t slot = 0;
		while (slot < KEL_NUM_DIRECT_BLOCKS && !data.direct[slot].IsZero())
			slot++;
		if (slot > 0 && data.direct[slot - 1].MergeableWith(run))
			data.direct[slot - 1].length = uint16_t(data.direct[slot - 1].length + run.length);
		else if (slot < KEL_NUM_DIRECT_BLOCKS)
			data.direct[slot] = run;
		else
			return B_ERROR;
		data.max_direct_range += int64_t(run.length) * blockSize;
		data.size = blocksNeeded > 0 ? data.max_direct_range : size;
	}
	data.size = size;
	return B_OK;
}

// #pragma mark - nodes

void VolumeImage::InsertEntry(node_state& node, const std::string& key, int64_t value)
{
	// Keys compare byte by byte. The indices are created as "name", "size", "last_modified" but
	// end up as "last_modified", "name", "size", the order in which build_leaf writes them.
	auto position = std::lower_bound(node.entries.begin(), node.entries.end(), key,
		[](const tree_entry& entry, const std::string& k) { return entry.key < k; });
	node.entries.insert(position, tree_entry{key, value});
}

// Creates a node as the core's Inode::Create does: the inode block first,
// then (for a container) its tree, then the entry in its parent's tree.
status_t VolumeImage::CreateNode(int32_t parent, const char* name, int32_t mode, uint32_t type,
	int32_t* index)
{
	block_run parentRun = parent >= 0 ? fNodeStates[size_t(parent)].run : block_run::Run(0, 0, 0);

	node_state node;
	status_t status = AllocateForInode(parentRun, mode, node.run);
	if (status != B_OK)
		return status;

	kel_inode& inode = node.inode;
	memset(&inode, 0, sizeof(inode));
	inode.magic1 = INODE_MAGIC;
	inode.inode_num = node.run;
	inode.mode = mode;
	inode.flags = INODE_IN_USE;
	inode.create_time = kel_time_from_seconds(fParameters.time);
	inode.last_modified_time = inode.create_time | (fUniqueID++ & 0xFFFF);
	inode.inode_size = int32_t(fSuperBlock.block_size);
	// A node without parent (the root, the indices root) is its own parent.
	inode.parent = parent >= 0 ? parentRun : node.run;
	inode.uid = fParameters.uid;
	inode.gid = parent >= 0 ? fNodeStates[size_t(parent)].inode.gid : fParameters.gid;
	inode.type = type;

	if (is_container(mode)) {
		if ((inode.mode & S_INDEX_TYPES) == 0)
			inode.mode |= S_KEY_STRING;
		status = GrowStream(node, kNewTreeSize);
		if (status != B_OK)
			return status;
		if (is_regular_node(mode)) {
			InsertEntry(node, ".", ToBlock(node.run));
			InsertEntry(node, "..", ToBlock(inode.parent));
		}
	}

	if (parent >= 0 && name != nullptr)
		InsertEntry(fNodeStates[size_t(parent)], name, ToBlock(node.run));

	fNodeStates.push_back(node);
	if (index != nullptr)
		*index = int32_t(fNodeStates.size() - 1);
	return B_OK;
}

off_t VolumeImage::ToBlock(block_run run) const
{
	// The OR works as an addition because start is smaller than the group size: with ag_shift 14,
	// group 2 and start 5 give block 32773.
	return (off_t(run.allocation_group) << fSuperBlock.ag_shift) | run.start;
}

// The first access creates a zeroed block and thereby puts it among those WriteTo writes. The
// pointer stays valid when other blocks are added, because a map does not move its elements.
uint8_t* VolumeImage::BlockAt(off_t block)
{
	std::vector<uint8_t>& contents = fBlocks[block];
	if (contents.empty())
		contents.assign(fSuperBlock.block_size, 0);
	return contents.data();
}

// Fills a leaf with entries sorted by key (bytes padding the key area to the
// key-length array stay zero).
static void build_leaf(uint8_t* buffer, const std::vector<std::pair<std::string, int64_t>>& entries)
{
	bplustree_node* node = reinterpret_cast<bplustree_node*>(buffer);
	node->Initialize();
	uint16_t length = 0;
	for (const auto& entry : entries)
		length = uint16_t(length + entry.first.size());
	// The counts are set before keys and values are stored, since the arrays behind the key area
	// are located from them. The entries must fit into one node; no length is checked here.
	node->all_key_count = uint16_t(entries.size());
	node->all_key_length = length;

	uint16_t end = 0;
	for (size_t i = 0; i < entries.size(); i++) {
		memcpy(node->Keys() + end, entries[i].first.data(), entries[i].first.size());
		end = uint16_t(end + entries[i].first.size());
		// The array holds where each key ends, not how long it is: "." and ".." give 1 and 3.
		node->KeyLengths()[i] = end;
		node->SetValueAt(int32_t(i), entries[i].second);
	}
}

status_t VolumeImage::SerializeNode(const node_state& node)
{
	// Expects the node's stream to be grown already, because the tree goes to the blocks of its
	// direct runs.
	memcpy(BlockAt(ToBlock(node.run)), &node.inode, sizeof(kel_inode));
	if (!is_container(node.inode.mode))
		return B_OK;

	std::vector<uint8_t> stream(kNewTreeSize, 0);
	bplustree_header* header = reinterpret_cast<bplustree_header*>(stream.data());
	header->magic = BTREE_MAGIC;
	header->node_size = BPLUSTREE_NODE_SIZE;
	header->max_number_of_levels = 1;
	header->data_type = bplustree_key_type_for_mode(node.inode.mode);
	// Node pointers are byte offsets in the stream, not block numbers: the root leaf follows the
	// header node at once.
	header->root_node_pointer = BPLUSTREE_NODE_SIZE;
	header->free_node_pointer = BPLUSTREE_NULL_LINK;
	header->maximum_size = kNewTreeSize;

	std::vector<std::pair<std::string, int64_t>> entries;
	for (const tree_entry& entry : node.entries)
		entries.emplace_back(entry.key, entry.value);
	build_leaf(stream.data() + BPLUSTREE_NODE_SIZE, entries);

	// Map the stream's bytes to the blocks of its direct runs.
	uint32_t blockSize = fSuperBlock.block_size;
	// With 1024-byte blocks the header and the leaf land in two blocks; with larger ones both
	// share the first, whose remainder stays zero. Preallocated blocks behind them are never
	// passed to BlockAt and so are not written.
	off_t offset = 0;
	for (size_t i = 0; i < KEL_NUM_DIRECT_BLOCKS && offset < kNewTreeSize; i++) {
		const block_run& run = node.inode.data.direct[i];
		if (run.IsZero())
			return B_ERROR;
		for (uint32_t b = 0; b < run.length && offset < kNewTreeSize; b++) {
			size_t bytes = size_t(std::min<off_t>(blockSize, kNewTreeSize - offset));
			memcpy(BlockAt(ToBlock(run) + b), stream.data() + offset, bytes);
			offset += blockSize;
		}
	}
	return offset >= kNewTreeSize ? B_OK : B_ERROR;
}

// #pragma mark - building and writing

status_t VolumeImage::Build(off_t numBlocks, const format_parameters& parameters)
{
	*this = VolumeImage();
	fParameters = parameters;
	status_t status = ComputeGeometry(numBlocks, parameters);
	if (status != B_OK)
		return status;
	// Has to come before the first CreateNode, or inodes could be placed on the super block, the
	// bitmap or the log.
	MarkReservedArea();

	struct node_plan {
		int32_t parent;     // index into fNodeStates, -1 for none
		const char* name;   // entry name in the parent's tree
		int32_t mode;
		uint32_t type;
	};
	// The indices root is node 1; the indices are its entries.
	const node_plan plans[] = {
		{-1, nullptr, kRootMode, 0},
		{-1, nullptr, KEL_INDICES_ROOT_MODE, 0},
		{1, "name", S_KEY_STRING | S_INDEX_DIRECTORY | S_DIRECTORY, KEL_STRING_TYPE},
		{1, "size", S_KEY_INT64 | S_INDEX_DIRECTORY | S_DIRECTORY, KEL_INT64_TYPE},
		{1, "last_modified", S_KEY_INT64 | S_INDEX_DIRECTORY | S_DIRECTORY,
			KEL_INT64_TYPE},
	};
	fNodeStates.reserve(sizeof(plans) / sizeof(plans[0]));
	for (const node_plan& plan : plans) {
		status = CreateNode(plan.parent, plan.name, plan.mode, plan.type, nullptr);
		if (status != B_OK)
			return status;
	}

	fSuperBlock.root_dir = fNodeStates[0].run;
	fSuperBlock.indices = fNodeStates[1].run;

	// Waits until the last node exists: the indices root gets its entries while its children are
	// created, so an earlier leaf would lack some.
	for (const node_state& node : fNodeStates) {
		status = SerializeNode(node);
		if (status != B_OK)
			return status;
	}

	// What we made must pass the mount's own test.
	return is_valid_super_block(fSuperBlock) ? B_OK : B_ERROR;
}

off_t VolumeImage::MinimumBlocks(uint32_t blockSize)
{
	format_parameters parameters;
	parameters.block_size = blockSize;
	VolumeImage image;
	// Tries one size after the other with Build itself, which resets the image each time. An
	// unsupported block size fails at each step and ends in -1.
	for (off_t blocks = KEL_MIN_NUM_BLOCKS; blocks < 65536; blocks++) {
		if (image.Build(blocks, parameters) == B_OK)
			return blocks;
	}
	return -1;
}

static status_t write_all(int fd, off_t position, const void* buffer, size_t length)
{
	// A negative result is already a status and is passed on; a short write counts as an I/O
	// error.
	ssize_t written = write_pos(fd, position, buffer, length);
	if (written < 0)
		return status_t(written);
	return size_t(written) == length ? B_OK : B_IO_ERROR;
}

static status_t sync_file(int fd)
{
	if (fsync(fd) != 0)
		return status_from_errno(errno);
	return B_OK;
}

status_t VolumeImage::WriteTo(int fd) const
{
	uint32_t blockSize = fSuperBlock.block_size;

	// An interrupted format must not leave a super block that looks valid.
	std::vector<uint8_t> zero(blockSize - KEL_SUPER_BLOCK_OFFSET, 0);
	status_t status = write_all(fd, KEL_SUPER_BLOCK_OFFSET, zero.data(), zero.size());
	if (status != B_OK)
		return status;

	// The whole bitmap, in pieces of up to 256 blocks.
	uint32_t bitmapBlocks = uint32_t(fSuperBlock.num_ags) * uint32_t(fSuperBlock.blocks_per_ag);
	const uint32_t kPiece = 256;
	std::vector<uint8_t> piece(size_t(kPiece) * blockSize);
	for (uint32_t first = 0; first < bitmapBlocks; first += kPiece) {
		uint32_t count = std::min(kPiece, bitmapBlocks - first);
		// The buffer is reused, so bits of the previous piece must go. Bitmap blocks absent from
		// fBitmap are written as zeros, which overwrites whatever the device held there.
		std::fill(piece.begin(), piece.end(), 0);
		for (auto it = fBitmap.lower_bound(first); it != fBitmap.end() && it->first < first + count;
				++it)
			memcpy(piece.data() + size_t(it->first - first) * blockSize, it->second.data(),
				blockSize);
		// The bitmap starts at block 1, behind the super block's block.
		status = write_all(fd, off_t(1 + first) * blockSize, piece.data(),
			size_t(count) * blockSize);
		if (status != B_OK)
			return status;
	}

	for (const auto& block : fBlocks) {
		status = write_all(fd, block.first * blockSize, block.second.data(), blockSize);
		if (status != B_OK)
			return status;
	}

	// The bitmap and the nodes must be on the device before the super block that makes them
	// reachable.
	status = sync_file(fd);
	if (status != B_OK)
		return status;
	status = write_all(fd, KEL_SUPER_BLOCK_OFFSET, &fSuperBlock, sizeof(fSuperBlock));
	if (status != B_OK)
		return status;
	return sync_file(fd);
}
