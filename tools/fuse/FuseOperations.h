// The FUSE low-level operations of kelfs-fuse.  The session's user data is
// the VolumeHost that serves it.  Each operation resolves its inode numbers
// to vnodes and calls the file system's table (VolumeHost::Ops()), replying
// with the errno of errno_from_status() on failure; a slot the file system
// does not fill answers EOPNOTSUPP (ENOSYS would make the Linux kernel stop
// asking for good).
//
// Permissions: the file system sees the daemon's identity, not the caller's,
// so the daemon always mounts with default_permissions and lets the Linux
// kernel check the mode bits; files and directories a caller other than the
// daemon's user makes are handed to that caller afterwards.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

// The table; the same for every session.
const fuse_lowlevel_ops* kelfs_fuse_operations();
