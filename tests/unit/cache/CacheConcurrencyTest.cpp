// Several threads reading, writing, holding, handing over and flushing blocks
// of one device through a cache much smaller than the device: every block a
// reader sees is whole, and at the end the file holds each block's last
// version.
#include "tests/unit/cache/CacheFixture.h"

#include <random>
#include <thread>

using namespace cache_test;

namespace {

constexpr int kWriters = 4;
constexpr int kReaders = 3;
constexpr int kRounds = 1500;

std::atomic<int> gCallbacks{0};

void CountCallback(off_t, size_t count, void*)
{
	gCallbacks += static_cast<int>(count);
}

class CacheConcurrencyTest : public CacheFixture {
protected:
	off_t DeviceBlocks() const override { return 512; }
	int MaxBlocks() const override { return 96; }

	// Writer `id` owns the blocks b with b % kWriters == id and is the only
	// one to change them; it remembers what it wrote last.
	void Writer(int id, std::vector<uint32_t>* versions, int* handedOver)
	{
		std::mt19937 random(id + 1);
		std::vector<uint8_t> block(fBsize);
		for (int round = 0; round < kRounds; round++) {
			off_t b = (random() % (DeviceBlocks() / kWriters)) * kWriters + id;
			uint32_t version = ++(*versions)[b];
			FillBlock(block.data(), fBsize, b, version);
			switch (random() % 4) {
				case 0:
				case 1:
					ASSERT_STATUS(B_OK, cached_write(fFd, b, block.data(), 1, fBsize));
					break;
				case 2: {
					// As the journal does: held and dirty, then handed over.
					ASSERT_STATUS(B_OK, cached_write_locked(fFd, b, block.data(), 1, fBsize));
					ASSERT_STATUS(B_OK, set_blocks_info(fFd, &b, 1, CountCallback, nullptr));
					(*handedOver)++;
					break;
				}
				case 3: {
					ASSERT_STATUS(B_OK, cached_write(fFd, b, block.data(), 1, fBsize));
					void* data = get_block(fFd, b, fBsize);
					ASSERT_NE(nullptr, data);
					EXPECT_EQ(version, VersionOf(data, fBsize, b));
					ASSERT_STATUS(B_OK, release_block(fFd, b));
					break;
				}
			}
		}
	}

	void Reader(int id)
	{
		std::mt19937 random(100 + id);
		std::vector<uint8_t> buffer(64 * fBsize);
		for (int round = 0; round < kRounds; round++) {
			off_t count = random() % 8 == 0 ? 64 : 1 + random() % 4;
			off_t b = random() % (DeviceBlocks() - count);
			ASSERT_STATUS(B_OK, cached_read(fFd, b, buffer.data(), count, fBsize));
			for (off_t i = 0; i < count; i++)
				ASSERT_GE(VersionOf(buffer.data() + i * fBsize, fBsize, b + i), 0) << b + i;
		}
	}

	void Flusher(std::atomic<bool>* stop)
	{
		for (int round = 0; !*stop; round++) {
			switch (round % 3) {
				case 0:
					EXPECT_STATUS(B_OK, flush_device(fFd, 0));
					break;
				case 1:
					EXPECT_STATUS(B_OK, force_cache_flush(fFd, round % 2));
					break;
				case 2:
					EXPECT_STATUS(B_OK, flush_blocks(fFd, round % 400, 100));
					break;
			}
		}
	}
};

TEST_F(CacheConcurrencyTest, ReadersWritersAndFlushersKeepEveryBlockRight)
{
	gCallbacks = 0;
	std::vector<uint32_t> versions(DeviceBlocks(), 0);
	int handedOver[kWriters] = {};
	std::atomic<bool> stop{false};

	std::vector<std::thread> threads;
	for (int i = 0; i < kWriters; i++)
		threads.emplace_back([&, i]() { Writer(i, &versions, &handedOver[i]); });
	for (int i = 0; i < kReaders; i++)
		threads.emplace_back([&, i]() { Reader(i); });
	std::thread flusher([&]() { Flusher(&stop); });
	for (std::thread& thread : threads)
		thread.join();
	stop = true;
	flusher.join();

	ASSERT_STATUS(B_OK, flush_device(fFd, 0));
	for (off_t b = 0; b < DeviceBlocks(); b++) {
		EXPECT_EQ(versions[b], FileVersion(b)) << b;
		EXPECT_EQ(versions[b], CachedVersion(b)) << b;
	}
	int total = 0;
	for (int count : handedOver)
		total += count;
	EXPECT_EQ(total, gCallbacks.load());
	EXPECT_LE(kel_cache_internal::cache_cur_blocks(), MaxBlocks());
}

}  // namespace
