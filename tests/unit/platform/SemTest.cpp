// Semaphore bookkeeping and timeouts on one thread; the waiting between
// threads is in SemThreadTest.cpp.
#include "platform/sem.h"
#include "platform/thread.h"

#include "tests/support/status_assert.h"

#include <string>

namespace {

// Each test stores its main semaphore in fSem instead of a local, so TearDown deletes it even when
// a failed ASSERT leaves the test body early. Further semaphores a test creates are its own to
// delete.
class SemTest : public ::testing::Test {
protected:
	void TearDown() override
	{
		// Valid ids are positive. The initial -1 and a negative error code from a failed
		// create_sem are both skipped.
		if (fSem > 0)
			delete_sem(fSem);
	}

	int32_t Count()
	{
		// Starts at -1 so that a failed lookup also makes the caller's comparison fail, instead of
		// comparing an unset value.
		int32_t count = -1;
		EXPECT_STATUS(B_OK, get_sem_count(fSem, &count));
		return count;
	}

	sem_id fSem = -1;
};

TEST_F(SemTest, UnitsAreTakenAllOrNothing)
{
	fSem = create_sem(3, "units");
	ASSERT_GT(fSem, 0);
	// No timeout flag is given, so this call would wait for good if the units were not there. It
	// takes 2 of 3 and leaves 1.
	EXPECT_STATUS(B_OK, acquire_sem_etc(fSem, 2, 0, 0));
	EXPECT_EQ(Count(), 1);
	// Two units are not there: nothing is taken.
	EXPECT_STATUS(B_WOULD_BLOCK, acquire_sem_etc(fSem, 2, B_RELATIVE_TIMEOUT, 0));
	EXPECT_EQ(Count(), 1);
	// The count may grow past the initial 3: 1 left plus 4 released gives 5.
	EXPECT_STATUS(B_OK, release_sem_etc(fSem, 4, B_DO_NOT_RESCHEDULE));
	EXPECT_EQ(Count(), 5);
	EXPECT_STATUS(B_OK, acquire_sem_etc(fSem, 5, B_RELATIVE_TIMEOUT, 0));
	EXPECT_EQ(Count(), 0);
	EXPECT_STATUS(B_OK, release_sem(fSem));
	EXPECT_STATUS(B_OK, acquire_sem(fSem));
	EXPECT_EQ(Count(), 0);
}

TEST_F(SemTest, TimedWaitsEndWithTimedOut)
{
	fSem = create_sem(0, "timeouts");
	ASSERT_GT(fSem, 0);

	// The clock is read before the call, so the measured span covers the whole wait and cannot
	// come out shorter than it.
	bigtime_t start = system_time();
	EXPECT_STATUS(B_TIMED_OUT, acquire_sem_etc(fSem, 1, B_RELATIVE_TIMEOUT, 2000));
	EXPECT_GE(system_time() - start, 2000);

	start = system_time();
	EXPECT_STATUS(B_TIMED_OUT, acquire_sem_etc(fSem, 1, B_ABSOLUTE_TIMEOUT, start + 2000));
	EXPECT_GE(system_time() - start, 2000);

	// A deadline already past answers B_TIMED_OUT, while a relative timeout of zero or less
	// answers B_WOULD_BLOCK. Callers that tell the two apart rely on this.
	EXPECT_STATUS(B_TIMED_OUT, acquire_sem_etc(fSem, 1, B_ABSOLUTE_TIMEOUT, start - 1));
	EXPECT_STATUS(B_WOULD_BLOCK, acquire_sem_etc(fSem, 1, B_TIMEOUT, -5));
}

// A waiter that gave up must leave the queue, or it would hold back every
// later request for good.
TEST_F(SemTest, TimedOutWaiterDoesNotBlockLaterRequests)
{
	fSem = create_sem(1, "abandoned");
	ASSERT_GT(fSem, 0);
	EXPECT_STATUS(B_TIMED_OUT, acquire_sem_etc(fSem, 5, B_RELATIVE_TIMEOUT, 1000));
	EXPECT_STATUS(B_OK, acquire_sem_etc(fSem, 1, B_RELATIVE_TIMEOUT, 0));
	// The one unit was taken just above, so the count goes from 0 to exactly the 5 requested next.
	EXPECT_STATUS(B_OK, release_sem_etc(fSem, 5, 0));
	EXPECT_STATUS(B_OK, acquire_sem_etc(fSem, 5, B_RELATIVE_TIMEOUT, 0));
}

TEST_F(SemTest, BadIdsAndArguments)
{
	fSem = create_sem(1, "valid");
	ASSERT_GT(fSem, 0);
	sem_id stale = create_sem(1, "stale");
	ASSERT_GT(stale, 0);
	ASSERT_STATUS(B_OK, delete_sem(stale));
	// The slot of the deleted semaphore is taken again; its old id must not
	// reach the new one.
	sem_id reuse = create_sem(7, "reuse");
	ASSERT_GT(reuse, 0);
	EXPECT_NE(reuse, stale);

	int32_t count;
	for (sem_id id : {0, -1, stale, 0x7fffffff}) {
		SCOPED_TRACE(id);
		EXPECT_STATUS(B_BAD_SEM_ID, acquire_sem(id));
		EXPECT_STATUS(B_BAD_SEM_ID, acquire_sem_etc(id, 1, B_RELATIVE_TIMEOUT, 0));
		EXPECT_STATUS(B_BAD_SEM_ID, release_sem(id));
		EXPECT_STATUS(B_BAD_SEM_ID, get_sem_count(id, &count));
		EXPECT_STATUS(B_BAD_SEM_ID, set_sem_owner(id, 2));
		EXPECT_STATUS(B_BAD_SEM_ID, delete_sem(id));
	}
	// A count still at 7 shows that none of the calls with the stale id touched the newer
	// semaphore.
	EXPECT_STATUS(B_OK, get_sem_count(reuse, &count));
	EXPECT_EQ(count, 7);
	EXPECT_STATUS(B_OK, delete_sem(reuse));

	EXPECT_EQ(create_sem(-1, "negative"), B_BAD_VALUE);
	EXPECT_STATUS(B_BAD_VALUE, acquire_sem_etc(fSem, 0, 0, 0));
	EXPECT_STATUS(B_BAD_VALUE, release_sem_etc(fSem, 0, 0));
	// With a count of 1, adding INT32_MAX would overflow the 32-bit count, so the release is
	// refused and the count stays 1.
	EXPECT_STATUS(B_BAD_VALUE, release_sem_etc(fSem, INT32_MAX, 0));
	EXPECT_STATUS(B_OK, get_sem_count(fSem, &count));
	EXPECT_EQ(count, 1);
	EXPECT_STATUS(B_OK, set_sem_owner(fSem, 2));
}

TEST_F(SemTest, NameIsKeptWhole)
{
	std::string name(300, 'n');
	name += "end";
	fSem = create_sem(0, name.c_str());
	ASSERT_GT(fSem, 0);
	char buffer[400];
	ASSERT_STATUS(B_OK, get_sem_name(fSem, buffer, sizeof(buffer)));
	EXPECT_EQ(name, buffer);
	// A buffer of 5 bytes holds four characters and the terminator. Cutting the name is not an
	// error.
	ASSERT_STATUS(B_OK, get_sem_name(fSem, buffer, 5));
	EXPECT_STREQ(buffer, "nnnn");
}

TEST(AtomicAdd, AnswersThePreviousValue)
{
	volatile int32_t value = 5;
	EXPECT_EQ(atomic_add(&value, -1), 5);
	// The first call left 4, which is answered here; 4 + 10 then gives 14.
	EXPECT_EQ(atomic_add(&value, 10), 4);
	EXPECT_EQ(value, 14);
	value = INT32_MAX;
	EXPECT_EQ(atomic_add(&value, 0), INT32_MAX);
}

}  // namespace
