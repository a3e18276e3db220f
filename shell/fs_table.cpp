/*
 * Hands out the address of the core's own operations table, uncopied.
 */
#include "shell/fs_table.h"

#include "core/kernel_interface.h"

const vnode_ops* shell_fs_ops()
{
	return &fs_entry;
}
