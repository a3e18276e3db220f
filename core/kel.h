// The on-disk format: every record the file system stores on its device, with
// its magic numbers, flags, mode bits and key types.  This is the one header
// that defines the format; everything else refers here.
//
// Byte order: the format is little-endian.  The host is little-endian too
// (asserted below), so the records are read and written as plain memory.
// Layout: every record is laid out byte for byte as on disk; sizes and
// offsets are checked at compile time at the end of this file.  64-bit fields
// that the format places where a record may not be 8-byte aligned carry the
// `packed` attribute one by one (KEL_UNALIGNED), so the records need no
// padding, the compiler reads those fields safely wherever they are, and a
// reference to one binds to a copy (a pointer to one is refused).  Small-data
// records can start at any byte and are packed as a whole.  Node values,
// which sit at arbitrary byte offsets, are read and written by value
// (ValueAt/SetValueAt, or kel_load/kel_store on raw bytes).
//
// The acceptance test of the super block (is_valid_super_block) and the
// block_run helpers are pure functions over these records, defined in
// core/SuperBlock.cpp.
#pragma once

#include "platform/types.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
	"the on-disk format is little-endian and is used as plain memory on this host");

// A record field that may lie at any byte of memory.
#define KEL_UNALIGNED __attribute__((packed))

// A 64-bit integer at any byte boundary (the values of a B+tree node); only
// to be loaded and stored by value.
typedef int64_t kel_int64_a1 __attribute__((aligned(1)));

// Unaligned access to a value stored in a byte buffer.
template<typename T>
inline T kel_load(const void* from)
{
	T value;
	memcpy(&value, from, sizeof(T));
	return value;
}

template<typename T>
inline void kel_store(void* to, T value)
{
	memcpy(to, &value, sizeof(T));
}

// #pragma mark - Type codes (four characters, most significant first)

constexpr uint32_t KEL_STRING_TYPE = 0x43535452;   // 'CSTR'
constexpr uint32_t KEL_INT32_TYPE = 0x4C4F4E47;    // 'LONG'
constexpr uint32_t KEL_UINT32_TYPE = 0x554C4E47;   // 'ULNG'
constexpr uint32_t KEL_INT64_TYPE = 0x4C4C4E47;    // 'LLNG'
constexpr uint32_t KEL_UINT64_TYPE = 0x554C4C47;   // 'ULLG'
constexpr uint32_t KEL_FLOAT_TYPE = 0x464C4F54;    // 'FLOT'
constexpr uint32_t KEL_DOUBLE_TYPE = 0x44424C45;   // 'DBLE'
constexpr uint32_t KEL_MIME_STRING_TYPE = 0x4D494D53;  // 'MIMS', indexed as 'CSTR'

// #pragma mark - block_run

// A contiguous range of blocks inside one allocation group.  The all-zero run
// stands for "no run".
struct block_run {
	int32_t allocation_group;
	uint16_t start;
	uint16_t length;

	static block_run Run(int32_t group, uint16_t start, uint16_t length)
	{
		block_run run;
		run.allocation_group = group;
		run.start = start;
		run.length = length;
		return run;
	}

	bool IsZero() const { return allocation_group == 0 && start == 0 && length == 0; }

	// `next` follows this run directly in the same group and the two together
	// still fit a run.
	bool MergeableWith(block_run next) const
	{
		return allocation_group == next.allocation_group
			&& uint32_t(start) + length == next.start
			&& uint32_t(length) + next.length <= 65535;
	}

	bool operator==(const block_run& other) const
	{
		return allocation_group == other.allocation_group && start == other.start
			&& length == other.length;
	}
	bool operator!=(const block_run& other) const { return !(*this == other); }
};

// #pragma mark - Super block

constexpr off_t KEL_SUPER_BLOCK_OFFSET = 512;   // device byte of the super block
constexpr size_t KEL_SUPER_BLOCK_NAME_LENGTH = 32;

