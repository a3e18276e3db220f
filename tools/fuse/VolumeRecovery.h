// What kelfs-fuse does with a volume between mounting it and serving it: the
// in-use mark for as long as the daemon serves it and, for a volume the last
// host left unclean, the checker's repair (core/Recovery.h says why), with a
// report of both.
#pragma once

#include "platform/types.h"

#include <cstdio>

class VolumeHost;

// Marks the volume in use and, when it was left unclean, checks and repairs
// it.  Reports on `out`, naming the volume `image`.  B_OK also when nothing
// had to be done; a read-only volume is left alone (B_OK).  A failure is
// reported; the volume may still be served.
status_t recover_volume(VolumeHost* host, const char* image, FILE* out);
