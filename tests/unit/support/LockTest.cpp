// The core's locks across threads.  Built once with the shell's port (the
// benaphore) and once with the add-on's (a plain semaphore).
#include "core/Lock.h"

#include "platform/thread.h"
#include "tests/support/status_assert.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Even, because AWriterIsAlone splits the threads by the parity of their index into two writers
// and two readers.
constexpr int kThreads = 4;
// Has to divide by four: ExcludesOtherThreads runs 2000 / 4 = 500 rounds on each of 4 threads and
// expects exactly 2000 entries.
constexpr int kRounds = 2000;

// Runs `body(index)` on kThreads threads at once and waits for them.
template<typename Body>
void RunThreads(int count, Body body)
{
	// Each thread gets its own copy of `body`, but the lambdas passed in capture by reference, so
	// the copies share the test's locals. Joining before returning keeps those locals alive for as
	// long as a thread uses them.
	std::vector<std::thread> threads;
	for (int i = 0; i < count; i++)
		threads.emplace_back(body, i);
	for (std::thread& thread : threads)
		thread.join();
}

// A section that only one thread may be in: the plain counter races (and
// ThreadSanitizer reports it) unless the lock excludes the others.
struct Exclusive {
	std::atomic<int> inside{0};
	std::atomic<bool> overlapped{false};
	int64_t counter = 0;

	void Enter()
	{
		// fetch_add answers the count before the addition, so anything but 0 means another thread
		// is between here and the fetch_sub. The flag is never cleared, so one overlap in
		// thousands of rounds is enough to fail the test.
		if (inside.fetch_add(1) != 0)
			overlapped = true;
		counter++;
		inside.fetch_sub(1);
	}
};

TEST(AtomicTest, SetAndTestAndSetAnswerTheOldValue)
{
	volatile int32_t value = 5;
	EXPECT_EQ(5, atomic_set(&value, 9));
	EXPECT_EQ(9, value);

	struct Case {
		int32_t testAgainst;
		int32_t after;
	};
	// 9 matches the current value, so 1 is stored; 3 does not, so the 9 stays. Both calls answer
	// the old 9.
	const Case cases[] = {{9, 1}, {3, 9}};
	for (const Case& test : cases) {
		SCOPED_TRACE(test.testAgainst);
		value = 9;
		EXPECT_EQ(9, atomic_test_and_set(&value, 1, test.testAgainst));
		EXPECT_EQ(test.after, value);
	}
}

TEST(SemaphoreTest, LockerExcludesOtherThreads)
{
	Semaphore lock("exclusive");
	ASSERT_STATUS(B_OK, lock.InitCheck());
	Exclusive section;

	RunThreads(kThreads, [&](int) {
		for (int i = 0; i < kRounds; i++) {
			Locker locker(lock);
			ASSERT_STATUS(B_OK, locker.Status());
			section.Enter();
		}
	});
	EXPECT_FALSE(section.overlapped);
	EXPECT_EQ(kThreads * kRounds, section.counter);
}

TEST(SemaphoreTest, UnlockLetsAWaiterIn)
{
	Semaphore lock("handover");
	// Taken before the thread starts, so the waiter cannot get in until the Unlock below.
	ASSERT_STATUS(B_OK, lock.Lock());
	std::atomic<bool> released{false};
	std::atomic<bool> sawRelease{false};

	std::thread waiter([&] {
		Locker locker(lock);
		sawRelease = released.load();
	});
	// Must come before Unlock: set afterwards, the waiter could get in first and read false.
	released = true;
	lock.Unlock();
	waiter.join();
	EXPECT_TRUE(sawRelease);

	// Free again, uncontended.
	Locker again(lock);
	EXPECT_STATUS(B_OK, again.Status());
}

TEST(SimpleLockTest, RecursionNeedsAsManyUnlocks)
{
	SimpleLock lock;
	EXPECT_FALSE(lock.IsLocked());
	EXPECT_STATUS(B_OK, lock.Lock(500));
	EXPECT_STATUS(B_OK, lock.Lock(500));
	EXPECT_TRUE(lock.IsLocked());
	{
		// A third level on top of the two above. Leaving the scope gives back just this one, so
		// two explicit Unlock calls are still needed.
		SimpleLocker nested(lock, 1000);
		EXPECT_TRUE(lock.IsLocked());
	}
	lock.Unlock();
	EXPECT_TRUE(lock.IsLocked());

	std::atomic<bool> otherSeesLocked{false};
	std::thread([&] { otherSeesLocked = lock.IsLocked(); }).join();
	EXPECT_FALSE(otherSeesLocked) << "IsLocked is about the calling thread";

	lock.Unlock();
	EXPECT_FALSE(lock.IsLocked());
}

