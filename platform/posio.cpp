// Positional I/O on preadv/pwritev, the device control requests on an image
// file, read overlays, and the interposer seam for fault-injection tests.
#include "platform/posio.h"

#include "platform/status.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/falloc.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Interposed descriptors.  sInterposedCount is the fast path: I/O looks at
// the table only while it is non-zero.
constexpr int kMaxInterposed = 16;

// A slot is free when its interposer is null. Removal leaves the old fd behind, so fd means
// something only together with a non-null interposer.
struct interposed_fd {
	int fd;
	io_interposer* interposer;
};

std::mutex sInterposerLock;
interposed_fd sInterposed[kMaxInterposed];
std::atomic<int> sInterposedCount{0};

// The lock covers only the search and is released on return, so the hook runs without it. A hook
// may therefore issue I/O or call set_io_interposer without deadlocking on the non-recursive
// mutex.
io_interposer* interposer_for(int fd)
{
	if (sInterposedCount.load(std::memory_order_relaxed) == 0)
		return nullptr;
	std::lock_guard<std::mutex> holder(sInterposerLock);
	for (const interposed_fd& entry : sInterposed) {
		if (entry.interposer != nullptr && entry.fd == fd)
			return entry.interposer;
	}
	return nullptr;
}

// Overlaid descriptors, found the same way as the interposed ones.
constexpr int kMaxOverlaid = 16;

struct overlaid_fd {
	int fd;
	const read_overlay* overlay;
};

std::mutex sOverlayLock;
overlaid_fd sOverlaid[kMaxOverlaid];
std::atomic<int> sOverlaidCount{0};

const read_overlay* overlay_for(int fd)
{
	if (sOverlaidCount.load(std::memory_order_relaxed) == 0)
		return nullptr;
	std::lock_guard<std::mutex> holder(sOverlayLock);
	for (const overlaid_fd& entry : sOverlaid) {
		if (entry.overlay != nullptr && entry.fd == fd)
			return entry.overlay;
	}
	return nullptr;
}

// Copies `length` bytes from `source` into the request's buffers, starting
// `offset` bytes into the request.
void copy_into_request(const struct iovec* vec, size_t count, size_t offset,
	const uint8_t* source, size_t length)
{
	for (size_t i = 0; i < count && length > 0; i++) {
		if (offset >= vec[i].iov_len) {
			offset -= vec[i].iov_len;
			continue;
		}
		size_t piece = vec[i].iov_len - offset < length ? vec[i].iov_len - offset : length;
		memcpy(static_cast<uint8_t*>(vec[i].iov_base) + offset, source, piece);
		source += piece;
		length -= piece;
		offset = 0;
	}
}

// Puts the overlay's blocks over the `done` bytes a read at `pos` moved.
void patch_read(const read_overlay& overlay, off_t pos, const struct iovec* vec, size_t count,
	size_t done)
{
	const off_t blockSize = overlay.block_size;
	const off_t end = pos + static_cast<off_t>(done);
	const int64_t* first = std::lower_bound(overlay.blocks, overlay.blocks + overlay.count,
		int64_t(pos / blockSize));
	for (size_t i = size_t(first - overlay.blocks);
			i < overlay.count && overlay.blocks[i] * blockSize < end; i++) {
		const off_t blockStart = overlay.blocks[i] * blockSize;
		const off_t from = blockStart > pos ? blockStart : pos;
		const off_t to = blockStart + blockSize < end ? blockStart + blockSize : end;
		copy_into_request(vec, count, size_t(from - pos),
			overlay.data + size_t(i) * overlay.block_size + size_t(from - blockStart),
			size_t(to - from));
	}
}

enum transfer_direction { kRead, kWrite };

// Entries handed to one preadv/pwritev call; a longer vector takes several.
constexpr size_t kBatchSize = 64;

