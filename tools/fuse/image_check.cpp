// The look at an image that kelfs-fuse takes before it mounts it.
#include "tools/fuse/image_check.h"

#include "core/kel.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Fills in only the problem text; usable is set to true in one place, the end of inspect_image().
image_report refuse(const char* path, const std::string& why)
{
	image_report report;
	report.problem = std::string(path) + ": " + why;
	return report;
}

// Opens the image for writing where it may be written, else for reading.
int open_image(const char* path, const struct stat& info, bool* readOnly)
{
	*readOnly = S_ISREG(info.st_mode) && (info.st_mode & 0222) == 0;
	// A regular file with no write bit at all (mode 0444, say) is not even tried for writing,
	// because root's open would succeed despite the mode.
	int fd = *readOnly ? -1 : open(path, O_RDWR | O_CLOEXEC);
	// Only a refusal to write leads to the second open; any other error, such as ENOENT, stays in
	// errno for the caller's message.
	if (fd < 0 && (*readOnly || errno == EACCES || errno == EROFS || errno == EPERM)) {
		*readOnly = true;
		fd = open(path, O_RDONLY | O_CLOEXEC);
	}
	int deviceReadOnly = 0;
	// A write-protected device may still open with O_RDWR, so the device itself is asked; if the
	// ioctl fails, the earlier answer stands.
	if (fd >= 0 && S_ISBLK(info.st_mode) && ioctl(fd, BLKROGET, &deviceReadOnly) == 0
		&& deviceReadOnly != 0)
		*readOnly = true;
	return fd;
}

// The bytes the image holds: a file's length, a device's size.
bool image_size(int fd, const struct stat& info, int64_t* size)
{
	if (S_ISREG(info.st_mode)) {
		*size = info.st_size;
		return true;
	}
	// For a block device st_size does not give the capacity, so the driver is asked.
	uint64_t bytes = 0;
	if (ioctl(fd, BLKGETSIZE64, &bytes) != 0)
		return false;
	*size = int64_t(bytes);
	return true;
}

std::string byte_count(int64_t bytes)
{
	char text[32];
	snprintf(text, sizeof(text), "%lld", (long long)bytes);
	return text;
}

}  // namespace

image_report inspect_image(const char* path)
{
	struct stat info;
	if (stat(path, &info) != 0)
		return refuse(path, strerror(errno));
	if (!S_ISREG(info.st_mode) && !S_ISBLK(info.st_mode))
		return refuse(path, "not a file or a block device");

	bool readOnly = false;
	int fd = open_image(path, info, &readOnly);
	if (fd < 0)
		return refuse(path, std::string("cannot open it: ") + strerror(errno));

	disk_super_block superBlock;
	ssize_t got = pread(fd, &superBlock, sizeof(superBlock), KEL_SUPER_BLOCK_OFFSET);
	// Saved at once, since the ioctl and close() below may overwrite errno; it means something
	// only when got is negative.
	const int readError = errno;
	int64_t size = 0;
	const bool sized = image_size(fd, info, &size);
	const int sizeError = errno;
	// Closed before the results are judged, so no return below has a descriptor to release.
	close(fd);

	if (got < 0)
		return refuse(path, std::string("cannot read it: ") + strerror(readError));
	if (got != ssize_t(sizeof(superBlock)))
		return refuse(path, "not a kelfs volume (too short to hold one)");
	if (superBlock.magic1 != SUPER_MAGIC1 || superBlock.magic2 != SUPER_MAGIC2
		|| superBlock.magic3 != SUPER_MAGIC3)
		return refuse(path, "not a kelfs volume (bad magic)");
	if (!is_valid_super_block(superBlock))
		return refuse(path, "damaged kelfs volume (its super block does not hold together)");

	// Checked above: block_size is a power of two up to 2^16 and num_blocks
	// is positive, but their product may still overflow.
	int64_t needed;
	// With 2^16-byte blocks, 2^47 of them make 2^63, one more than int64_t holds.
	if (__builtin_mul_overflow(superBlock.num_blocks, int64_t(superBlock.block_size), &needed))
		return refuse(path, "damaged kelfs volume (it claims more than 2^63 bytes)");
	if (!sized)
		return refuse(path, std::string("cannot tell its size: ") + strerror(sizeError));
	// Spare room after the volume is accepted: 1000 blocks of 1024 bytes need 1024000, so 1024001
	// passes and 1023999 is refused.
	if (size < needed) {
		return refuse(path, std::string(S_ISREG(info.st_mode) ? "file" : "device")
			+ " is shorter than the volume it holds (" + byte_count(size) + " bytes, the volume needs "
			+ byte_count(needed) + ")");
	}

	image_report report;
	report.usable = true;
	report.readOnly = readOnly;
	return report;
}
