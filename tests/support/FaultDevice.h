// A fault-injecting device under the positional host I/O, for crash tests.
//
// Attached to an open descriptor of an image file, it records every write
// (offset and bytes, one record per write_pos/writev_pos call) and every
// flush (flush_device_file or B_FLUSH_DRIVE_CACHE) in the order they were
// issued, and it can cut the device off: the first N writes go through, every
// later write and flush is dropped (answered as done, nothing changes) or
// fails with B_IO_ERROR.  Reads can be made to fail over a byte range.
//
// From the record it builds crash images: the image as it was at Attach plus
// writes 0..k-1, i.e. the medium after a power cut right after write k-1.  A
// volatile write cache is modelled too: the writes issued before the last
// flush that precedes write k are durable, and of the writes issued since
// then any chosen subset may have reached the medium (in issue order).
//
// Thread-safe: writes may come from several threads; the device serialises
// them, and the file sees them in the order of the record.  The device must be detached (or destroyed)
// before the descriptor is closed.
#pragma once

#include "platform/posio.h"
#include "platform/status.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace kel_test {

class FaultDevice {
public:
	enum class Action {
		kPass,  // reached the file
		kDrop,  // answered as written, never reached the file
		kFail,  // answered B_IO_ERROR
	};

	struct WriteRecord {
		off_t offset;
		std::vector<uint8_t> bytes;
		Action action;
	};

	FaultDevice() = default;
	~FaultDevice();
	FaultDevice(const FaultDevice&) = delete;
	FaultDevice& operator=(const FaultDevice&) = delete;

	// Snapshots the file's contents as the original image, clears the record
	// and installs the device on `fd`.
	status_t Attach(int fd);
	void Detach();

	// From now on the first `writes` writes since Attach pass; every later
	// write, and every flush issued once that many writes were seen, gets
	// `action`.
	void CutAfter(size_t writes, Action action);
	void ClearCut();

	// Reads that touch [offset, offset + length) fail with B_IO_ERROR.
	void FailReads(off_t offset, off_t length);

	size_t CountWrites() const;
	size_t CountFlushes() const;
	// For each flush, the number of writes issued before it.
	std::vector<size_t> FlushPoints() const;
	WriteRecord Write(size_t index) const;
	std::vector<uint8_t> Original() const;

	// The original with writes 0..writes-1 applied (writes <= CountWrites()).
	std::vector<uint8_t> CrashImage(size_t writes) const;

	// The writes a volatile cache may still hold at a crash right after write
	// writes-1: those issued after the last flush that came before write
	// writes-1, up to writes-1 (a flush issued after write writes-1 may not
	// have completed yet).
	std::vector<size_t> WritesAtRisk(size_t writes) const;

	// The durable writes (those before the last flush) plus the `survivors`,
	// which must all be in WritesAtRisk(writes); B_BAD_VALUE otherwise.
	status_t CrashImageWithCache(size_t writes, const std::vector<size_t>& survivors,
		std::vector<uint8_t>* image) const;

	// Writes an image to a new file at `path` (replacing what is there).
	static status_t SaveImage(const std::vector<uint8_t>& image, const char* path);

private:
	static ssize_t InterposedRead(io_interposer* self, int fd, off_t pos,
		const struct iovec* vec, size_t count);
	static ssize_t InterposedWrite(io_interposer* self, int fd, off_t pos,
		const struct iovec* vec, size_t count);
	static status_t InterposedFlush(io_interposer* self, int fd);

	Action NextActionLocked() const;
	size_t DurableWritesLocked(size_t writes) const;
	static void Apply(const WriteRecord& write, std::vector<uint8_t>* image);

	io_interposer fInterposer = {};
	int fFD = -1;

	mutable std::mutex fLock;  // guards everything below
	std::vector<uint8_t> fOriginal;
	std::vector<WriteRecord> fWrites;
	std::vector<size_t> fFlushPoints;
	bool fCut = false;
	size_t fCutAfter = 0;
	Action fCutAction = Action::kPass;
	off_t fFailReadOffset = 0;
	off_t fFailReadLength = 0;
};

}  // namespace kel_test