// Checks the request and answers its total length (or a negative status).
ssize_t request_length(off_t pos, const struct iovec* vec, size_t count)
{
	if (pos < 0 || (vec == nullptr && count > 0))
		return B_BAD_VALUE;
	size_t total = 0;
	for (size_t i = 0; i < count; i++) {
		if (vec[i].iov_base == nullptr && vec[i].iov_len > 0)
			return B_BAD_VALUE;
		// Written as a subtraction so that the sum cannot wrap: total stays at or below SSIZE_MAX,
		// which also lets the result fit the signed return type.
		if (vec[i].iov_len > static_cast<size_t>(SSIZE_MAX) - total)
			return B_BAD_VALUE;
		total += vec[i].iov_len;
	}
	// The end position pos + total must fit a 64-bit offset, since transfer adds the bytes done to
	// pos without checking again.
	if (static_cast<uint64_t>(total) > static_cast<uint64_t>(INT64_MAX - pos))
		return B_BAD_VALUE;
	return static_cast<ssize_t>(total);
}

// Fills `batch` from vec[index] on, the first entry without its first `skip`
// bytes, which are already done.  Answers the number of entries filled.
int fill_batch(const struct iovec* vec, size_t count, size_t index, size_t skip,
	struct iovec* batch)
{
	int used = 0;
	// With lengths 100, 0 and 50, index 0 and skip 30, the batch gets two entries, of 70 and 50
	// bytes.
	for (size_t i = index; i < count && used < static_cast<int>(kBatchSize); i++) {
		size_t offset = i == index ? skip : 0;
		// Empty entries are left out: a batch of them only would move
		// nothing and look like the end of the file.
		if (vec[i].iov_len == offset)
			continue;
		batch[used].iov_base = static_cast<char*>(vec[i].iov_base) + offset;
		batch[used].iov_len = vec[i].iov_len - offset;
		used++;
	}
	return used;
}

// Loops until the checked total is moved, with index and skip marking the first byte of vec still
// to do. A request of zero total length returns 0 without calling the host, so it does not test
// the descriptor.
ssize_t transfer(transfer_direction direction, int fd, off_t pos, const struct iovec* vec,
	size_t count)
{
	ssize_t total = request_length(pos, vec, count);
	if (total < 0)
		return total;

	size_t done = 0;
	size_t index = 0;
	size_t skip = 0;
	while (done < static_cast<size_t>(total)) {
		struct iovec batch[kBatchSize];
		// At least one entry is filled here, because done < total means that some entry from index
		// on still holds bytes.
		int used = fill_batch(vec, count, index, skip, batch);
		off_t at = pos + static_cast<off_t>(done);
		ssize_t moved = direction == kRead ? preadv(fd, batch, used, at)
			: pwritev(fd, batch, used, at);
		if (moved < 0) {
			if (errno == EINTR)
				continue;
			// Bytes already moved take precedence over the error: the caller gets the short count,
			// and the errno value is dropped.
			if (done > 0)
				break;
			return status_from_errno(errno);
		}
		if (moved == 0) {
			// End of file for a read; a write that moves nothing would
			// never finish.
			if (direction == kWrite && done == 0)
				return B_IO_ERROR;
			break;
		}
		done += static_cast<size_t>(moved);
		// Step over what was moved, entry by entry.
		size_t left = static_cast<size_t>(moved);
		// Walks index and skip past the moved bytes. With lengths 100, 0 and 50, moving 120
		// finishes the first entry, passes the empty one and stops at index 2 with skip 20. The
		// second condition also steps over empty entries once left is 0. The host moves no more
		// than the batch holds, so left runs out before index can pass count.
		while (left > 0 || (index < count && vec[index].iov_len == skip)) {
			size_t rest = vec[index].iov_len - skip;
			if (left < rest) {
				skip += left;
				left = 0;
				break;
			}
			left -= rest;
			index++;
			skip = 0;
		}
	}
	return static_cast<ssize_t>(done);
}

