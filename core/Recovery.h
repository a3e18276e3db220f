// What a host does with a volume between mounting it and serving it, the same
// in every program that writes a volume (kel_shell, kelfs-fuse).
//
// The volume is marked in use on the device for as long as the host has it
// mounted read-write, so that a host that dies (a signal it cannot catch, a
// crash, a power cut) leaves an image that the next mount knows was not
// cleanly unmounted.  Such a volume has its metadata back once the log is
// replayed, but not all of it is right: the "size" and "last_modified" index
// entries follow a file only when it is closed, in a transaction that the end
// may have lost, and a node removed while it was still open keeps its blocks,
// attributes and index entries until its last close, which never came.  The
// consistency checker's repair corrects the first and frees the second, so
// the host runs it before the first request is served and syncs the result.
//
// These run through the host kernel's system calls on the mounted volume's
// root; they are not part of the file system itself (the add-on does not
// carry them), each host links them beside its kernel.
#pragma once

#include "platform/status.h"
#include "platform/types.h"

#include <cstddef>
#include <cstdint>

// What the repair of a volume left unclean found and did.
struct repair_report {
	long nodes = 0;        // nodes the checker's walk reported
	long faulty = 0;       // of those, with errors or a failed status
	bool indices = false;  // wrong index entries were among them (corrected)
	long otherFaults = 0;  // of the faulty, those with errors besides index entries
	uint64_t freed = 0;    // blocks no node used, given back
	uint64_t missing = 0;  // blocks nodes used, marked in use
	uint64_t alreadySet = 0;
};

// Marks the volume whose root is `rootPath` in the host kernel's tree (the
// mount point followed by "/.") in use, until its unmount writes the clean
// mark.  `*unclean` tells whether the volume was left unclean before this
// mount (marked in use, or with a log to replay).  B_READ_ONLY_DEVICE for a
// volume that is not written (nothing is done, `*unclean` is false); else
// B_OK or why the volume could not be opened or marked.
KEL_MUST_CHECK status_t mark_volume_in_use(const char* rootPath, bool* unclean);

// Runs the checker over the volume at `rootPath` with its repair (the bitmap
// rebuilt, wrong index entries corrected, nodes that no directory names any
// more freed), then syncs every mounted volume.  Called while nothing else
// uses the volume.  B_OK when the walk ran through and its results were
// written; `report` says what was found either way.
KEL_MUST_CHECK status_t repair_volume(const char* rootPath, repair_report* report);

// "N nodes checked, nothing to repair", or what was repaired, in `buffer`.
void describe_repair(const repair_report& report, char* buffer, size_t size);
