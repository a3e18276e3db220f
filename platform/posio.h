// Positional I/O on host files and the device control requests the system
// issues on an image file.
//
// Short transfers and EINTR are retried until the whole request is done, the
// end of the file is reached (reads) or a real error occurs.  Results are the
// number of bytes moved (>= 0) or a negative status (B_IO_ERROR and friends,
// mapped from errno by status_from_errno).
//
// A write of 64 KiB or more of zeros inside a regular file is made a hole
// of the file (it reads back as the same zeros and takes no host space);
// writes to devices and past the end of the file are always written.
#pragma once

#include "platform/types.h"

#include <sys/uio.h>  // struct iovec: (base, length), as the system expects

ssize_t read_pos(int fd, off_t pos, void* buffer, size_t count);
ssize_t write_pos(int fd, off_t pos, const void* buffer, size_t count);
ssize_t readv_pos(int fd, off_t pos, const struct iovec* vec, size_t count);
ssize_t writev_pos(int fd, off_t pos, const struct iovec* vec, size_t count);

// Maps a host errno value to the nearest status (ENOENT -> B_ENTRY_NOT_FOUND,
// ENOSPC -> B_DEVICE_FULL, EROFS -> B_READ_ONLY_DEVICE, ...).
status_t status_from_errno(int error);

// Device control requests.
enum {
	B_GET_GEOMETRY = 7,
	B_FLUSH_DRIVE_CACHE = 20,
	B_DISABLE_FILE_CACHE = 10000,  // the file system's own "uncached access" code
};

// The answer of B_GET_GEOMETRY.
struct device_geometry {
	uint32_t bytes_per_sector;
	uint32_t sectors_per_track;
	uint32_t cylinder_count;
	uint32_t head_count;
	uint8_t device_type;
	bool removable;
	bool read_only;
	bool write_once;
};

// Device control on a host descriptor:
// - B_GET_GEOMETRY fills a device_geometry: a regular file is described as a
//   disk of 512-byte sectors, one head, one sector per track and as many
//   cylinders as whole sectors fit in its size; read_only reflects the open
//   mode.  A directory or other non-file answers B_BAD_VALUE.
// - B_FLUSH_DRIVE_CACHE is flush_device_file (fdatasync).
// - B_DISABLE_FILE_CACHE asks the host to drop its cache of the file
//   (posix_fadvise); B_OK when the host accepts the advice.
// Anything else answers B_BAD_VALUE.  `buffer` must be large enough for the
// request's answer.
status_t device_control(int fd, uint32_t op, void* buffer, size_t length);

// Makes the file's written data durable (fdatasync); B_OK or the mapped error.
status_t flush_device_file(int fd);

// Test seam: an interposer stands between the callers of write_pos,
// writev_pos, read_pos, readv_pos and the flushes (flush_device_file and
// B_FLUSH_DRIVE_CACHE) and the host, for one descriptor.  Fault-injection
// tests use it to record, drop or fail writes and flushes and to model a
// crash.  A null slot lets that operation through untouched.
//
// The hooks run on the thread that issued the I/O, without any platform lock
// held, possibly on several threads at once; they answer what the call itself
// would answer (bytes moved or a negative status; for flush a status).  A
// hook that wants the real transfer calls the *_direct functions below.
struct io_interposer {
	ssize_t (*read)(io_interposer* self, int fd, off_t pos, const struct iovec* vec,
		size_t count);
	ssize_t (*write)(io_interposer* self, int fd, off_t pos, const struct iovec* vec,
		size_t count);
	status_t (*flush)(io_interposer* self, int fd);
	void* context;  // for the interposer's owner
};

// Installs `interposer` for `fd` (null removes it).  The interposer must stay
// valid until it is removed, and it may be removed only while no I/O on the
// descriptor is in flight.  B_BAD_VALUE for a negative descriptor, B_BUSY
// when the table of interposed descriptors (16) is full.  Without any
// interposer installed, I/O pays one relaxed atomic load for the seam.
status_t set_io_interposer(int fd, io_interposer* interposer);

// A read overlay: whole blocks of a descriptor whose contents come from
// memory instead of the file.  Every read through read_pos and readv_pos
// (interposed or not) is patched with the overlay's blocks it touches, so
// every reader of the descriptor sees the same contents; writev_pos and
// write_pos on such a descriptor are refused with B_READ_ONLY_DEVICE, since
// what they wrote under an overlaid block would never be read back.  A
// read-only mount serves the blocks of a log it may not write home this way.
// The *_direct calls below are not patched.
struct read_overlay {
	uint32_t block_size;    // bytes of one block, > 0
	size_t count;           // blocks in the overlay
	const int64_t* blocks;  // `count` block numbers, ascending, no repeats
	const uint8_t* data;    // `count` blocks of contents, in the order of `blocks`
};

// Installs `overlay` for `fd` (null removes it).  The overlay and what it
// points to must stay valid and unchanged until it is removed, and it may be
// removed only while no I/O on the descriptor is in flight.  B_BAD_VALUE for
// a negative descriptor or an overlay whose blocks are not ascending, B_BUSY
// when the table of overlaid descriptors (16) is full.
status_t set_read_overlay(int fd, const read_overlay* overlay);

// The host operations themselves, bypassing any interposer (same retries and
// results as the public calls).
ssize_t readv_pos_direct(int fd, off_t pos, const struct iovec* vec, size_t count);
ssize_t writev_pos_direct(int fd, off_t pos, const struct iovec* vec, size_t count);
status_t flush_device_file_direct(int fd);

// For tests only (not offered to users): with the environment variable
// KELFS_IO_RECORD naming a file, every write and flush that reaches the host
// through these calls is appended to that file, in the order the host saw
// them (they are serialised while recording), so that a power-cut test can
// rebuild the medium at any point of a real program's run.  Each record is
// an io_record_header, followed for a write by its `length` bytes.  A record
// that cannot be written ends the process (abort).
constexpr const char* kIoRecordVariable = "KELFS_IO_RECORD";
constexpr char kIoRecordWrite = 'W';
constexpr char kIoRecordFlush = 'F';

struct io_record_header {
	char type;            // kIoRecordWrite or kIoRecordFlush
	char reserved[7];
	int64_t offset;       // of a write, in bytes
	uint64_t length;      // bytes written; 0 for a flush
};
