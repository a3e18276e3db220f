// The benaphore under contention: every increment survives, and the
// semaphore is left balanced.
#include "kernel/lock.h"

#include "tests/support/status_assert.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

struct Shared {
	lock l;
	// A plain long, not an atomic: if two threads were inside the lock together, increments could
	// be lost and the total would fall short of 4 * 20000 = 80000.
	long counter = 0;
};

TEST(LockConcurrencyTest, BenaphoreSerialisesThreads)
{
	Shared shared;
	ASSERT_STATUS(B_OK, new_lock(&shared.l, "contended"));

	const int kThreads = 4;
	const int kRounds = 20000;
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++) {
		threads.emplace_back([&shared] {
			for (int i = 0; i < kRounds; i++) {
				LOCK(shared.l);
				shared.counter++;
				UNLOCK(shared.l);
			}
		});
	}
	for (std::thread& thread : threads)
		thread.join();

	EXPECT_EQ(shared.counter, long(kThreads) * kRounds);
	// At rest the count is 1 and the semaphore 0. A unit left over would let a later contender in
	// beside the owner.
	EXPECT_EQ(shared.l.c, 1);
	int32_t units = -1;
	ASSERT_STATUS(B_OK, get_sem_count(shared.l.s, &units));
	EXPECT_EQ(units, 0);
	EXPECT_STATUS(B_OK, free_lock(&shared.l));
}

TEST(LockConcurrencyTest, MlockAdmitsAtMostItsCount)
{
	mlock m;
	ASSERT_STATUS(B_OK, new_mlock(&m, 2, "two at once"));
	std::atomic<int> inside{0};
	std::atomic<int> most{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < 6; t++) {
		threads.emplace_back([&] {
			for (int i = 0; i < 2000; i++) {
				LOCKM(m, 1);
				int now = ++inside;
				int seen = most.load();
				// Raises the maximum without a lock: a failed exchange reloads `seen`, and the
				// loop ends once the stored value is at least `now`.
				while (now > seen && !most.compare_exchange_weak(seen, now)) {
				}
				// Must come before the unit is given back, or the next thread could be counted
				// together with this one and `most` reach 3.
				--inside;
				UNLOCKM(m, 1);
			}
		});
	}
	for (std::thread& thread : threads)
		thread.join();
	EXPECT_LE(most.load(), 2);
	EXPECT_GE(most.load(), 1);
	EXPECT_STATUS(B_OK, free_mlock(&m));
}

}  // namespace
