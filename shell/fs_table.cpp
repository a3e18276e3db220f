#include "shell/fs_table.h"

// FIXME: remove the fallback once the core's entry points are in the tree.
#if __has_include("core/kernel_interface.h")
#include "core/kernel_interface.h"

const vnode_ops* shell_fs_ops()
{
	return &fs_entry;
}
#else
const vnode_ops* shell_fs_ops()
{
	return nullptr;
}
#endif