status_t describe_file(int fd, device_geometry* geometry)
{
	struct ::stat st;
	if (fstat(fd, &st) != 0)
		return status_from_errno(errno);
	if (!S_ISREG(st.st_mode))
		return B_BAD_VALUE;
	int mode = fcntl(fd, F_GETFL);
	if (mode < 0)
		return status_from_errno(errno);

	constexpr uint32_t kSectorSize = 512;
	// Rounds down: a file of 1000 bytes counts as 1 sector, and one below 512 bytes as 0.
	uint64_t sectors = static_cast<uint64_t>(st.st_size) / kSectorSize;
	memset(geometry, 0, sizeof(*geometry));
	geometry->bytes_per_sector = kSectorSize;
	geometry->sectors_per_track = 1;
	geometry->head_count = 1;
	// With one head and one sector per track, the cylinder count equals the sector count. It is
	// capped rather than truncated to 32 bits, so a huge file does not appear small.
	geometry->cylinder_count = sectors > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sectors);
	geometry->device_type = 0;  // a disk
	geometry->removable = false;
	// Reflects how this descriptor was opened, not the file's permissions. The access mode is a
	// field of several bits, hence the mask before comparing.
	geometry->read_only = (mode & O_ACCMODE) == O_RDONLY;
	geometry->write_once = false;
	return B_OK;
}

// The I/O recorder for power-cut tests (see posio.h).  sRecordFD is -1 when
// recording is off; it is set up once, on the first write or flush.
std::once_flag sRecorderOnce;
int sRecordFD = -1;
// Held from the start of a recorded transfer or flush until its record is
// written, so that the record's order is the order the host saw.
std::mutex sRecordLock;

void open_recorder()
{
	const char* path = getenv(kIoRecordVariable);
	if (path == nullptr || path[0] == '\0')
		return;
	sRecordFD = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
	if (sRecordFD < 0) {
		fprintf(stderr, "%s=%s: %s\n", kIoRecordVariable, path, strerror(errno));
		abort();
	}
}

bool recording()
{
	std::call_once(sRecorderOnce, open_recorder);
	return sRecordFD >= 0;
}

// Appends one record: its header and, for a write, the `count` pieces of
// `vec` (the bytes that were written).  A test that cannot record what it
// is asked to record must not go on as if it had.
void append_record(char type, off_t pos, uint64_t length, const struct iovec* vec, size_t count)
{
	io_record_header header = {};
	header.type = type;
	header.offset = int64_t(pos);
	header.length = length;
	if (write(sRecordFD, &header, sizeof(header)) != ssize_t(sizeof(header)))
		abort();
	uint64_t left = length;
	for (size_t i = 0; i < count && left > 0; i++) {
		size_t piece = vec[i].iov_len < left ? vec[i].iov_len : size_t(left);
		const char* bytes = static_cast<const char*>(vec[i].iov_base);
		size_t done = 0;
		while (done < piece) {
			ssize_t written = write(sRecordFD, bytes + done, piece - done);
			if (written <= 0 && errno != EINTR)
				abort();
			if (written > 0)
				done += size_t(written);
		}
		left -= piece;
	}
}

status_t flush_file(int fd)
{
	while (fdatasync(fd) != 0) {
		if (errno != EINTR)
			return status_from_errno(errno);
	}
	return B_OK;
}

// A write of at least this many bytes that holds nothing but zeros leaves
// a hole in an image file instead: a file grown over a gap has every block
// of the gap written with zeros (a stream has no holes), and so it costs
// the host neither the transfer nor the space.  A hole reads as the zeros
// it stands for, and a flush makes it as durable as written bytes.
constexpr ssize_t kSparseZeroWrite = 65536;

bool holds_only_zeros(const struct iovec* vec, size_t count)
{
	for (size_t i = 0; i < count; i++) {
		const unsigned char* bytes = static_cast<const unsigned char*>(vec[i].iov_base);
		const size_t length = vec[i].iov_len;
		// Every byte equals its successor and the first is zero.
		if (length > 0 && (bytes[0] != 0 || memcmp(bytes, bytes + 1, length - 1) != 0))
			return false;
	}
	return true;
}

// Punches [pos, pos + total) out of a regular file when the request is such
// a write of zeros inside the file; false when it is not, or the host
// cannot punch here (the caller then writes the zeros).
bool punch_zero_write(int fd, off_t pos, const struct iovec* vec, size_t count, ssize_t total)
{
	if (total < kSparseZeroWrite || !holds_only_zeros(vec, count))
		return false;
	// A device or a write past the end is written: a device's discard need
	// not read back as zeros, and a hole would not extend the file.
	struct ::stat st;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size - pos < total)
		return false;
	while (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, pos, total) != 0) {
		if (errno != EINTR)
			return false;
	}
	return true;
}

