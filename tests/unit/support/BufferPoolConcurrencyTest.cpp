// BufferPool across threads: waiting for buffers, and buffers owned by one
// thread at a time.
#include "core/BufferPool.h"

#include "tests/support/status_assert.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr int32_t kSize = 512;

// Each test starts with one set of kNumBuffers free buffers, so a test knows exactly how many
// GetBuffer calls succeed before the next one has to wait.
class BufferPoolConcurrencyTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_STATUS(B_OK, fPool.InitCheck());
		ASSERT_STATUS(B_OK, fPool.RequestBuffers(kSize));
	}

	BufferPool fPool;
};

TEST_F(BufferPoolConcurrencyTest, GetBufferWaitsForAPutBuffer)
{
	// Draining the pool first is what forces the waiter's GetBuffer to block.
	std::vector<void*> held(BufferPool::kNumBuffers);
	for (void*& buffer : held)
		ASSERT_STATUS(B_OK, fPool.GetBuffer(&buffer));

	std::atomic<bool> put{false};
	std::atomic<bool> gotAfterPut{false};
	void* got = nullptr;
	std::thread waiter([&] {
		EXPECT_STATUS(B_OK, fPool.GetBuffer(&got));
		// Read only after GetBuffer has returned; false here would mean the call came back before
		// any buffer was returned.
		gotAfterPut = put.load();
	});
	// `put` is set before the buffer goes back, so a waiter that really
	// waited sees it.
	put = true;
	ASSERT_STATUS(B_OK, fPool.PutBuffer(held[5]));
	waiter.join();

	EXPECT_TRUE(gotAfterPut);
	EXPECT_EQ(held[5], got) << "the only free buffer is the one put back";
	held[5] = got;
	for (void* buffer : held)
		EXPECT_STATUS(B_OK, fPool.PutBuffer(buffer));
}

TEST_F(BufferPoolConcurrencyTest, ReleaseBuffersWaitsUntilASetIsFree)
{
	void* held = nullptr;
	// One buffer in use leaves the only set incomplete, so ReleaseBuffers cannot finish until it
	// comes back.
	ASSERT_STATUS(B_OK, fPool.GetBuffer(&held));

	std::atomic<bool> put{false};
	std::atomic<bool> releasedAfterPut{false};
	std::thread releaser([&] {
		EXPECT_STATUS(B_OK, fPool.ReleaseBuffers());
		releasedAfterPut = put.load();
	});
	put = true;
	ASSERT_STATUS(B_OK, fPool.PutBuffer(held));
	releaser.join();
	EXPECT_TRUE(releasedAfterPut);

	// The pool is empty now; a new set makes it usable again.
	ASSERT_STATUS(B_OK, fPool.RequestBuffers(kSize));
	ASSERT_STATUS(B_OK, fPool.GetBuffer(&held));
	memset(held, 0, kSize);
	EXPECT_STATUS(B_OK, fPool.PutBuffer(held));
}

// Every thread stamps its buffer with its own mark and reads it back; a foreign mark means two
// threads held the same buffer. A thread holds at most one buffer at a time, so the 12 threads
// cannot block each other for good.
TEST_F(BufferPoolConcurrencyTest, EachBufferHasOneUserAtATime)
{
	constexpr int kThreads = 12;  // more users than buffers
	constexpr int kRounds = 500;
	std::atomic<bool> shared{false};

	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++) {
		// `t` is captured by value because the loop goes on changing it while the threads run.
		threads.emplace_back([&, t] {
			const uint8_t mark = static_cast<uint8_t>(t + 1);
			for (int i = 0; i < kRounds; i++) {
				void* buffer = nullptr;
				ASSERT_STATUS(B_OK, fPool.GetBuffer(&buffer));
				uint8_t* bytes = static_cast<uint8_t*>(buffer);
				memset(bytes, mark, kSize);
				// A step of 64 over 512 bytes samples 8 places in the buffer.
				for (int32_t j = 0; j < kSize; j += 64) {
					if (bytes[j] != mark)
						shared = true;
				}
				ASSERT_STATUS(B_OK, fPool.PutBuffer(buffer));
			}
		});
	}
	for (std::thread& thread : threads)
		thread.join();
	EXPECT_FALSE(shared);
}

}  // namespace
