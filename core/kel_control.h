// What a user-level tool hands the file system: the mount flags, and the
// consistency checker's control record, exchanged between a user-level
// tool and the checker through the control commands IOCTL_CHECK_START,
// IOCTL_CHECK_NEXT and IOCTL_CHECK_STOP, with the other control codes of the
// file system's ioctl.
//
// The record is passed by address with sizeof(check_control) as its length;
// its layout is the natural one of this build (no packing), so tool and file
// system agree as long as both are built from this header.
//
// The caller zeroes the record, sets `flags` and starts the check; from then
// on the checker owns `cookie` and fills in the other fields.  The statistics
// only grow during a run.
#pragma once

#include "platform/types.h"

#include <cstddef>
#include <cstdint>

// Control codes of kel_ioctl.  Buffers are checked against the sizes given.
enum kel_control_code {
	IOCTL_UNCACHED_ACCESS = 10000,    // node; the file's data bypasses the cache
	IOCTL_GET_CREATE_TIME = 10002,    // node; int64 create_time into the buffer
	IOCTL_GET_MODIFIED_TIME = 10003,  // node; int64 last_modified_time into the buffer
	IOCTL_FS_VERSION = 14200,         // uint32 kKelFsVersion into the buffer
	// Volume::MarkInUse; an int32 into the buffer: 1 when the volume was
	// left unclean before this mount (Volume::MountedUnclean), else 0.
	IOCTL_MARK_IN_USE = 14300,
	IOCTL_CHECK_START = 14501,        // the consistency checker's control record
	IOCTL_CHECK_STOP = 14502,
	IOCTL_CHECK_NEXT = 14503,
	// directory; makes a FIFO, socket or device node: a make_node_request record
	IOCTL_MAKE_NODE = 14600,
	// node; sets a whole attribute in one step: a set_attribute_request record
	IOCTL_SET_ATTRIBUTE = 14601,
	IOCTL_TEST_FILL = 56742,          // allocator test: fill the volume, abandon it
	IOCTL_DUMP_SUPER_BLOCK = 56743,
	IOCTL_DUMP_INODE = 56744,         // node
	IOCTL_DUMP_BLOCK = 56745,         // node
};

constexpr uint32_t kKelFsVersion = 0x10000;

// The record of IOCTL_MAKE_NODE, passed by address with its size.  The node
// is made in the directory the call names, in one transaction with its
// device number, and announced as kel_mkdir announces a directory; no
// reference passes to the caller.
struct make_node_request {
	const char* name;
	// The type bits of a FIFO, socket, character or block device as a stat
	// mode carries them (0010000, 0140000, 0020000, 0060000: the volume keeps
	// the same values), with permission bits.
	int32_t mode;
	// Devices: the number stat reports as st_rdev (KEL_DEVICE_ENTRY_NAME).
	uint64_t device;
	vnode_id id;  // out
};

// The record of IOCTL_SET_ATTRIBUTE, passed by address with its size.  The
// attribute gets exactly the new value and type in one transaction: a
// failure (no room, a bad type, a condition of `flags` not met) leaves the
// old value and type as they were, and the live queries and the attribute's
// index see one change from the old value to the new one.
struct set_attribute_request {
	const char* name;
	uint32_t type;       // the type the attribute gets; never 0
	// The whole new value of `length` bytes.  Null keeps the value the
	// attribute has and only gives it `type` (an empty value when the
	// attribute does not exist yet).
	const void* value;
	size_t length;
	uint32_t flags;      // KEL_SET_ATTRIBUTE_*
};

// B_FILE_EXISTS when the attribute exists already.
constexpr uint32_t KEL_SET_ATTRIBUTE_CREATE = 0x1;
// B_ENTRY_NOT_FOUND when the attribute does not exist.
constexpr uint32_t KEL_SET_ATTRIBUTE_REPLACE = 0x2;
// An existing attribute keeps its type; `type` is for a new one.
constexpr uint32_t KEL_SET_ATTRIBUTE_KEEP_TYPE = 0x4;

// Bit 0 of a mount's flags asks for a read-only mount (a host or tool passes
// it to its mount call).
constexpr uint32_t KEL_MOUNT_READ_ONLY = 1;

// flags (set by the caller)
constexpr uint32_t CHECK_FIX_BITMAP = 0x01;          // write the rebuilt bitmap at stop
constexpr uint32_t CHECK_REMOVE_WRONG_TYPES = 0x02;  // only together with CHECK_FIX_BITMAP

// errors (per node)
constexpr uint32_t CHECK_MISSING_BLOCKS = 0x01;
constexpr uint32_t CHECK_BLOCKS_ALREADY_SET = 0x02;
constexpr uint32_t CHECK_INVALID_RUN = 0x04;
constexpr uint32_t CHECK_COULD_NOT_OPEN = 0x08;
constexpr uint32_t CHECK_WRONG_TYPE = 0x10;
constexpr uint32_t CHECK_NAMES_DIFFER = 0x20;
// An index and the nodes disagree: the index holds an entry that names a
// free, removed or unreachable node or a key the node does not have, or a
// node's entry is missing.
constexpr uint32_t CHECK_INDEX_MISMATCH = 0x40;
// A node reached through a second entry (a cycle, or a directory named
// twice); the walk does not enter it again.
constexpr uint32_t CHECK_LINKED_TWICE = 0x80;
// A tree that cannot be read to its end, keys out of order, keys of the
// wrong length for their index, or a directory without "." or "..".
constexpr uint32_t CHECK_BAD_TREE = 0x100;
// The node's parent is not the directory that names it.
constexpr uint32_t CHECK_WRONG_PARENT = 0x200;

constexpr int kCheckNameLength = 256;

struct check_control {
	uint32_t flags;
	char name[kCheckNameLength];  // the node just examined
	vnode_id inode;
	uint32_t mode;
	uint32_t errors;
	struct {
		uint64_t missing;      // blocks in use but not marked in the bitmap
		uint64_t already_set;  // blocks referenced more than once
		uint64_t freed;        // set at stop: marked blocks that no node uses
	} stats;
	status_t status;  // this node's result; B_ENTRY_NOT_FOUND when the walk has ended
	void* cookie;     // the checker's state
};