// The host write: a hole for a large write of zeros, else the bytes.
ssize_t write_to_host(int fd, off_t pos, const struct iovec* vec, size_t count)
{
	ssize_t total = request_length(pos, vec, count);
	if (total > 0 && punch_zero_write(fd, pos, vec, count, total))
		return total;
	return transfer(kWrite, fd, pos, vec, count);
}

}  // namespace

ssize_t readv_pos_direct(int fd, off_t pos, const struct iovec* vec, size_t count)
{
	return transfer(kRead, fd, pos, vec, count);
}

ssize_t writev_pos_direct(int fd, off_t pos, const struct iovec* vec, size_t count)
{
	if (!recording())
		return write_to_host(fd, pos, vec, count);
	std::lock_guard<std::mutex> holder(sRecordLock);
	ssize_t written = write_to_host(fd, pos, vec, count);
	if (written > 0)
		append_record(kIoRecordWrite, pos, uint64_t(written), vec, count);
	return written;
}

status_t flush_device_file_direct(int fd)
{
	if (!recording())
		return flush_file(fd);
	std::lock_guard<std::mutex> holder(sRecordLock);
	status_t status = flush_file(fd);
	if (status == B_OK)
		append_record(kIoRecordFlush, 0, 0, nullptr, 0);
	return status;
}

ssize_t readv_pos(int fd, off_t pos, const struct iovec* vec, size_t count)
{
	io_interposer* interposer = interposer_for(fd);
	ssize_t done = interposer != nullptr && interposer->read != nullptr
		? interposer->read(interposer, fd, pos, vec, count)
		: transfer(kRead, fd, pos, vec, count);
	const read_overlay* overlay = overlay_for(fd);
	if (overlay != nullptr && done > 0)
		patch_read(*overlay, pos, vec, count, size_t(done));
	return done;
}

ssize_t writev_pos(int fd, off_t pos, const struct iovec* vec, size_t count)
{
	if (overlay_for(fd) != nullptr)
		return B_READ_ONLY_DEVICE;
	io_interposer* interposer = interposer_for(fd);
	if (interposer != nullptr && interposer->write != nullptr)
		return interposer->write(interposer, fd, pos, vec, count);
	return writev_pos_direct(fd, pos, vec, count);
}

ssize_t read_pos(int fd, off_t pos, void* buffer, size_t count)
{
	// A single buffer becomes a vector of one, so an interposer's read hook sees these calls too
	// and the argument checks stay in one place.
	struct iovec vec = {buffer, count};
	return readv_pos(fd, pos, &vec, 1);
}

ssize_t write_pos(int fd, off_t pos, const void* buffer, size_t count)
{
	// iovec has no const form; the cast is for the type only, as pwritev just reads from the
	// buffer.
	struct iovec vec = {const_cast<void*>(buffer), count};
	return writev_pos(fd, pos, &vec, 1);
}

status_t flush_device_file(int fd)
{
	io_interposer* interposer = interposer_for(fd);
	if (interposer != nullptr && interposer->flush != nullptr)
		return interposer->flush(interposer, fd);
	return flush_device_file_direct(fd);
}

status_t set_io_interposer(int fd, io_interposer* interposer)
{
	if (fd < 0)
		return B_BAD_VALUE;
	std::lock_guard<std::mutex> holder(sInterposerLock);
	interposed_fd* freeEntry = nullptr;
	// The scan continues past a free slot because fd may have its entry further on; stopping early
	// could register the same descriptor twice.
	for (interposed_fd& entry : sInterposed) {
		if (entry.interposer != nullptr && entry.fd == fd) {
			entry.interposer = interposer;
			// The count drops only when an occupied slot is emptied. Replacing one interposer with
			// another leaves it unchanged, and removing an absent one falls through to B_OK below.
			if (interposer == nullptr)
				sInterposedCount.fetch_sub(1, std::memory_order_relaxed);
			return B_OK;
		}
		if (entry.interposer == nullptr && freeEntry == nullptr)
			freeEntry = &entry;
	}
	if (interposer == nullptr)
		return B_OK;
	if (freeEntry == nullptr)
		return B_BUSY;
	freeEntry->fd = fd;
	freeEntry->interposer = interposer;
	sInterposedCount.fetch_add(1, std::memory_order_relaxed);
	return B_OK;
}

