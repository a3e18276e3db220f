/*
 * Keeps a log of the I/O on one descriptor and rebuilds disk states from it. Attach copies the
 * file's bytes and installs three static callbacks, which find their object through the
 * interposer's context pointer. A write is appended to fWrites before its action is carried out,
 * and a flush stores the length of fWrites at that moment, so the two lists together give the
 * order of both. The crash image methods work on copies of the snapshot and the log under fLock,
 * without touching the file.
 */
#include "tests/support/FaultDevice.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kel_test {

FaultDevice::~FaultDevice()
{
	Detach();
}

status_t FaultDevice::Attach(int fd)
{
	Detach();
	struct ::stat st;
	if (fstat(fd, &st) != 0)
		return status_from_errno(errno);

	std::vector<uint8_t> original(static_cast<size_t>(st.st_size));
	struct iovec vec = {original.data(), original.size()};
	ssize_t read = readv_pos_direct(fd, 0, &vec, 1);
	if (read < 0)
		return static_cast<status_t>(read);
	// After a short read the snapshot shrinks to the bytes really read, so it has no tail of zeros
	// that did not come from the file.
	original.resize(static_cast<size_t>(read));

	{
		// Only the snapshot and the log are replaced. A cut or a failing read range set earlier
		// stays in force: CutAfter(3) before Attach lets the first three writes of the new log
		// pass.
		std::lock_guard<std::mutex> holder(fLock);
		fOriginal.swap(original);
		fWrites.clear();
		fFlushPoints.clear();
	}
	fInterposer.read = InterposedRead;
	fInterposer.write = InterposedWrite;
	fInterposer.flush = InterposedFlush;
	fInterposer.context = this;
	status_t status = set_io_interposer(fd, &fInterposer);
	if (status != B_OK)
		return status;
	// Set only once the interposer is installed, so that Detach does nothing after a failed
	// Attach.
	fFD = fd;
	return B_OK;
}

void FaultDevice::Detach()
{
	if (fFD < 0)
		return;
	set_io_interposer(fFD, nullptr);
	fFD = -1;
}

void FaultDevice::CutAfter(size_t writes, Action action)
{
	// The count is compared with the whole log, not with the writes still to come: with five
	// writes logged, CutAfter(3) takes effect at once.
	std::lock_guard<std::mutex> holder(fLock);
	fCut = true;
	fCutAfter = writes;
	fCutAction = action;
}

void FaultDevice::ClearCut()
{
	std::lock_guard<std::mutex> holder(fLock);
	fCut = false;
}

void FaultDevice::FailReads(off_t offset, off_t length)
{
	// A length of 0 turns the failing range off again.
	std::lock_guard<std::mutex> holder(fLock);
	fFailReadOffset = offset;
	fFailReadLength = length;
}

size_t FaultDevice::CountWrites() const
{
	std::lock_guard<std::mutex> holder(fLock);
	return fWrites.size();
}

size_t FaultDevice::CountFlushes() const
{
	std::lock_guard<std::mutex> holder(fLock);
	return fFlushPoints.size();
}

std::vector<size_t> FaultDevice::FlushPoints() const
{
	std::lock_guard<std::mutex> holder(fLock);
	return fFlushPoints;
}

FaultDevice::WriteRecord FaultDevice::Write(size_t index) const
{
	std::lock_guard<std::mutex> holder(fLock);
	// An index past the end of the log throws std::out_of_range.
	return fWrites.at(index);
}

std::vector<uint8_t> FaultDevice::Original() const
{
	std::lock_guard<std::mutex> holder(fLock);
	return fOriginal;
}

std::vector<uint8_t> FaultDevice::CrashImage(size_t writes) const
{
	std::lock_guard<std::mutex> holder(fLock);
	std::vector<uint8_t> image = fOriginal;
	writes = std::min(writes, fWrites.size());
	for (size_t i = 0; i < writes; i++)
		Apply(fWrites[i], &image);
	return image;
}

std::vector<size_t> FaultDevice::WritesAtRisk(size_t writes) const
{
	std::lock_guard<std::mutex> holder(fLock);
	writes = std::min(writes, fWrites.size());
	std::vector<size_t> atRisk;
	// With flushes after 2 and 5 writes, a crash after 5 writes leaves 2, 3 and 4 at risk, because
	// the flush at 5 is not below 5. A crash after 6 writes leaves only write 5.
	for (size_t i = DurableWritesLocked(writes); i < writes; i++)
		atRisk.push_back(i);
	return atRisk;
}

status_t FaultDevice::CrashImageWithCache(size_t writes, const std::vector<size_t>& survivors,
	std::vector<uint8_t>* image) const
{
	std::lock_guard<std::mutex> holder(fLock);
	if (writes > fWrites.size())
		return B_BAD_VALUE;
	size_t durable = DurableWritesLocked(writes);
	// Survivors are applied in issue order whatever order the caller lists them in, so where two
	// overlap the later write wins. A duplicate just applies the same bytes twice in a row.
	std::vector<size_t> sorted = survivors;
	std::sort(sorted.begin(), sorted.end());
	// All indices are checked before the image is assigned, so a refused call leaves the caller's
	// image as it was.
	for (size_t index : sorted) {
		if (index < durable || index >= writes)
			return B_BAD_VALUE;
	}

	*image = fOriginal;
	for (size_t i = 0; i < durable; i++)
		Apply(fWrites[i], image);
	for (size_t index : sorted)
		Apply(fWrites[index], image);
	return B_OK;
}

