// The operations table of the file system under test.
#pragma once

#include "kernel/fsproto.h"

// The core's table, installed as "myfs" at start-up; null while the core does
// not provide one yet (the start-up then fails with its message).
const vnode_ops* shell_fs_ops();
