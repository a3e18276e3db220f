// What kelfs-fuse does with a volume between mounting it and serving it.
//
// The volume is marked in use on the device for as long as the daemon serves
// it, so that a daemon that dies (SIGKILL, a crash, a power cut) leaves an
// image that the next daemon knows was not cleanly unmounted.  Such a volume
// has its metadata back once the log is replayed, but the "size" and
// "last_modified" index entries follow a file only when it is closed, in a
// transaction that the end may have lost.  The consistency checker corrects
// them (and frees what removed but still open nodes held), so the daemon runs
// it with its repair before the first request is served and syncs the
// result.
#pragma once

#include "platform/types.h"

#include <cstdio>

class VolumeHost;

// Marks the volume in use and, when it was left unclean, checks and repairs
// it.  Reports on `out`, naming the volume `image`.  B_OK also when nothing
// had to be done; a read-only volume is left alone (B_OK).  A failure is
// reported; the volume may still be served.
status_t recover_volume(VolumeHost* host, const char* image, FILE* out);