constexpr int32_t SUPER_MAGIC1 = 0x4B454C31;                 // 'KEL1'
constexpr int32_t SUPER_MAGIC2 = int32_t(0xDD121031u);
constexpr int32_t SUPER_MAGIC3 = 0x15B6830E;
constexpr int32_t BYTE_ORDER_MARK = 0x42494745;              // 'BIGE'

constexpr int32_t SUPER_BLOCK_CLEAN = 0x434C454E;            // 'CLEN'
constexpr int32_t SUPER_BLOCK_DIRTY = 0x44495254;            // 'DIRT'

// Smallest volume the format allows.
constexpr off_t KEL_MIN_NUM_BLOCKS = 10;
// start and length of a block_run are 16-bit: a group has at most 2^16 blocks.
constexpr uint32_t KEL_MAX_AG_SHIFT = 16;
// A block holds the super block (device bytes 512..675) and whole B+tree
// nodes, and one bitmap block may not cover more than a group (2^16 blocks).
constexpr uint32_t KEL_MIN_BLOCK_SIZE = 1024;
constexpr uint32_t KEL_MAX_BLOCK_SIZE = 8192;

struct disk_super_block {
	char name[KEL_SUPER_BLOCK_NAME_LENGTH];
	int32_t magic1;
	int32_t fs_byte_order;
	uint32_t block_size;
	uint32_t block_shift;
	int64_t num_blocks KEL_UNALIGNED;
	int64_t used_blocks KEL_UNALIGNED;
	int32_t inode_size;
	int32_t magic2;
	int32_t blocks_per_ag;
	int32_t ag_shift;
	int32_t num_ags;
	int32_t flags;
	block_run log_blocks;
	int64_t log_start KEL_UNALIGNED;
	int64_t log_end KEL_UNALIGNED;
	int32_t magic3;
	block_run root_dir;
	block_run indices;
	int32_t pad[8];
};

// The acceptance test of a super block read from a device.  Besides the
// magic numbers and the rules that tie the fields together (block_size =
// inode_size = 1 << block_shift, positive group counts, num_blocks >= 10,
// num_ags = num_blocks / 2^ag_shift rounded up), it refuses geometry the
// rest of the core cannot work with: a block size that is not a power of two
// in [1024, 8192], ag_shift above 16, a bitmap per group that does not cover
// exactly 2^ag_shift blocks, a bitmap that does not fit the volume, a log run
// that is empty, outside group 0, overlapping the bitmap or beyond the group
// or the volume (the reserved area must itself be a block_run, so it ends
// below block 65536), and log positions outside the log.  used_blocks, flags
// and the root and indices runs are left to the mount.
bool is_valid_super_block(const disk_super_block& superBlock);

// True when the run lies inside the volume: 0 <= group < num_ags, length > 0,
// start + length <= 2^ag_shift and its last block below num_blocks.  The
// super block must have passed is_valid_super_block.
bool is_block_run_in_volume(const disk_super_block& superBlock, block_run run);

// The first block after the reserved area of group 0 (super block, bitmap,
// log): the start plus the length of log_blocks.
off_t reserved_blocks(const disk_super_block& superBlock);

// is_block_run_in_volume, and not overlapping the reserved area: a run that
// can hold an inode, a stream or a tree.
bool is_valid_block_run(const disk_super_block& superBlock, block_run run);

// #pragma mark - Block bitmap

// Bit i of a group's bitmap is bit (i & 31) of 32-bit word (i >> 5) of the
// bitmap block that holds it; a set bit means "in use".
inline uint32_t bitmap_bits_per_block(uint32_t blockSize) { return blockSize * 8; }

inline bool bitmap_is_set(const uint8_t* bitmapBlock, uint32_t bit)
{
	uint32_t word = kel_load<uint32_t>(bitmapBlock + (bit >> 5) * 4);
	return (word & (uint32_t(1) << (bit & 31))) != 0;
}

