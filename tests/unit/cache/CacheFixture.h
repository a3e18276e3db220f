// A block cache over a scratch image file, with an I/O interposer that counts
// the host reads and writes, records the writes, and fails reads or writes on
// request.
#pragma once

#include "cache/cache.h"
#include "cache/cache_internal.h"
#include "platform/posio.h"
#include "platform/status.h"
#include "tests/support/TempDir.h"
#include "tests/support/status_assert.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace cache_test {

// What a block holds: every 8-byte word is (block << 32 | version), so a
// reader can tell a whole block from a torn one and which version it sees.
inline void FillBlock(void* buffer, int bsize, off_t block, uint32_t version)
{
	uint64_t word = (static_cast<uint64_t>(block) << 32) | version;
	uint64_t* words = static_cast<uint64_t*>(buffer);
	for (size_t i = 0; i < bsize / sizeof(uint64_t); i++)
		words[i] = word;
}

inline std::vector<uint8_t> Block(int bsize, off_t block, uint32_t version)
{
	std::vector<uint8_t> buffer(bsize);
	FillBlock(buffer.data(), bsize, block, version);
	return buffer;
}

// The version a block holds, or -1 when it is torn or belongs elsewhere.
inline int64_t VersionOf(const void* buffer, int bsize, off_t block)
{
	const uint64_t* words = static_cast<const uint64_t*>(buffer);
	for (size_t i = 1; i < bsize / sizeof(uint64_t); i++) {
		if (words[i] != words[0])
			return -1;
	}
	if (static_cast<off_t>(words[0] >> 32) != block)
		return -1;
	return static_cast<int64_t>(words[0] & 0xFFFFFFFFu);
}

struct IoCounter {
	io_interposer interposer;
	std::atomic<int> reads{0};
	std::atomic<int64_t> readBytes{0};
	std::atomic<int> writes{0};
	std::atomic<bool> failReads{false};
	std::atomic<bool> failWrites{false};

	struct WriteRecord {
		off_t pos;
		size_t length;
	};
	std::mutex recordLock;
	std::vector<WriteRecord> record;

	IoCounter()
	{
		interposer.read = Read;
		interposer.write = Write;
		interposer.flush = nullptr;
		interposer.context = this;
	}

	static size_t Length(const struct iovec* vec, size_t count)
	{
		size_t total = 0;
		for (size_t i = 0; i < count; i++)
			total += vec[i].iov_len;
		return total;
	}

	static ssize_t Read(io_interposer* self, int fd, off_t pos, const struct iovec* vec, size_t count)
	{
		IoCounter* counter = static_cast<IoCounter*>(self->context);
		if (counter->failReads)
			return B_IO_ERROR;
		counter->reads++;
		counter->readBytes += Length(vec, count);
		return readv_pos_direct(fd, pos, vec, count);
	}

	static ssize_t Write(io_interposer* self, int fd, off_t pos, const struct iovec* vec,
		size_t count)
	{
		IoCounter* counter = static_cast<IoCounter*>(self->context);
		if (counter->failWrites)
			return B_IO_ERROR;
		counter->writes++;
		{
			std::lock_guard<std::mutex> holder(counter->recordLock);
			counter->record.push_back({pos, Length(vec, count)});
		}
		return writev_pos_direct(fd, pos, vec, count);
	}

	void Reset()
	{
		reads = 0;
		readBytes = 0;
		writes = 0;
		std::lock_guard<std::mutex> holder(recordLock);
		record.clear();
	}
};

// The cache set up for one device: an image of `DeviceBlocks()` blocks of
// `BlockSize()` bytes, block b holding version 0 of b.
class CacheFixture : public ::testing::Test {
protected:
	virtual int BlockSize() const { return 1024; }
	virtual off_t DeviceBlocks() const { return 2048; }
	virtual int MaxBlocks() const { return 256; }

	void SetUp() override
	{
		ASSERT_FALSE(fDir.Path().empty());
		fPath = fDir.File("image");
		fFd = open(fPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
		ASSERT_GE(fFd, 0);
		fBsize = BlockSize();
		std::vector<uint8_t> block(fBsize);
		for (off_t b = 0; b < DeviceBlocks(); b++) {
			FillBlock(block.data(), fBsize, b, 0);
			ASSERT_EQ(pwrite(fFd, block.data(), fBsize, b * fBsize), fBsize);
		}
		fIo.Reset();
		ASSERT_STATUS(B_OK, set_io_interposer(fFd, &fIo.interposer));
		ASSERT_STATUS(B_OK, init_block_cache(MaxBlocks(), 0));
		ASSERT_EQ(0, init_cache_for_device(fFd, DeviceBlocks()));
	}

	void TearDown() override
	{
		fIo.failReads = false;
		fIo.failWrites = false;
		// A test may have taken the device down itself.
		ignore_status(remove_cached_device_blocks(fFd, 0));
		EXPECT_STATUS(B_OK, shutdown_block_cache());
		set_io_interposer(fFd, nullptr);
		close(fFd);
	}

public:
	// The version block b holds in the file (not through the cache).
	int64_t FileVersion(off_t b)
	{
		std::vector<uint8_t> block(fBsize);
		if (pread(fFd, block.data(), fBsize, b * fBsize) != fBsize)
			return -2;
		return VersionOf(block.data(), fBsize, b);
	}

	// Changes the file underneath the cache.
	void WriteFile(off_t b, uint32_t version)
	{
		std::vector<uint8_t> block = Block(fBsize, b, version);
		ASSERT_EQ(pwrite(fFd, block.data(), fBsize, b * fBsize), fBsize);
	}

	// The version block b holds through the cache.
	int64_t CachedVersion(off_t b)
	{
		std::vector<uint8_t> block(fBsize);
		if (cached_read(fFd, b, block.data(), 1, fBsize) != B_OK)
			return -2;
		return VersionOf(block.data(), fBsize, b);
	}

	status_t WriteCached(off_t b, uint32_t version)
	{
		std::vector<uint8_t> block = Block(fBsize, b, version);
		return cached_write(fFd, b, block.data(), 1, fBsize);
	}

	status_t WriteCachedLocked(off_t b, uint32_t version)
	{
		std::vector<uint8_t> block = Block(fBsize, b, version);
		return cached_write_locked(fFd, b, block.data(), 1, fBsize);
	}

	kel_test::TempDir fDir;
	std::string fPath;
	int fFd = -1;
	int fBsize = 0;
	IoCounter fIo;
};

}  // namespace cache_test
