// Start-up and shutdown of the test shell's kernel emulation.
#include "kernel/initfs.h"

#include "cache/cache.h"
#include "kernel/syscalls.h"
#include "platform/posio.h"

#include <cerrno>
#include <cstdio>

// sys_mount leaves a status in errno, or the host's errno when the device
// could not be stat'ed.
static status_t mount_error()
{
	int error = errno;
	if (error < 0)
		return error;
	if (error > 0)
		return status_from_errno(error);
	return B_ERROR;
}

// Takes down what init_fs built before it failed.  The errors of the teardown
// are not what the caller needs to hear; the failure that caused it is.
static void undo_start_up(bool vnodeLayer)
{
	if (vnodeLayer)
		ignore_status(uninit_vnode_layer());
	ignore_status(shutdown_block_cache());
}

status_t init_fs(const char* diskName, const vnode_ops* fsOps, const char* fsName,
	void** volume)
{
	status_t status = init_block_cache(kInitFsCacheBlocks, 0);
	if (status != B_OK)
		return status;

	status = init_vnode_layer();
	if (status != B_OK) {
		undo_start_up(false);
		return status;
	}

	// No permission bits: the root file system allows every access anyway.
	// A mount point that could not be made fails the mount below.
	ignore_status(sys_mkdir(true, -1, kInitFsMountPoint, 0));

	if (install_file_system(fsOps, fsName, true, -1) == nullptr) {
		printf("can't install my file system\n");
		undo_start_up(true);
		return B_ERROR;
	}

	errno = 0;
	void* cookie = sys_mount(true, fsName, -1, kInitFsMountPoint, diskName, 0, nullptr, 0);
	if (cookie == nullptr) {
		status = mount_error();
		printf("could not mount %s on /myfs\n", diskName);
		undo_start_up(true);
		return status;
	}

	if (volume != nullptr)
		*volume = cookie;
	return B_OK;
}

status_t shutdown_fs()
{
	status_t status = sys_unmount(true, -1, kInitFsMountPoint);
	// A busy volume is still mounted, and nothing may be taken down under
	// it; one whose final writes failed is unmounted all the same, and the
	// failure is the answer once the rest is down.
	if (status == B_BUSY || status == B_BAD_VALUE)
		return status;
	status_t down = uninit_vnode_layer();
	if (down == B_OK)
		down = shutdown_block_cache();
	return status != B_OK ? status : down;
}
