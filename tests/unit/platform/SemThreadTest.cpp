// Semaphores between threads: release by another thread, the order in which
// waiters are served, deletion under a waiter.
#include "platform/sem.h"
#include "platform/thread.h"

#include "tests/support/status_assert.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

constexpr int32_t kAllUnits = 100000;

// Waits until a request for more units than are there is queued on `sem`:
// from then on even a one-unit request must wait behind it.
void WaitUntilQueued(sem_id sem)
{
	while (true) {
		status_t status = acquire_sem_etc(sem, 1, B_RELATIVE_TIMEOUT, 0);
		if (status == B_WOULD_BLOCK)
			return;
		ASSERT_STATUS(B_OK, status);
		ASSERT_STATUS(B_OK, release_sem(sem));
		snooze(100);
	}
}

TEST(SemThreads, ReleaseByAnotherThreadWakesTheWaiter)
{
	sem_id sem = create_sem(0, "handoff");
	ASSERT_GT(sem, 0);
	std::thread releaser([sem] {
		snooze(1000);
		EXPECT_STATUS(B_OK, release_sem_etc(sem, 3, 0));
	});
	EXPECT_STATUS(B_OK, acquire_sem_etc(sem, 3, 0, 0));
	releaser.join();
	int32_t count;
	EXPECT_STATUS(B_OK, get_sem_count(sem, &count));
	EXPECT_EQ(count, 0);
	EXPECT_STATUS(B_OK, delete_sem(sem));
}

// A writer that waits for every unit holds back readers that come after it,
// and gets the units once the reader ahead of it is done.
TEST(SemThreads, LaterSmallRequestsWaitBehindALargeOne)
{
	sem_id sem = create_sem(kAllUnits, "rw order");
	ASSERT_GT(sem, 0);
	ASSERT_STATUS(B_OK, acquire_sem(sem));  // a reader inside

	std::atomic<int> order{0};
	int writerTurn = -1;
	int readerTurn = -1;
	std::thread writer([&] {
		EXPECT_STATUS(B_OK, acquire_sem_etc(sem, kAllUnits, 0, 0));
		writerTurn = order++;
		EXPECT_STATUS(B_OK, release_sem_etc(sem, kAllUnits, 0));
	});
	WaitUntilQueued(sem);
	std::thread reader([&] {
		EXPECT_STATUS(B_OK, acquire_sem(sem));
		readerTurn = order++;
		EXPECT_STATUS(B_OK, release_sem(sem));
	});
	// The late reader must not get in although 99999 units are free.
	snooze(2000);
	EXPECT_EQ(order.load(), 0);

	ASSERT_STATUS(B_OK, release_sem(sem));
	writer.join();
	reader.join();
	EXPECT_EQ(writerTurn, 0);
	EXPECT_EQ(readerTurn, 1);
	EXPECT_STATUS(B_OK, delete_sem(sem));
}

// Readers in a tight loop and a writer that takes all units again and again:
// the writer is never starved and never shares the lock.
TEST(SemThreads, WriterAmongBusyReadersGetsExclusiveTurns)
{
	sem_id sem = create_sem(kAllUnits, "rw stress");
	ASSERT_GT(sem, 0);
	std::atomic<int> readersInside{0};
	std::atomic<bool> writerInside{false};
	std::atomic<bool> writerDone{false};
	std::atomic<int> overlaps{0};

	std::vector<std::thread> readers;
	for (int i = 0; i < 4; i++) {
		readers.emplace_back([&] {
			while (!writerDone.load()) {
				ASSERT_STATUS(B_OK, acquire_sem(sem));
				readersInside++;
				if (writerInside.load())
					overlaps++;
				readersInside--;
				ASSERT_STATUS(B_OK, release_sem(sem));
			}
		});
	}
	for (int round = 0; round < 200; round++) {
		ASSERT_STATUS(B_OK, acquire_sem_etc(sem, kAllUnits, 0, 0));
		writerInside = true;
		if (readersInside.load() != 0)
			overlaps++;
		writerInside = false;
		ASSERT_STATUS(B_OK, release_sem_etc(sem, kAllUnits, 0));
	}
	writerDone = true;
	for (std::thread& reader : readers)
		reader.join();
	EXPECT_EQ(overlaps.load(), 0);
	EXPECT_STATUS(B_OK, delete_sem(sem));
}

TEST(SemThreads, ReleaseWakesOnlyWhenTheRequestFits)
{
	sem_id sem = create_sem(0, "partial");
	ASSERT_GT(sem, 0);
	std::atomic<bool> woke{false};
	std::thread waiter([&] {
		EXPECT_STATUS(B_OK, acquire_sem_etc(sem, 3, 0, 0));
		woke = true;
	});
	ASSERT_STATUS(B_OK, release_sem_etc(sem, 2, 0));
	snooze(2000);
	EXPECT_FALSE(woke.load());
	int32_t count;
	EXPECT_STATUS(B_OK, get_sem_count(sem, &count));
	EXPECT_EQ(count, 2);
	ASSERT_STATUS(B_OK, release_sem(sem));
	waiter.join();
	EXPECT_TRUE(woke.load());
	EXPECT_STATUS(B_OK, get_sem_count(sem, &count));
	EXPECT_EQ(count, 0);
	EXPECT_STATUS(B_OK, delete_sem(sem));
}

TEST(SemThreads, DeleteWakesWaitersWithBadSemId)
{
	sem_id sem = create_sem(1, "doomed");
	ASSERT_GT(sem, 0);
	status_t untimed = B_OK;
	status_t timed = B_OK;
	std::thread first([&] { untimed = acquire_sem_etc(sem, 2, 0, 0); });
	WaitUntilQueued(sem);
	std::thread second([&] {
		timed = acquire_sem_etc(sem, 1, B_RELATIVE_TIMEOUT, 60 * 1000000LL);
	});
	snooze(2000);
	ASSERT_STATUS(B_OK, delete_sem(sem));
	first.join();
	second.join();
	EXPECT_STATUS(B_BAD_SEM_ID, untimed);
	EXPECT_STATUS(B_BAD_SEM_ID, timed);
}

TEST(AtomicAddThreads, ConcurrentAddsAreNotLost)
{
	volatile int32_t counter = 0;
	std::vector<std::thread> threads;
	for (int i = 0; i < 4; i++) {
		threads.emplace_back([&counter] {
			for (int j = 0; j < 20000; j++)
				atomic_add(&counter, 1);
		});
	}
	for (std::thread& thread : threads)
		thread.join();
	EXPECT_EQ(atomic_add(&counter, 0), 80000);
}

}  // namespace
