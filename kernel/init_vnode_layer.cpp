// Start-up with the system's own root file system.  Kept apart so that a
// program that mounts another root (init_vnode_layer_with) does not need the
// root file system linked in.
#include "kernel/syscalls.h"

status_t init_vnode_layer()
{
	return init_vnode_layer_with(rootfs_entry());
}
