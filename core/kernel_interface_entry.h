// What the entry points for lookup, files and name-space changes share
// (kernel_interface_dir.cpp, kernel_interface_file.cpp,
// kernel_interface_names.cpp): the open-file cookie, the symbolic link text
// kept inside the inode, and the announcement of an entry point.
//
// Lock order of every entry point that changes something: the journal (a
// Transaction) first, then the inode's ReadWriteLock.  The trees take their
// inode's lock inside the caller's transaction, so no entry point may hold an
// inode's lock while it waits for the journal; one that needs both starts the
// transaction before it locks.  Readers take only the inode's lock.
// Notifications go out after the transaction is done (or has ended), never
// for a change that is still open.
#pragma once

#include "core/kel.h"
#include "platform/types.h"

#include <cstddef>
#include <cstdint>

class Inode;

// One per open file descriptor; allocated by kel_open (or kel_create) with
// malloc, freed by kel_free_cookie.
struct file_cookie {
	bigtime_t last_notification;  // system_time() of the last B_STAT_CHANGED
	off_t last_size;              // the size at that notification
	int open_mode;                // OPEN_* flags as passed by the kernel
	// Data was written through it: its close trims the preallocation even
	// when an fsync has already moved the index keys.
	bool written;
};

// A file_cookie for `omode`, or null: last_size = size, last_notification =
// now.
file_cookie* new_file_cookie(int omode, off_t size);

// The link text kept in the inode lives in the area that otherwise holds the
// data stream, and must stay clear of the stream's size field, which every
// node reports (stat, the "size" index): text and terminator together take at
// most offsetof(data_stream, size) bytes.  Longer text goes to the stream.
constexpr size_t kShortSymlinkCapacity = offsetof(data_stream, size);
constexpr size_t kMaxShortSymlinkLength = kShortSymlinkCapacity - 1;

// The length of the text of a short link (never beyond its area, whether or
// not the inode terminates it).
size_t short_symlink_length(const Inode* inode);

// trace_entry_point (core/Report.h) prints the entry points' traces.
