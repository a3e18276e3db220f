// What a user-level tool hands the file system: the mount flags, and the
// consistency checker's control record, exchanged between a user-level
// tool and the checker through the control commands IOCTL_CHECK_START,
// IOCTL_CHECK_NEXT and IOCTL_CHECK_STOP (their codes are with the other
// control codes in core/kernel_interface.h).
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

#include <cstdint>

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
