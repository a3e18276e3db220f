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

// How the Linux kernel may cache what the volume holds.  The daemon is the
// only writer of its image (the volume locks it), and every change to the
// volume comes from the Linux kernel through this daemon (the control
// channel's index changes touch no node the kernel sees), so the kernel's
// caches stay true; as a safeguard an open drops the kernel's pages of a
// file that is not as the daemon last answered it (keep_cache in
// FuseOperations.cpp).
struct kelfs_cache_settings {
	// The kernel's writeback cache: writes collect in its page cache and
	// reach the volume in large requests when it writes them back (at the
	// latest at close, fsync and unmount).  Off unless asked for: the kernel
	// then acknowledges every write without asking the volume, so a writer
	// that fills the volume is never told by write(2) and, if it ignores
	// what close and fsync answer, never stops and loses what it wrote.
	bool writeback = false;
	// Seconds the kernel may keep attributes, names and missing names.
	double attrTimeout = 10.0;
	double entryTimeout = 10.0;
	double negativeTimeout = 10.0;
};

// The most bytes one write or read request carries.
constexpr unsigned kMaxRequestBytes = 1024 * 1024;

// Sets the caching of every later session; called before the session
// starts.
void kelfs_fuse_configure(const kelfs_cache_settings& settings);

// The table; the same for every session.
const fuse_lowlevel_ops* kelfs_fuse_operations();
