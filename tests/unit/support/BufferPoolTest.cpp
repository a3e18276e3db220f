// BufferPool on one thread: sets of buffers, hand-out and return.
#include "core/BufferPool.h"

#include "tests/support/status_assert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

namespace {

constexpr int32_t kSize = 2048;

// The pool starts without any buffers here, so each test requests the sets it needs itself.
class BufferPoolTest : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_STATUS(B_OK, fPool.InitCheck()); }

	// Takes `count` buffers and keeps them in the order they were handed out. GetBuffer waits when
	// nothing is free, so on this single thread `count` must not exceed the number of free
	// buffers, or the test hangs.
	std::vector<void*> TakeAll(int32_t count)
	{
		std::vector<void*> buffers;
		for (int32_t i = 0; i < count; i++) {
			void* buffer = nullptr;
			// A failed call is reported but does not stop the loop; its slot then holds whatever
			// GetBuffer left in `buffer`, which starts out null.
			EXPECT_STATUS(B_OK, fPool.GetBuffer(&buffer));
			buffers.push_back(buffer);
		}
		return buffers;
	}

	void PutAll(const std::vector<void*>& buffers)
	{
		for (void* buffer : buffers)
			EXPECT_STATUS(B_OK, fPool.PutBuffer(buffer));
	}

	BufferPool fPool;
};

TEST_F(BufferPoolTest, RequestGivesEightDistinctWholeBuffers)
{
	ASSERT_STATUS(B_OK, fPool.RequestBuffers(kSize));
	std::vector<void*> buffers = TakeAll(BufferPool::kNumBuffers);

	std::set<void*> distinct(buffers.begin(), buffers.end());
	EXPECT_EQ(static_cast<size_t>(BufferPool::kNumBuffers), distinct.size());
	EXPECT_EQ(0u, distinct.count(nullptr));
	// Each buffer is a whole block of its own: fill them all, then check
	// that none overwrote another.
	for (size_t i = 0; i < buffers.size(); i++)
		memset(buffers[i], static_cast<int>(i + 1), kSize);
	for (size_t i = 0; i < buffers.size(); i++) {
		const uint8_t* bytes = static_cast<const uint8_t*>(buffers[i]);
		// The first and last byte together show an overlap at either end of a block.
		EXPECT_EQ(i + 1, bytes[0]);
		EXPECT_EQ(i + 1, bytes[kSize - 1]);
	}
	PutAll(buffers);
}

TEST_F(BufferPoolTest, APutBufferIsHandedOutAgain)
{
	ASSERT_STATUS(B_OK, fPool.RequestBuffers(kSize));
	std::vector<void*> buffers = TakeAll(BufferPool::kNumBuffers);

	// With all other buffers taken, this is the only one the next GetBuffer can return.
	EXPECT_STATUS(B_OK, fPool.PutBuffer(buffers[3]));
	void* again = nullptr;
	ASSERT_STATUS(B_OK, fPool.GetBuffer(&again));
	EXPECT_EQ(buffers[3], again);

	// `again` equals buffers[3], so the list still names each buffer once and nothing is put back
	// twice.
	PutAll(buffers);
}

TEST_F(BufferPoolTest, RequestsAddUpAndReleaseTakesOneSetAway)
{
	ASSERT_STATUS(B_OK, fPool.RequestBuffers(kSize));
	ASSERT_STATUS(B_OK, fPool.RequestBuffers(kSize));
	std::vector<void*> buffers = TakeAll(2 * BufferPool::kNumBuffers);
	std::set<void*> distinct(buffers.begin(), buffers.end());
	EXPECT_EQ(static_cast<size_t>(2 * BufferPool::kNumBuffers), distinct.size());
	// All buffers go back before ReleaseBuffers, which waits until a whole set is free and would
	// otherwise block this thread.
	PutAll(buffers);

	EXPECT_STATUS(B_OK, fPool.ReleaseBuffers());
	// The remaining set is still whole and usable.
	buffers = TakeAll(BufferPool::kNumBuffers);
	// Writing to every byte touches the memory itself, so a remaining buffer that belonged to the
	// released set would show up under a memory checker.
	for (void* buffer : buffers)
		memset(buffer, 0xA5, kSize);
	PutAll(buffers);
	EXPECT_STATUS(B_OK, fPool.ReleaseBuffers());
}

TEST_F(BufferPoolTest, RejectsWhatCannotBeListed)
{
	EXPECT_STATUS(B_BAD_VALUE, fPool.PutBuffer(nullptr));
	// A buffer must hold the free list's link.
	EXPECT_STATUS(B_BAD_VALUE, fPool.RequestBuffers(static_cast<int32_t>(sizeof(void*)) - 1));
	// A negative size needs its own case: converted to an unsigned type it would become huge and
	// pass a plain minimum check.
	EXPECT_STATUS(B_BAD_VALUE, fPool.RequestBuffers(-1));
}

}  // namespace