inline void bitmap_set(uint8_t* bitmapBlock, uint32_t bit)
{
	uint8_t* at = bitmapBlock + (bit >> 5) * 4;
	kel_store<uint32_t>(at, kel_load<uint32_t>(at) | (uint32_t(1) << (bit & 31)));
}

inline void bitmap_clear(uint8_t* bitmapBlock, uint32_t bit)
{
	uint8_t* at = bitmapBlock + (bit >> 5) * 4;
	kel_store<uint32_t>(at, kel_load<uint32_t>(at) & ~(uint32_t(1) << (bit & 31)));
}

// #pragma mark - Log

// A log entry is its block list (a sorted_array: int64 count n, then n
// ascending int64 home block numbers) followed by the n logged blocks.  The
// list occupies this many log positions.
inline uint32_t log_list_blocks(int64_t count, uint32_t blockSize)
{
	return uint32_t(((count + 1) * 8 + blockSize - 1) / blockSize);
}

// #pragma mark - Inode

constexpr int32_t INODE_MAGIC = 0x3BBE0AD9;

enum inode_flags : int32_t {
	INODE_IN_USE = 0x00000001,
	INODE_ATTR_INODE = 0x00000004,
	INODE_LOGGED = 0x00000008,
	INODE_DELETED = 0x00000010,
	INODE_NOT_READY = 0x00000020,
	INODE_LONG_SYMLINK = 0x00000040,
	// An index whose filling from the values that existed before it was
	// made has not ended: kept up to date, but not yet complete, so queries
	// do not walk it.
	INODE_INDEX_FILLING = 0x00000080,

	INODE_PERMANENT_FLAGS = 0x0000FFFF,

	// Run-time only: kept in the cached copy, cleared when an Inode is set up.
	INODE_NO_CACHE = 0x00010000,
	INODE_WAS_WRITTEN = 0x00020000,
	INODE_NO_TRANSACTION = 0x00040000,
	INODE_DONT_FREE_SPACE = 0x00080000,
	INODE_CHKKEL_RUNNING = 0x00200000,
};

// Mode bits: the low 12 bits are the POSIX permissions, bits 12-15 the type.
enum inode_type : int32_t {
	S_IFMT_MASK = 0x0000F000,
	S_DIRECTORY = 0x00004000,
	S_FILE = 0x00008000,
	S_SYMLINK = 0x0000A000,
	S_REGULAR = 0x0000E000,
	// Special nodes: their type is all they are (a device's number is kept
	// in the attribute KEL_DEVICE_ENTRY_NAME); their stream stays empty.
	S_FIFO = 0x00001000,
	S_CHAR_DEVICE = 0x00002000,
	S_BLOCK_DEVICE = 0x00006000,
	S_SOCKET = 0x0000C000,

	S_ATTRIBUTE_DIRECTORY = 0x08000000,
	S_ATTRIBUTE = 0x10000000,
	S_INDEX_DIRECTORY = 0x20000000,
	S_DUPLICATES_ALLOWED = 0x00080000,

	S_KEY_STRING = 0x01000000,
	S_KEY_INT32 = 0x02000000,
	S_KEY_UINT32 = 0x04000000,
	S_KEY_INT64 = 0x00200000,
	S_KEY_UINT64 = 0x00400000,
	S_KEY_FLOAT = 0x00800000,
	S_KEY_DOUBLE = 0x00040000,
	S_INDEX_TYPES = 0x07E40000,
};

// The kinds of node, judged by the whole type field: some types share bits
// (a block device has the directory's bit, a socket the file's), so no
// test may look at single bits of it.
constexpr bool kel_is_container_mode(int32_t mode)
{
	return (mode & (S_INDEX_DIRECTORY | S_ATTRIBUTE_DIRECTORY)) != 0
		|| (mode & S_IFMT_MASK) == S_DIRECTORY;
}

