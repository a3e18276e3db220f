// Seen first by every source of the add-on (the build forces it in).
//
// The add-on is compiled with hidden visibility so that none of the core's
// own names can be bound by, or bind to, the kernel that loads it.  The two
// symbols the kernel looks up by name are declared here with default
// visibility; the core's own declarations of them, which come later, keep it.
#pragma once

#include "kernel/fsproto.h"

#include <cstdint>

extern "C" {
__attribute__((visibility("default"))) extern vnode_ops fs_entry;
__attribute__((visibility("default"))) extern int32_t api_version;
}
