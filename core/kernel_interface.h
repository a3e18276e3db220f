// The core's operations table, as the kernel (or its emulation in the test
// shell) sees the file system, and the control codes its ioctl understands.
//
// fs_entry holds the volume and vnode entry points; slots whose operations
// are not built yet are null, which the kernel layer answers as "not
// supported".  The volume cookie is a Volume, the node cookie an Inode.
#pragma once

#include "kernel/fsproto.h"

#include <cstdint>

// Exported under their plain names: the kernel looks them up in the add-on.
extern "C" {
extern vnode_ops fs_entry;
extern int32_t api_version;
}

// Control codes of kel_ioctl.  Buffers are checked against the sizes given.
enum kel_control_code {
	IOCTL_UNCACHED_ACCESS = 10000,    // node; the file's data bypasses the cache
	IOCTL_GET_CREATE_TIME = 10002,    // node; int64 create_time into the buffer
	IOCTL_GET_MODIFIED_TIME = 10003,  // node; int64 last_modified_time into the buffer
	IOCTL_FS_VERSION = 14200,         // uint32 kKelFsVersion into the buffer
	IOCTL_CHECK_START = 14501,        // the consistency checker's control record
	IOCTL_CHECK_STOP = 14502,
	IOCTL_CHECK_NEXT = 14503,
	IOCTL_TEST_FILL = 56742,          // allocator test: fill the volume, abandon it
	IOCTL_DUMP_SUPER_BLOCK = 56743,
	IOCTL_DUMP_INODE = 56744,         // node
	IOCTL_DUMP_BLOCK = 56745,         // node
};

constexpr uint32_t kKelFsVersion = 0x10000;

// fs_info flags reported by kel_read_fs_stat.
constexpr uint32_t KEL_FS_IS_READ_ONLY = 0x00001;
constexpr uint32_t KEL_FS_IS_PERSISTENT = 0x00004;
constexpr uint32_t KEL_FS_HAS_MIME = 0x10000;
constexpr uint32_t KEL_FS_HAS_ATTRIBUTES = 0x20000;
constexpr uint32_t KEL_FS_HAS_QUERIES = 0x40000;

// The fs_info mask bit of kel_write_fs_stat: the volume name.
constexpr long KEL_WFSSTAT_NAME = 0x1;

// The preferred size of a transfer (fs_info io_size and stat st_blksize).
constexpr int32_t kKelIOSize = 65536;