// A node entered into the "size" (files) and "last_modified" (files and
// links) indices: a plain file or a symbolic link that is no attribute.
constexpr bool kel_is_file_or_link_mode(int32_t mode)
{
	return (mode & (S_ATTRIBUTE | S_ATTRIBUTE_DIRECTORY | S_INDEX_DIRECTORY)) == 0
		&& ((mode & S_IFMT_MASK) == S_FILE || (mode & S_IFMT_MASK) == S_SYMLINK);
}

// A FIFO, socket or device node: a user-visible node without data.
constexpr bool kel_is_special_mode(int32_t mode)
{
	const int32_t type = mode & S_IFMT_MASK;
	return (mode & (S_ATTRIBUTE | S_ATTRIBUTE_DIRECTORY | S_INDEX_DIRECTORY)) == 0
		&& (type == S_FIFO || type == S_CHAR_DEVICE || type == S_BLOCK_DEVICE
			|| type == S_SOCKET);
}

// Modes the core creates nodes with.
constexpr int32_t KEL_ATTRIBUTE_DIRECTORY_MODE = 0x080001B6;
constexpr int32_t KEL_ATTRIBUTE_MODE = 0x100001B6;
constexpr int32_t KEL_INDICES_ROOT_MODE = 0x210041C0;  // index dir | string keys | dir | 0700

// Inode times: seconds since 1970 shifted left by 16; the low 16 bits of a
// modification time carry a per-mount counter.
constexpr int KEL_TIME_SHIFT = 16;

// The times an inode can hold: the field is signed, so a time before 1970 is
// a negative value, and 2^47 seconds either way are all it has room for.
// The conversions below multiply and divide instead of shifting, which is
// what a shift of a negative value would mean and stays defined for it.
constexpr int64_t KEL_TIME_UNIT = int64_t(1) << KEL_TIME_SHIFT;
constexpr int64_t KEL_MIN_TIME_SECONDS = -(int64_t(1) << (63 - KEL_TIME_SHIFT));
constexpr int64_t KEL_MAX_TIME_SECONDS = (int64_t(1) << (63 - KEL_TIME_SHIFT)) - 1;

constexpr bool kel_time_fits(int64_t seconds)
{
	return seconds >= KEL_MIN_TIME_SECONDS && seconds <= KEL_MAX_TIME_SECONDS;
}

// The stored form of `seconds`, which must fit; the low bits are clear.
constexpr int64_t kel_time_from_seconds(int64_t seconds)
{
	return seconds * KEL_TIME_UNIT;
}

// The stored form of `seconds` clamped to what a time can hold: a bound to
// compare stored times with, for a number of seconds from anywhere.
constexpr int64_t kel_time_bound(int64_t seconds)
{
	return seconds < KEL_MIN_TIME_SECONDS ? INT64_MIN
		: seconds > KEL_MAX_TIME_SECONDS ? INT64_MAX : kel_time_from_seconds(seconds);
}

// The seconds of a stored time, rounded down: the counter in the low bits
// never moves a time into the next second, before 1970 as after.
constexpr int64_t kel_time_seconds(int64_t stored)
{
	return stored / KEL_TIME_UNIT - (stored % KEL_TIME_UNIT < 0 ? 1 : 0);
}

constexpr size_t KEL_NUM_DIRECT_BLOCKS = 12;
constexpr size_t KEL_SHORT_SYMLINK_LENGTH = 144;

struct data_stream {
	block_run direct[KEL_NUM_DIRECT_BLOCKS];
	int64_t max_direct_range;
	block_run indirect;
	int64_t max_indirect_range;
	block_run double_indirect;
	int64_t max_double_indirect_range;
	int64_t size;
};

struct kel_inode {
	int32_t magic1;
	block_run inode_num;
	int32_t uid;
	int32_t gid;
	int32_t mode;
	int32_t flags;
	int64_t create_time KEL_UNALIGNED;
	int64_t last_modified_time KEL_UNALIGNED;
	block_run parent;
	block_run attributes;
	uint32_t type;
	int32_t inode_size;
	uint32_t etc;
	union {
		data_stream data;
		char short_symlink[KEL_SHORT_SYMLINK_LENGTH];
	};
	int32_t pad[4];
	// The small-data area follows, up to inode_size bytes from the start.

