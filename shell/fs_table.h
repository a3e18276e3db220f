// The operations table of the file system under test.
#pragma once

#include "kernel/fsproto.h"

// The core's table, installed as "myfs" at start-up.
const vnode_ops* shell_fs_ops();
