/*
 * Exercises FaultDevice, which watches the positioned I/O on one descriptor: it records writes and
 * flushes, drops or fails them after a cut, fails reads over a range, and builds the image a crash
 * would leave. SetUp writes a known pattern and attaches the device; the tests then go through fFD
 * and compare the device's record or the file with an image that Put builds on a copy of
 * fOriginal. Writes are numbered from 0, and crash point k means that the first k of them had been
 * issued.
 */
#include "tests/support/FaultDevice.h"

#include "tests/support/TempDir.h"
#include "tests/support/status_assert.h"

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using kel_test::FaultDevice;

constexpr size_t kImageSize = 4096;

class FaultDeviceTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_FALSE(fDir.Path().empty());
		fPath = fDir.File("image");
		fFD = open(fPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
		ASSERT_GE(fFD, 0);
		fOriginal.assign(kImageSize, 0);
		// The value wraps at 256, so byte 20 holds 260 - 256 = 4. Any 256 bytes in a row are all
		// different, which makes misplaced data visible.
		for (size_t i = 0; i < kImageSize; i++)
			fOriginal[i] = static_cast<uint8_t>(i * 13);
		// Written before the device is attached, so the pattern is the original image and not
		// write 0 of the record.
		ASSERT_EQ(write_pos(fFD, 0, fOriginal.data(), kImageSize), ssize_t(kImageSize));
		ASSERT_STATUS(B_OK, fDevice.Attach(fFD));
	}

	void TearDown() override
	{
		// Detached before the close, so the device does not stay tied to a descriptor number that
		// the next open may reuse.
		fDevice.Detach();
		if (fFD >= 0)
			close(fFD);
	}

	// Writes `size` bytes of `value` at `offset`; answers the call's result.
	ssize_t Fill(off_t offset, size_t size, uint8_t value)
	{
		std::vector<uint8_t> data(size, value);
		return write_pos(fFD, offset, data.data(), size);
	}

	std::vector<uint8_t> FileContents()
	{
		// Room for twice the image, so a file that grew is seen at its real length instead of
		// being cut to the expected one.
		std::vector<uint8_t> contents(2 * kImageSize);
		ssize_t read = read_pos(fFD, 0, contents.data(), contents.size());
		contents.resize(read > 0 ? size_t(read) : 0);
		return contents;
	}

	static void Put(std::vector<uint8_t>* image, off_t offset, size_t size, uint8_t value)
	{
		// Bytes between the old end and the write read as zero, as they would in a file written
		// past its end.
		if (image->size() < offset + size)
			image->resize(offset + size, 0);
		std::fill(image->begin() + offset, image->begin() + offset + size, value);
	}

	kel_test::TempDir fDir;
	std::string fPath;
	int fFD = -1;
	std::vector<uint8_t> fOriginal;
	FaultDevice fDevice;
};