status_t FaultDevice::SaveImage(const std::vector<uint8_t>& image, const char* path)
{
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return status_from_errno(errno);
	struct iovec vec = {const_cast<uint8_t*>(image.data()), image.size()};
	ssize_t written = writev_pos_direct(fd, 0, &vec, 1);
	close(fd);
	if (written < 0)
		return static_cast<status_t>(written);
	return static_cast<size_t>(written) == image.size() ? B_OK : B_IO_ERROR;
}

// The writes made durable by a flush that had completed before write
// `writes - 1` was issued.  A flush issued right after write `writes - 1` may
// not have completed at a crash at that point, so it does not count.
size_t FaultDevice::DurableWritesLocked(size_t writes) const
{
	size_t durable = 0;
	for (size_t point : fFlushPoints) {
		if (point < writes)
			durable = std::max(durable, point);
	}
	return durable;
}

FaultDevice::Action FaultDevice::NextActionLocked() const
{
	// Asked before the new write is logged, so the size is that write's index: with fCutAfter 2,
	// writes 0 and 1 pass and write 2 gets the action. A flush directly after write 1 already sees
	// size 2 and is cut too.
	if (fCut && fWrites.size() >= fCutAfter)
		return fCutAction;
	return Action::kPass;
}

void FaultDevice::Apply(const WriteRecord& write, std::vector<uint8_t>* image)
{
	// A write past the end grows the image with zeros: 4 bytes at offset 10 of an 8-byte image
	// make it 14 long, with bytes 8 and 9 zero.
	size_t end = static_cast<size_t>(write.offset) + write.bytes.size();
	if (image->size() < end)
		image->resize(end, 0);
	std::copy(write.bytes.begin(), write.bytes.end(), image->begin() + write.offset);
}

ssize_t FaultDevice::InterposedRead(io_interposer* self, int fd, off_t pos,
	const struct iovec* vec, size_t count)
{
	FaultDevice* device = static_cast<FaultDevice*>(self->context);
	{
		// The lock covers only the range check; the real read runs after it is released.
		std::lock_guard<std::mutex> holder(device->fLock);
		off_t length = 0;
		for (size_t i = 0; vec != nullptr && i < count; i++)
			length += static_cast<off_t>(vec[i].iov_len);
		off_t failEnd = device->fFailReadOffset + device->fFailReadLength;
		// Both ranges are half-open. With 512 to 1024 failing, a read of 512 bytes at 0 passes and
		// one of 513 fails as a whole.
		if (device->fFailReadLength > 0 && pos < failEnd
			&& pos + length > device->fFailReadOffset)
			return B_IO_ERROR;
	}
	return readv_pos_direct(fd, pos, vec, count);
}

ssize_t FaultDevice::InterposedWrite(io_interposer* self, int fd, off_t pos,
	const struct iovec* vec, size_t count)
{
	FaultDevice* device = static_cast<FaultDevice*>(self->context);
	// Such a call is not logged, so it takes no index and does not move the cut.
	if (pos < 0 || (vec == nullptr && count > 0))
		return writev_pos_direct(fd, pos, vec, count);  // answers the error

	WriteRecord record;
	record.offset = pos;
	for (size_t i = 0; i < count; i++) {
		const uint8_t* base = static_cast<const uint8_t*>(vec[i].iov_base);
		// The bytes are copied because the caller may reuse its buffers after the call, while the
		// log must keep what was written.
		record.bytes.insert(record.bytes.end(), base, base + vec[i].iov_len);
	}
	ssize_t length = static_cast<ssize_t>(record.bytes.size());

	// The real write happens under the lock, so that the file sees the writes
	// in the order of the record.
	std::lock_guard<std::mutex> holder(device->fLock);
	Action action = device->NextActionLocked();
	record.action = action;
	// Logged whatever the action, so the indices go on counting behind a cut.
	device->fWrites.push_back(std::move(record));
	switch (action) {
		case Action::kDrop:
			return length;
		case Action::kFail:
			return B_IO_ERROR;
		case Action::kPass:
		default:
			return writev_pos_direct(fd, pos, vec, count);
	}
}

status_t FaultDevice::InterposedFlush(io_interposer* self, int fd)
{
	FaultDevice* device = static_cast<FaultDevice*>(self->context);
	// Held during the real flush as well, so no write can be logged or reach the file through this
	// device while the flush runs.
	std::lock_guard<std::mutex> holder(device->fLock);
	Action action = device->NextActionLocked();
	device->fFlushPoints.push_back(device->fWrites.size());
	switch (action) {
		case Action::kDrop:
			return B_OK;
		case Action::kFail:
			return B_IO_ERROR;
		case Action::kPass:
		default:
			return flush_device_file_direct(fd);
	}
}

}  // namespace kel_test
