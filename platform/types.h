// Basic scalar types shared by every layer.
//
// The system was designed for a target whose kernel interface speaks in these
// names; on Linux they are plain fixed-width integers.  off_t is the host's,
// which is 64 bits on every Linux target we build for (asserted below).
#pragma once

#include <cstdint>
#include <sys/types.h>

typedef int32_t status_t;
typedef int32_t sem_id;
typedef int32_t thread_id;
typedef int32_t team_id;
typedef int64_t bigtime_t;
typedef int64_t vnode_id;
typedef int32_t nspace_id;

static_assert(sizeof(off_t) == 8, "the system needs 64-bit file offsets");
