// The daemon's commit timer: it commits again and again, reports a failing
// run of commits once, and Stop ends it at once with no commit afterwards,
// also in the middle of a long interval or of a commit.
#include "tools/fuse/CommitTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;

// Waits (at most a generous bound, for a busy machine) until `done` holds.
template<typename Predicate>
bool eventually(Predicate done)
{
	const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (!done()) {
		if (std::chrono::steady_clock::now() > limit)
			return false;
		std::this_thread::sleep_for(milliseconds(1));
	}
	return true;
}

TEST(CommitTimer, CommitsUntilStoppedAndNeverAfter)
{
	std::atomic<int> calls{0};
	std::atomic<bool> stopped{false};
	std::atomic<int> late{0};
	CommitTimer timer;
	ASSERT_TRUE(timer.Start(milliseconds(2), [&] {
		if (stopped.load())
			late++;
		calls++;
		return int32_t(0);
	}, nullptr));
	ASSERT_TRUE(eventually([&] { return calls.load() >= 3; }));
	timer.Stop();
	stopped = true;
	const int seen = calls.load();
	std::this_thread::sleep_for(milliseconds(20));
	EXPECT_EQ(seen, calls.load());
	EXPECT_EQ(0, late.load());
	timer.Stop();
}

TEST(CommitTimer, StopDoesNotWaitForTheInterval)
{
	std::atomic<int> calls{0};
	for (long seconds : {0L, 3600L}) {
		SCOPED_TRACE(seconds);
		CommitTimer timer;
		ASSERT_TRUE(timer.Start(std::chrono::seconds(seconds), [&] {
			calls++;
			return int32_t(0);
		}, nullptr));
		const auto before = std::chrono::steady_clock::now();
		timer.Stop();
		// A stop that slept out the hour would hit the test's timeout long
		// before; a few seconds allow for a loaded machine.
		EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
	}
	EXPECT_EQ(0, calls.load());
}

TEST(CommitTimer, StopWaitsForACommitInProgress)
{
	std::atomic<bool> inside{false};
	std::atomic<bool> finished{false};
	CommitTimer timer;
	ASSERT_TRUE(timer.Start(milliseconds(1), [&] {
		inside = true;
		std::this_thread::sleep_for(milliseconds(50));
		finished = true;
		return int32_t(0);
	}, nullptr));
	ASSERT_TRUE(eventually([&] { return inside.load(); }));
	timer.Stop();
	EXPECT_TRUE(finished.load());
}

TEST(CommitTimer, ReportsEachRunOfFailuresOnce)
{
	// Statuses of the commits in turn; then success for ever.
	const std::vector<int32_t> statuses = {-1, -2, 0, -3, 0, 0};
	std::atomic<size_t> next{0};
	std::vector<int32_t> reported;
	CommitTimer timer;
	ASSERT_TRUE(timer.Start(milliseconds(1), [&] {
		size_t index = next++;
		return index < statuses.size() ? statuses[index] : int32_t(0);
	}, [&](int32_t status) { reported.push_back(status); }));
	ASSERT_TRUE(eventually([&] { return timer.Commits() >= statuses.size(); }));
	timer.Stop();
	EXPECT_EQ((std::vector<int32_t>{-1, -3}), reported);
}

}  // namespace
