// Queries about the device that holds a volume.  Each asks the host for the
// device's geometry first and falls back on fstat for plain image files.
#include "kernel/lock.h"

#include "platform/posio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The block size assumed for an image file that has no geometry.
static const int kFileBlockSize = 512;

static bool get_geometry(int fd, device_geometry* geometry)
{
	return device_control(fd, B_GET_GEOMETRY, geometry, sizeof(*geometry)) == B_OK;
}

bool device_is_read_only(const char* device)
{
	int fd = open(device, O_RDONLY);
	if (fd < 0)
		return false;

	device_geometry geometry;
	bool readOnly = get_geometry(fd, &geometry) && geometry.read_only;
	close(fd);
	if (!readOnly)
		return false;

	// The host describes a file by the mode of the descriptor it was asked
	// about, and ours is read-only by necessity; whether the device itself
	// takes writes is what the caller wants to know.
	int writeFd = open(device, O_WRONLY);
	if (writeFd < 0)
		return true;
	close(writeFd);
	return false;
}

int get_device_block_size(int fd)
{
	device_geometry geometry;
	if (get_geometry(fd, &geometry))
		return static_cast<int>(geometry.bytes_per_sector);

	struct ::stat st;
	if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))
		return 0;
	return kFileBlockSize;
}

int64_t get_num_device_blocks(int fd)
{
	device_geometry geometry;
	if (get_geometry(fd, &geometry)) {
		return static_cast<int64_t>(geometry.cylinder_count) * geometry.sectors_per_track
			* geometry.head_count;
	}

	struct ::stat st;
	if (fstat(fd, &st) != 0)
		return 0;
	int blockSize = get_device_block_size(fd);
	if (blockSize == 0)
		return 0;
	return st.st_size / blockSize;
}

bool device_is_removeable(int fd)
{
	device_geometry geometry;
	return get_geometry(fd, &geometry) && geometry.removable;
}

status_t lock_removeable_device(int /*fd*/, bool /*on*/)
{
	return B_OK;
}