	uint8_t* SmallDataStart() { return reinterpret_cast<uint8_t*>(this) + sizeof(kel_inode); }
	const uint8_t* SmallDataStart() const
	{
		return reinterpret_cast<const uint8_t*>(this) + sizeof(kel_inode);
	}
};

// #pragma mark - Small data

// The name of a small-data entry that holds the node's own file name.
constexpr char KEL_NAME_ENTRY_NAME = 0x13;

// The attribute that holds a device node's number: type 'ULLG', 8 bytes,
// the major number in the upper 32 bits and the minor in the lower.  Only
// the file system reads and writes it; users can neither see nor change it.
constexpr const char* KEL_DEVICE_ENTRY_NAME = "\x13" "device";

// The small-data entry that holds when the node's status (mode, owner,
// times, name) last changed: type 'LLNG', 8 bytes, seconds since 1970
// shifted left by 16 as the inode's times.  Only the file system reads and
// writes it; a node without it changed last when it was modified.
constexpr const char* KEL_CHANGE_TIME_ENTRY_NAME = "\x13" "changed";

// One small-data entry: this 8-byte head, the name with a zero byte and two
// spare bytes, the value with a zero byte.
struct __attribute__((packed)) small_data {
	uint32_t type;
	uint16_t name_size;
	uint16_t data_size;

	static constexpr size_t kOverhead = 12;

	char* Name() { return reinterpret_cast<char*>(this) + 8; }
	const char* Name() const { return reinterpret_cast<const char*>(this) + 8; }
	uint8_t* Data() { return reinterpret_cast<uint8_t*>(this) + 8 + name_size + 3; }
	const uint8_t* Data() const
	{
		return reinterpret_cast<const uint8_t*>(this) + 8 + name_size + 3;
	}
	size_t Size() const { return size_t(name_size) + data_size + kOverhead; }
	small_data* Next() { return reinterpret_cast<small_data*>(reinterpret_cast<uint8_t*>(this) + Size()); }
	const small_data* Next() const
	{
		return reinterpret_cast<const small_data*>(reinterpret_cast<const uint8_t*>(this) + Size());
	}

	// The list ends at an entry without a name or at a position that lies
	// more than inode_size - 8 bytes past the start of the inode.
	bool IsLast(const kel_inode* inode) const
	{
		const uint8_t* self = reinterpret_cast<const uint8_t*>(this);
		const uint8_t* base = reinterpret_cast<const uint8_t*>(inode);
		return self > base + inode->inode_size - 8 || name_size == 0;
	}
};

// #pragma mark - B+tree

constexpr uint32_t BTREE_MAGIC = 0x69F6C2E8;
constexpr int32_t BPLUSTREE_NODE_SIZE = 1024;
constexpr uint16_t BPLUSTREE_MAX_KEY_LENGTH = 256;
constexpr int64_t BPLUSTREE_NULL_LINK = -1;
constexpr int64_t BPLUSTREE_FREE_MARK = -2;

enum bplustree_types : uint32_t {
	BPLUSTREE_STRING_TYPE = 0,
	BPLUSTREE_INT32_TYPE = 1,
	BPLUSTREE_UINT32_TYPE = 2,
	BPLUSTREE_INT64_TYPE = 3,
	BPLUSTREE_UINT64_TYPE = 4,
	BPLUSTREE_FLOAT_TYPE = 5,
	BPLUSTREE_DOUBLE_TYPE = 6,
};

