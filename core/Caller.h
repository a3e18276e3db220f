// The identity of whoever calls into the core: the effective user and group
// of the calling process, asked for at every permission decision (they may
// change between calls) and given to the nodes it creates.
//
// Test seam: kel_set_caller_for_testing puts another identity in place of the
// process's own, so that tests can act as an unprivileged caller without
// changing the ids of the test process (which would also change who may open
// the image file).  Products never call it.  The identity is one process-wide
// value, read and written atomically; it is not per thread.
#pragma once

#include "platform/types.h"

#include <sys/types.h>

#include <cstdint>

uid_t kel_caller_uid();
gid_t kel_caller_gid();

// The caller's ids from now on are uid and gid; a negative value for either
// gives that id back to the process's own.
void kel_set_caller_for_testing(int64_t uid, int64_t gid);
