// The status-to-errno table of kelfs-fuse.
#include "tools/fuse/errno_map.h"

#include "platform/status.h"

#include <cerrno>
#include <cstddef>

namespace {

struct errno_entry {
	status_t status;
	int error;
};

// B_ERROR is the core's answer for "cannot do that here" as much as for a
// failed step inside; EIO tells a program that the volume, not its request,
// is at fault.
const errno_entry kErrnoTable[] = {
	{B_ERROR, EIO},
	{B_NO_MEMORY, ENOMEM},
	{B_IO_ERROR, EIO},
	{B_PERMISSION_DENIED, EACCES},
	{B_BAD_INDEX, EINVAL},
	{B_BAD_TYPE, EINVAL},
	{B_BAD_VALUE, EINVAL},
	{B_MISMATCHED_VALUES, EINVAL},
	{B_NAME_NOT_FOUND, ENOENT},
	{B_NAME_IN_USE, EEXIST},
	{B_TIMED_OUT, ETIMEDOUT},
	{B_INTERRUPTED, EINTR},
	{B_WOULD_BLOCK, EAGAIN},
	{B_NO_INIT, ENXIO},
	{B_BUSY, EBUSY},
	{B_NOT_ALLOWED, EPERM},
	{B_NO_MORE_SEMS, ENOMEM},
	{B_NO_MORE_THREADS, EAGAIN},
	{B_FILE_ERROR, EBADF},
	{B_FILE_EXISTS, EEXIST},
	{B_ENTRY_NOT_FOUND, ENOENT},
	{B_NAME_TOO_LONG, ENAMETOOLONG},
	{B_NOT_A_DIRECTORY, ENOTDIR},
	{B_DIRECTORY_NOT_EMPTY, ENOTEMPTY},
	{B_DEVICE_FULL, ENOSPC},
	{B_READ_ONLY_DEVICE, EROFS},
	{B_IS_A_DIRECTORY, EISDIR},
	{B_NO_MORE_FDS, EMFILE},
	{B_CROSS_DEVICE_LINK, EXDEV},
	{B_LINK_LIMIT, ELOOP},
	{EFBIG_STATUS, EFBIG},
	{B_NO_SUCH_DEVICE, ENODEV},
};

}  // namespace

int errno_from_status(status_t status)
{
	if (status == B_OK)
		return 0;
	for (const errno_entry& entry : kErrnoTable) {
		if (entry.status == status)
			return entry.error;
	}
	// Host errors that reached the kernel unchanged (a device that could not
	// be opened) are positive errno values already.
	if (status > 0)
		return status;
	return EIO;
}