// The key type of the tree kept by a node of `mode`: the index type bits
// choose it, and everything else (directories, string and MIME indices) keys
// by string.
inline uint32_t bplustree_key_type_for_mode(int32_t mode)
{
	switch (mode & S_INDEX_TYPES) {
		case S_KEY_DOUBLE:
			return BPLUSTREE_DOUBLE_TYPE;
		case S_KEY_INT64:
			return BPLUSTREE_INT64_TYPE;
		case S_KEY_UINT64:
			return BPLUSTREE_UINT64_TYPE;
		case S_KEY_FLOAT:
			return BPLUSTREE_FLOAT_TYPE;
		case S_KEY_INT32:
			return BPLUSTREE_INT32_TYPE;
		case S_KEY_UINT32:
			return BPLUSTREE_UINT32_TYPE;
		default:
			return BPLUSTREE_STRING_TYPE;
	}
}

enum bplustree_link_types : uint32_t {
	BPLUSTREE_LINK_PLAIN = 0,
	BPLUSTREE_LINK_DUPLICATE_NODE = 2,
	BPLUSTREE_LINK_DUPLICATE_FRAGMENT = 3,
};

// Duplicate storage: a fragment is 64 bytes (an int64 count and 7 values); a
// duplicate node keeps its count at byte 16 and the values from byte 24.
constexpr int32_t BPLUSTREE_FRAGMENT_SIZE = 64;
constexpr int32_t BPLUSTREE_MAX_FRAGMENT_VALUES = 7;
constexpr int32_t BPLUSTREE_MAX_DUPLICATE_VALUES = (BPLUSTREE_NODE_SIZE - 24) / 8;  // 125

struct bplustree_header {
	uint32_t magic;
	uint32_t node_size;
	uint32_t max_number_of_levels;
	uint32_t data_type;
	int64_t root_node_pointer;
	int64_t free_node_pointer;
	int64_t maximum_size;

	// -1, or greater than 0 and not beyond the last node slot.
	bool IsValidLink(int64_t link) const
	{
		return link == BPLUSTREE_NULL_LINK
			|| (link > 0 && link <= maximum_size - int64_t(node_size));
	}
};

inline uint32_t kel_round_up8(uint32_t value) { return (value + 7) & ~uint32_t(7); }

// The 28-byte head of a node; keys, key-length ends and values follow.
struct bplustree_node {
	int64_t left_link KEL_UNALIGNED;
	int64_t right_link KEL_UNALIGNED;
	int64_t overflow_link KEL_UNALIGNED;
	uint16_t all_key_count;
	uint16_t all_key_length;

	static constexpr uint32_t kHeadSize = 28;

	uint8_t* Keys() { return reinterpret_cast<uint8_t*>(this) + kHeadSize; }
	const uint8_t* Keys() const { return reinterpret_cast<const uint8_t*>(this) + kHeadSize; }

	// Byte offsets inside the node of the key-length array and of the values.
	uint32_t KeyLengthsOffset() const { return kel_round_up8(kHeadSize + all_key_length); }
	uint32_t ValuesOffset() const { return KeyLengthsOffset() + 2 * uint32_t(all_key_count); }
	// Where the value array ends: the node's used size.
	uint32_t UsedSize() const { return ValuesOffset() + 8 * uint32_t(all_key_count); }

	uint16_t* KeyLengths()
	{
		return reinterpret_cast<uint16_t*>(reinterpret_cast<uint8_t*>(this) + KeyLengthsOffset());
	}
	const uint16_t* KeyLengths() const
	{
		return reinterpret_cast<const uint16_t*>(
			reinterpret_cast<const uint8_t*>(this) + KeyLengthsOffset());
	}
	kel_int64_a1* Values()
	{
		return reinterpret_cast<kel_int64_a1*>(reinterpret_cast<uint8_t*>(this) + ValuesOffset());
	}
	const kel_int64_a1* Values() const
	{
		return reinterpret_cast<const kel_int64_a1*>(
			reinterpret_cast<const uint8_t*>(this) + ValuesOffset());
	}