TEST_F(FaultDeviceTest, RecordsWritesAndFlushesInOrder)
{
	EXPECT_EQ(Fill(100, 10, 0xa1), 10);
	uint8_t left[3] = {1, 2, 3};
	uint8_t right[2] = {4, 5};
	struct iovec vec[] = {{left, 3}, {right, 2}};
	EXPECT_EQ(writev_pos(fFD, 200, vec, 2), 5);
	EXPECT_STATUS(B_OK, flush_device_file(fFD));
	EXPECT_EQ(Fill(300, 1, 0xa2), 1);
	EXPECT_STATUS(B_OK, device_control(fFD, B_FLUSH_DRIVE_CACHE, nullptr, 0));

	ASSERT_EQ(fDevice.CountWrites(), 3u);
	// A flush point is the number of writes issued before the flush: 2 for the first and 3 for the
	// second. Flushing through device_control counts like flush_device_file.
	EXPECT_EQ(fDevice.FlushPoints(), (std::vector<size_t>{2, 3}));
	EXPECT_EQ(fDevice.WritesAtRisk(1), (std::vector<size_t>{0}));
	// The flush issued right after write 1 may not have completed at a crash
	// there; by the time write 2 was issued it had.
	EXPECT_EQ(fDevice.WritesAtRisk(2), (std::vector<size_t>{0, 1}));
	// Write 2 was issued after the first flush, so writes 0 and 1 are on the disk by then. The
	// second flush follows write 2 and may not have finished.
	EXPECT_EQ(fDevice.WritesAtRisk(3), (std::vector<size_t>{2}));
	// The two pieces of the vector form one record, with their bytes joined in order.
	FaultDevice::WriteRecord vector = fDevice.Write(1);
	EXPECT_EQ(vector.offset, 200);
	EXPECT_EQ(vector.bytes, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
	EXPECT_EQ(vector.action, FaultDevice::Action::kPass);
	EXPECT_EQ(fDevice.Original(), fOriginal);
	// Everything passed, so the full crash image is the file itself.
	EXPECT_EQ(fDevice.CrashImage(fDevice.CountWrites()), FileContents());
}

TEST_F(FaultDeviceTest, CutDropsLaterWritesSilently)
{
	// Two writes still reach the file. The third is dropped, yet it and the flush report success,
	// as with a disk that lost its power unnoticed.
	fDevice.CutAfter(2, FaultDevice::Action::kDrop);
	EXPECT_EQ(Fill(0, 8, 0x11), 8);
	EXPECT_EQ(Fill(8, 8, 0x22), 8);
	EXPECT_EQ(Fill(16, 8, 0x33), 8);  // answered as written
	EXPECT_STATUS(B_OK, flush_device_file(fFD));

	std::vector<uint8_t> expected = fOriginal;
	Put(&expected, 0, 8, 0x11);
	Put(&expected, 8, 8, 0x22);
	EXPECT_EQ(FileContents(), expected);
	ASSERT_EQ(fDevice.CountWrites(), 3u);
	EXPECT_EQ(fDevice.Write(2).action, FaultDevice::Action::kDrop);
	// The record still holds the dropped write for crash images.
	Put(&expected, 16, 8, 0x33);
	EXPECT_EQ(fDevice.CrashImage(3), expected);
}

TEST_F(FaultDeviceTest, CutFailsLaterWritesAndFlushes)
{
	// Here the caller is told: after one good write both the next write and either kind of flush
	// fail with B_IO_ERROR, and the file keeps only the first eight bytes.
	fDevice.CutAfter(1, FaultDevice::Action::kFail);
	EXPECT_EQ(Fill(0, 8, 0x11), 8);
	EXPECT_STATUS(B_IO_ERROR, static_cast<status_t>(Fill(8, 8, 0x22)));
	EXPECT_STATUS(B_IO_ERROR, flush_device_file(fFD));
	EXPECT_STATUS(B_IO_ERROR, device_control(fFD, B_FLUSH_DRIVE_CACHE, nullptr, 0));
	std::vector<uint8_t> expected = fOriginal;
	Put(&expected, 0, 8, 0x11);
	EXPECT_EQ(FileContents(), expected);

	// Lifting the cut lets the same write through on the same attached device.
	fDevice.ClearCut();
	EXPECT_EQ(Fill(8, 8, 0x22), 8);
	Put(&expected, 8, 8, 0x22);
	EXPECT_EQ(FileContents(), expected);
}

TEST_F(FaultDeviceTest, CrashImageAppliesAPrefixOfTheWrites)
{
	fDevice.CutAfter(0, FaultDevice::Action::kDrop);  // the file stays as it was
	// The writes overlap, so their order matters: the second covers bytes 256 to 511 of the first,
	// and the fourth changes byte 0 again. The third runs from 4000 to 4200, past the 4096 bytes
	// of the image.
	const struct {
		off_t offset;
		size_t size;
		uint8_t value;
	} writes[] = {{0, 512, 1}, {256, 512, 2}, {4000, 200, 3}, {0, 1, 4}};
	for (const auto& write : writes)
		ASSERT_EQ(Fill(write.offset, write.size, write.value), ssize_t(write.size));
	EXPECT_EQ(FileContents(), fOriginal);

	std::vector<uint8_t> expected = fOriginal;
	for (size_t k = 0; k <= 4; k++) {
		SCOPED_TRACE(k);
		// The expected image carries over from one step to the next, so step k adds just write k -
		// 1, and step 0 is the untouched original.
		if (k > 0)
			Put(&expected, writes[k - 1].offset, writes[k - 1].size, writes[k - 1].value);
		EXPECT_EQ(fDevice.CrashImage(k), expected);
	}
	// The third write grew the image past its end.
	EXPECT_EQ(fDevice.CrashImage(3).size(), 4200u);

	std::string saved = fDir.File("crash");
	ASSERT_STATUS(B_OK, FaultDevice::SaveImage(fDevice.CrashImage(2), saved.c_str()));
	int fd = open(saved.c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	std::vector<uint8_t> back(2 * kImageSize);
	ssize_t read = read_pos(fd, 0, back.data(), back.size());
	close(fd);
	back.resize(read > 0 ? size_t(read) : 0);
	EXPECT_EQ(back, fDevice.CrashImage(2));
}

// w0, flush, w1 w2 w3: a crash after w3 keeps w0 and any subset of w1..w3.
TEST_F(FaultDeviceTest, VolatileCacheKeepsAnySubsetSinceTheLastFlush)
{
	ASSERT_EQ(Fill(0, 16, 0x10), 16);
	ASSERT_STATUS(B_OK, flush_device_file(fFD));
	ASSERT_EQ(Fill(8, 16, 0x11), 16);
	ASSERT_EQ(Fill(100, 4, 0x12), 4);
	ASSERT_EQ(Fill(12, 2, 0x13), 2);

	EXPECT_EQ(fDevice.WritesAtRisk(4), (std::vector<size_t>{1, 2, 3}));
	EXPECT_EQ(fDevice.WritesAtRisk(2), (std::vector<size_t>{1}));
	// A crash right after write 0 may come before its flush completed.
	EXPECT_EQ(fDevice.WritesAtRisk(1), (std::vector<size_t>{0}));
	EXPECT_TRUE(fDevice.WritesAtRisk(0).empty());

	std::vector<uint8_t> image;
	std::vector<uint8_t> expected = fOriginal;
	Put(&expected, 0, 16, 0x10);
	// With no survivors only the flushed write 0 is left.
	ASSERT_STATUS(B_OK, fDevice.CrashImageWithCache(4, {}, &image));
	EXPECT_EQ(image, expected);

	// Survivors are applied in issue order whatever order they are given in.
	Put(&expected, 8, 16, 0x11);
	// Write 3 lies inside write 1. Applying them in the given order, 3 then 1, would leave 0x11 at
	// bytes 12 and 13 instead of 0x13.
	Put(&expected, 12, 2, 0x13);
	ASSERT_STATUS(B_OK, fDevice.CrashImageWithCache(4, {3, 1}, &image));
	EXPECT_EQ(image, expected);

	// Three bad requests: write 0 was flushed and is not open to choice, write 3 had not been
	// issued at point 3, and there is no point 5 after four writes.
	EXPECT_STATUS(B_BAD_VALUE, fDevice.CrashImageWithCache(4, {0}, &image));
	EXPECT_STATUS(B_BAD_VALUE, fDevice.CrashImageWithCache(3, {3}, &image));
	EXPECT_STATUS(B_BAD_VALUE, fDevice.CrashImageWithCache(5, {}, &image));
}

TEST_F(FaultDeviceTest, ReadsFailOverTheChosenRange)
{
	// The range covers bytes 1024 to 1535. The reads that end at 1023 or start at 1536 touch it on
	// neither side and succeed.
	fDevice.FailReads(1024, 512);
	uint8_t buffer[256];
	EXPECT_EQ(read_pos(fFD, 0, buffer, sizeof(buffer)), 256);
	EXPECT_EQ(read_pos(fFD, 768, buffer, sizeof(buffer)), 256);
	// Bytes 1000 to 1023 are readable, but the whole read fails instead of coming back short.
	EXPECT_STATUS(B_IO_ERROR, static_cast<status_t>(read_pos(fFD, 1000, buffer, 100)));
	EXPECT_STATUS(B_IO_ERROR, static_cast<status_t>(read_pos(fFD, 1535, buffer, 1)));
	EXPECT_EQ(read_pos(fFD, 1536, buffer, sizeof(buffer)), 256);
}

TEST_F(FaultDeviceTest, DetachedDeviceRecordsNothing)
{
	// Without the device the write and the flush still work on the file, and both counters stay at
	// zero.
	fDevice.Detach();
	EXPECT_EQ(Fill(0, 4, 0x55), 4);
	EXPECT_STATUS(B_OK, flush_device_file(fFD));
	EXPECT_EQ(fDevice.CountWrites(), 0u);
	EXPECT_EQ(fDevice.CountFlushes(), 0u);
}

}  // namespace