status_t set_read_overlay(int fd, const read_overlay* overlay)
{
	if (fd < 0)
		return B_BAD_VALUE;
	if (overlay != nullptr) {
		if (overlay->block_size == 0
			|| (overlay->count > 0 && (overlay->blocks == nullptr || overlay->data == nullptr)))
			return B_BAD_VALUE;
		for (size_t i = 0; i < overlay->count; i++) {
			if (overlay->blocks[i] < 0 || (i > 0 && overlay->blocks[i] <= overlay->blocks[i - 1]))
				return B_BAD_VALUE;
		}
	}
	std::lock_guard<std::mutex> holder(sOverlayLock);
	overlaid_fd* freeEntry = nullptr;
	for (overlaid_fd& entry : sOverlaid) {
		if (entry.overlay != nullptr && entry.fd == fd) {
			entry.overlay = overlay;
			if (overlay == nullptr)
				sOverlaidCount.fetch_sub(1, std::memory_order_relaxed);
			return B_OK;
		}
		if (entry.overlay == nullptr && freeEntry == nullptr)
			freeEntry = &entry;
	}
	if (overlay == nullptr)
		return B_OK;
	if (freeEntry == nullptr)
		return B_BUSY;
	freeEntry->fd = fd;
	freeEntry->overlay = overlay;
	sOverlaidCount.fetch_add(1, std::memory_order_relaxed);
	return B_OK;
}

status_t device_control(int fd, uint32_t op, void* buffer, size_t length)
{
	switch (op) {
		case B_GET_GEOMETRY:
			if (buffer == nullptr || length < sizeof(device_geometry))
				return B_BAD_VALUE;
			return describe_file(fd, static_cast<device_geometry*>(buffer));
		case B_FLUSH_DRIVE_CACHE:
			// Goes through the public call, so an installed flush hook sees this request as well.
			return flush_device_file(fd);
		case B_DISABLE_FILE_CACHE: {
			// posix_fadvise answers the error number itself.
			int error = posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
			return error == 0 ? B_OK : status_from_errno(error);
		}
		default:
			return B_BAD_VALUE;
	}
}

// Takes the error number as an argument instead of reading errno, which lets it serve calls such
// as posix_fadvise that return the number. Values not listed become B_ERROR.
status_t status_from_errno(int error)
{
	switch (error) {
		case 0: return B_OK;
		case ENOMEM: return B_NO_MEMORY;
		case EIO: return B_IO_ERROR;
		case EACCES: return B_PERMISSION_DENIED;
		case EPERM: return B_NOT_ALLOWED;
		case EINVAL: return B_BAD_VALUE;
		case EINTR: return B_INTERRUPTED;
		case EAGAIN: return B_WOULD_BLOCK;
		case ETIMEDOUT: return B_TIMED_OUT;
		case EBUSY: return B_BUSY;
		case EBADF: return B_FILE_ERROR;
		case EEXIST: return B_FILE_EXISTS;
		case ENOENT: return B_ENTRY_NOT_FOUND;
		case ENAMETOOLONG: return B_NAME_TOO_LONG;
		case ENOTDIR: return B_NOT_A_DIRECTORY;
		case ENOTEMPTY: return B_DIRECTORY_NOT_EMPTY;
		case ENOSPC: return B_DEVICE_FULL;
		case EROFS: return B_READ_ONLY_DEVICE;
		case EISDIR: return B_IS_A_DIRECTORY;
		case EMFILE:
		case ENFILE: return B_NO_MORE_FDS;
		case EXDEV: return B_CROSS_DEVICE_LINK;
		case ELOOP: return B_LINK_LIMIT;
		case EFBIG: return EFBIG_STATUS;
		case ENODEV:
		case ENXIO: return B_NO_SUCH_DEVICE;
		default: return B_ERROR;
	}
}