	// Key `index` and its length; null for an index outside 0..count-1.  The
	// key lengths are not validated against the node size.
	const uint8_t* KeyAt(int32_t index, uint16_t* length) const
	{
		if (index < 0 || index >= all_key_count)
			return nullptr;
		const uint16_t* ends = KeyLengths();
		uint16_t start = index == 0 ? 0 : ends[index - 1];
		*length = uint16_t(ends[index] - start);
		return Keys() + start;
	}
	uint8_t* KeyAt(int32_t index, uint16_t* length)
	{
		return const_cast<uint8_t*>(static_cast<const bplustree_node*>(this)->KeyAt(index, length));
	}

	int64_t ValueAt(int32_t index) const
	{
		return kel_load<int64_t>(reinterpret_cast<const uint8_t*>(this) + ValuesOffset()
			+ 8 * uint32_t(index));
	}
	void SetValueAt(int32_t index, int64_t value)
	{
		kel_store<int64_t>(reinterpret_cast<uint8_t*>(this) + ValuesOffset() + 8 * uint32_t(index),
			value);
	}

	bool IsLeaf() const { return overflow_link == BPLUSTREE_NULL_LINK; }

	// An empty leaf without siblings.
	void Initialize()
	{
		left_link = right_link = overflow_link = BPLUSTREE_NULL_LINK;
		all_key_count = 0;
		all_key_length = 0;
	}

	// Duplicate links.
	static uint32_t LinkType(int64_t link) { return uint32_t(uint64_t(link) >> 62); }
	static int64_t MakeLink(uint32_t type, int64_t offset, uint32_t fragmentIndex = 0)
	{
		return int64_t((uint64_t(type) << 62) | (uint64_t(offset) & 0x3FFFFFFFFFFFFC00ull)
			| (fragmentIndex & 0x3FF));
	}
	static bool IsDuplicate(int64_t link) { return LinkType(link) != BPLUSTREE_LINK_PLAIN; }
	static int64_t FragmentOffset(int64_t link)
	{
		return int64_t(uint64_t(link) & 0x3FFFFFFFFFFFFC00ull);
	}
	static uint32_t FragmentIndex(int64_t link) { return uint32_t(uint64_t(link) & 0x3FF); }
};

// #pragma mark - Layout checks

static_assert(sizeof(block_run) == 8, "block_run is 8 bytes");
static_assert(offsetof(block_run, allocation_group) == 0, "block_run layout");
static_assert(offsetof(block_run, start) == 4, "block_run layout");
static_assert(offsetof(block_run, length) == 6, "block_run layout");

static_assert(sizeof(disk_super_block) == 164, "disk_super_block is 164 bytes");
static_assert(alignof(disk_super_block) == 4, "the super block has no trailing padding");
static_assert(offsetof(disk_super_block, name) == 0, "super block layout");
static_assert(offsetof(disk_super_block, magic1) == 32, "super block layout");
static_assert(offsetof(disk_super_block, fs_byte_order) == 36, "super block layout");
static_assert(offsetof(disk_super_block, block_size) == 40, "super block layout");
static_assert(offsetof(disk_super_block, block_shift) == 44, "super block layout");
static_assert(offsetof(disk_super_block, num_blocks) == 48, "super block layout");
static_assert(offsetof(disk_super_block, used_blocks) == 56, "super block layout");
static_assert(offsetof(disk_super_block, inode_size) == 64, "super block layout");
static_assert(offsetof(disk_super_block, magic2) == 68, "super block layout");
static_assert(offsetof(disk_super_block, blocks_per_ag) == 72, "super block layout");
static_assert(offsetof(disk_super_block, ag_shift) == 76, "super block layout");
static_assert(offsetof(disk_super_block, num_ags) == 80, "super block layout");
static_assert(offsetof(disk_super_block, flags) == 84, "super block layout");
static_assert(offsetof(disk_super_block, log_blocks) == 88, "super block layout");
static_assert(offsetof(disk_super_block, log_start) == 96, "super block layout");
static_assert(offsetof(disk_super_block, log_end) == 104, "super block layout");
static_assert(offsetof(disk_super_block, magic3) == 112, "super block layout");
static_assert(offsetof(disk_super_block, root_dir) == 116, "super block layout");
static_assert(offsetof(disk_super_block, indices) == 124, "super block layout");
static_assert(offsetof(disk_super_block, pad) == 132, "super block layout");