TEST(SimpleLockTest, OtherThreadWaitsForTheLastUnlock)
{
	SimpleLock lock;
	EXPECT_EQ(B_OK, lock.Lock(500));
	EXPECT_EQ(B_OK, lock.Lock(500));
	// One of the two levels remains, so the lock is still held when the other thread starts.
	lock.Unlock();

	std::atomic<bool> finallyReleased{false};
	std::atomic<bool> sawRelease{false};
	std::thread other([&] {
		SimpleLocker locker(lock, 500);
		sawRelease = finallyReleased.load();
		EXPECT_TRUE(lock.IsLocked());
	});
	finallyReleased = true;
	lock.Unlock();
	other.join();
	EXPECT_TRUE(sawRelease);
	// The other thread held the lock when it ended its body; its locker has to have released it by
	// the time join returns.
	EXPECT_FALSE(lock.IsLocked());
}

TEST(SimpleLockTest, ExcludesOtherThreads)
{
	SimpleLock lock;
	Exclusive section;
	RunThreads(kThreads, [&](int) {
		for (int i = 0; i < kRounds / 4; i++) {
			SimpleLocker outer(lock, 100);
			SimpleLocker inner(lock, 100);
			section.Enter();
		}
	});
	EXPECT_FALSE(section.overlapped);
	EXPECT_EQ(kThreads * kRounds / 4, section.counter);
}

TEST(ReadWriteLockTest, UnsetUntilInitialized)
{
	ReadWriteLock lock;
	EXPECT_STATUS(B_NO_INIT, lock.InitCheck());
	EXPECT_GT(lock.Initialize("late"), 0);
	EXPECT_STATUS(B_OK, lock.InitCheck());
	WriteLocked locked(lock);
	EXPECT_STATUS(B_OK, locked.IsLocked());
}

TEST(ReadWriteLockTest, ReadersHoldTheLockTogether)
{
	ReadWriteLock lock("readers");
	ASSERT_STATUS(B_OK, lock.InitCheck());
	std::atomic<int> holding{0};

	// Every reader waits, lock held, until all of them hold it: this only
	// ends if readers share the lock.
	RunThreads(kThreads, [&](int) {
		ReadLocked locked(lock);
		ASSERT_STATUS(B_OK, locked.IsLocked());
		// Never counted down again: a thread that is slow to look would otherwise miss the moment
		// when all four held the lock, and spin forever.
		holding++;
		while (holding.load() < kThreads)
			std::this_thread::yield();
	});
	EXPECT_EQ(kThreads, holding.load());
}

TEST(ReadWriteLockTest, AWriterIsAlone)
{
	ReadWriteLock lock("writer");
	ASSERT_STATUS(B_OK, lock.InitCheck());
	std::atomic<int> readers{0};
	std::atomic<bool> writerInside{false};
	std::atomic<bool> violated{false};
	int64_t written = 0;

	RunThreads(kThreads, [&](int index) {
		for (int i = 0; i < kRounds / 2; i++) {
			if (index % 2 == 0) {
				WriteLocked locked(lock);
				ASSERT_STATUS(B_OK, locked.IsLocked());
				if (readers.load() != 0 || writerInside.exchange(true))
					violated = true;
				written++;
				writerInside = false;
			} else {
				ReadLocked locked(lock);
				ASSERT_STATUS(B_OK, locked.IsLocked());
				readers++;
				if (writerInside.load())
					violated = true;
				// The volatile local keeps this read of the plain counter in the program, so that
				// it can race with a writer's increment if the lock fails.
				volatile int64_t seen = written;
				(void)seen;
				readers--;
			}
		}
	});
	EXPECT_FALSE(violated);
	EXPECT_EQ((kThreads / 2) * (kRounds / 2), written);
}

TEST(ReadWriteLockTest, WriterWaitsForTheLastReader)
{
	ReadWriteLock lock("handover");
	ASSERT_STATUS(B_OK, lock.Lock());
	ASSERT_STATUS(B_OK, lock.Lock());
	std::atomic<bool> readersGone{false};
	std::atomic<bool> sawReadersGone{false};

	std::thread writer([&] {
		WriteLocked locked(lock);
		sawReadersGone = readersGone.load();
	});
	lock.Unlock();
	// Set between the two unlocks: one read lock is still held here, so a writer that sees false
	// got in one unlock too early.
	readersGone = true;
	lock.Unlock();
	writer.join();
	EXPECT_TRUE(sawReadersGone);
}

}  // namespace
