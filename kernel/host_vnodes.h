// What a program that hosts the kernel (the add-on loader) asks of the vnode
// table beside the system calls: its size, how much of it is free, and the
// volume a mounted path leads to.  The table itself stays private to the
// emulation.
#pragma once

#include "kernel/fsproto.h"
#include "platform/status.h"

// Sizes the table of the next init_vnode_layer to `records` records (0 or
// less: the size the kernel starts with).  The other tables sized with it
// grow in proportion.  Not for a running kernel.
void set_vnode_records(int records);

// In the running kernel: the number of records, and how many of them nobody
// references (free, or idle and recyclable).
int vnode_records();
int vnode_records_unused();

// The volume mounted at `path` (resolved from the root, its last link
// followed): its name space and its root's vnode id.  B_BAD_VALUE when
// nothing is mounted there, else the lookup's failure.
KEL_MUST_CHECK status_t find_mounted_volume(const char* path, nspace_id* nsid, vnode_id* root);