static_assert(sizeof(data_stream) == 144, "data_stream is 144 bytes");
static_assert(offsetof(data_stream, direct) == 0, "data_stream layout");
static_assert(offsetof(data_stream, max_direct_range) == 96, "data_stream layout");
static_assert(offsetof(data_stream, indirect) == 104, "data_stream layout");
static_assert(offsetof(data_stream, max_indirect_range) == 112, "data_stream layout");
static_assert(offsetof(data_stream, double_indirect) == 120, "data_stream layout");
static_assert(offsetof(data_stream, max_double_indirect_range) == 128, "data_stream layout");
static_assert(offsetof(data_stream, size) == 136, "data_stream layout");

static_assert(sizeof(kel_inode) == 232, "the fixed part of an inode is 232 bytes");
static_assert(offsetof(kel_inode, magic1) == 0, "inode layout");
static_assert(offsetof(kel_inode, inode_num) == 4, "inode layout");
static_assert(offsetof(kel_inode, uid) == 12, "inode layout");
static_assert(offsetof(kel_inode, gid) == 16, "inode layout");
static_assert(offsetof(kel_inode, mode) == 20, "inode layout");
static_assert(offsetof(kel_inode, flags) == 24, "inode layout");
static_assert(offsetof(kel_inode, create_time) == 28, "inode layout");
static_assert(offsetof(kel_inode, last_modified_time) == 36, "inode layout");
static_assert(offsetof(kel_inode, parent) == 44, "inode layout");
static_assert(offsetof(kel_inode, attributes) == 52, "inode layout");
static_assert(offsetof(kel_inode, type) == 60, "inode layout");
static_assert(offsetof(kel_inode, inode_size) == 64, "inode layout");
static_assert(offsetof(kel_inode, etc) == 68, "inode layout");
static_assert(offsetof(kel_inode, data) == 72, "inode layout");
static_assert(offsetof(kel_inode, short_symlink) == 72, "inode layout");
static_assert(offsetof(kel_inode, pad) == 216, "inode layout");

static_assert(sizeof(small_data) == 8, "small_data head is 8 bytes");
static_assert(offsetof(small_data, type) == 0, "small_data layout");
static_assert(offsetof(small_data, name_size) == 4, "small_data layout");
static_assert(offsetof(small_data, data_size) == 6, "small_data layout");

static_assert(sizeof(bplustree_header) == 40, "bplustree_header is 40 bytes");
static_assert(offsetof(bplustree_header, magic) == 0, "tree header layout");
static_assert(offsetof(bplustree_header, node_size) == 4, "tree header layout");
static_assert(offsetof(bplustree_header, max_number_of_levels) == 8, "tree header layout");
static_assert(offsetof(bplustree_header, data_type) == 12, "tree header layout");
static_assert(offsetof(bplustree_header, root_node_pointer) == 16, "tree header layout");
static_assert(offsetof(bplustree_header, free_node_pointer) == 24, "tree header layout");
static_assert(offsetof(bplustree_header, maximum_size) == 32, "tree header layout");

static_assert(sizeof(bplustree_node) == bplustree_node::kHeadSize, "node head is 28 bytes");
static_assert(offsetof(bplustree_node, left_link) == 0, "tree node layout");
static_assert(offsetof(bplustree_node, right_link) == 8, "tree node layout");
static_assert(offsetof(bplustree_node, overflow_link) == 16, "tree node layout");
static_assert(offsetof(bplustree_node, all_key_count) == 24, "tree node layout");
static_assert(offsetof(bplustree_node, all_key_length) == 26, "tree node layout");
