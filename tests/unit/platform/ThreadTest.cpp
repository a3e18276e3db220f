/*
 * Exercises the thread calls by spawning real threads and comparing what they saw of themselves
 * with what the caller sees from outside. A spawned thread is suspended until resume_thread, and
 * wait_for_thread then collects its return value and retires its id. The tests share probe_thread,
 * which records its findings in a thread_probe on the test's stack, so a test must wait for the
 * thread before the probe goes out of scope. Where a thread has to stay alive while it is looked
 * up, a semaphore in the probe holds it. The remaining tests cover threads started by other means,
 * bad arguments, and the clock.
 */
#include "platform/sem.h"
#include "platform/thread.h"

#include "tests/support/status_assert.h"

#include <atomic>
#include <cstring>
#include <pthread.h>
#include <string>
#include <thread>

namespace {

// What a spawned thread saw of itself.
struct thread_probe {
	// A positive id makes the thread block on this semaphore before it returns; -1 lets it run
	// straight through.
	sem_id gate = -1;
	std::atomic<bool> ran{false};
	thread_id self = -1;
	char hostName[32] = {};
};

int32_t probe_thread(void* data)
{
	thread_probe* probe = static_cast<thread_probe*>(data);
	// Set before the other fields are filled in, so seeing `ran` does not mean that `self` and
	// `hostName` are ready. Read those only after wait_for_thread.
	probe->ran = true;
	probe->self = find_thread(nullptr);
	pthread_getname_np(pthread_self(), probe->hostName, sizeof(probe->hostName));
	if (probe->gate > 0)
		acquire_sem(probe->gate);
	return 42;
}

TEST(Thread, SpawnedThreadWaitsForResumeAndReturnsItsValue)
{
	thread_probe probe;
	thread_id thread = spawn_thread(probe_thread, "suspended", B_NORMAL_PRIORITY, &probe);
	ASSERT_GT(thread, 0);
	// Gives a thread that wrongly started by itself 5 ms to show up in `ran`.
	snooze(5000);
	EXPECT_FALSE(probe.ran.load());

	ASSERT_STATUS(B_OK, resume_thread(thread));
	// Starts with a different value, so that the 42 can only have come from the thread.
	status_t result = B_ERROR;
	ASSERT_STATUS(B_OK, wait_for_thread(thread, &result));
	EXPECT_TRUE(probe.ran.load());
	EXPECT_EQ(result, 42);
	EXPECT_EQ(probe.self, thread);
	// Joined once; the id is gone now.
	EXPECT_STATUS(B_BAD_THREAD_ID, wait_for_thread(thread, &result));
	EXPECT_STATUS(B_BAD_THREAD_ID, resume_thread(thread));
}

TEST(Thread, LongNamesAreFoundWhole)
{
	const char* name = "kel block allocator with a long tail";
	thread_probe probe;
	probe.gate = create_sem(0, "gate");
	ASSERT_GT(probe.gate, 0);
	thread_id thread = spawn_kernel_thread(probe_thread, name, B_LOW_PRIORITY, &probe);
	ASSERT_GT(thread, 0);
	ASSERT_STATUS(B_OK, resume_thread(thread));
	// The thread cannot end after this loop, because it blocks on the gate. Its name therefore
	// stays registered for the lookups below.
	while (!probe.ran.load())
		snooze(100);

	EXPECT_EQ(find_thread(name), thread);
	// Only the host's copy of the name is cut to 15 characters.
	EXPECT_EQ(find_thread(std::string(name, 15).c_str()), B_NAME_NOT_FOUND);
	char buffer[64];
	ASSERT_STATUS(B_OK, get_thread_name(thread, buffer, sizeof(buffer)));
	EXPECT_STREQ(buffer, name);

	ASSERT_STATUS(B_OK, release_sem(probe.gate));
	ASSERT_STATUS(B_OK, wait_for_thread(thread, nullptr));
	// The host allows 15 characters and a terminator, so its copy reads "kel block alloc". It is
	// compared only after the wait, when the thread has finished writing it.
	EXPECT_EQ(std::string(probe.hostName), std::string(name, 15));
	EXPECT_EQ(find_thread(name), B_NAME_NOT_FOUND);
	delete_sem(probe.gate);
}

TEST(Thread, EveryThreadHasAnId)
{
	thread_id mainID = find_thread(nullptr);
	ASSERT_GT(mainID, 0);
	EXPECT_EQ(find_thread(nullptr), mainID);
	char buffer[16];
	EXPECT_STATUS(B_OK, get_thread_name(mainID, buffer, sizeof(buffer)));
	EXPECT_STREQ(buffer, "main");

	thread_id otherID = -1;
	// A thread not made by spawn_thread still gets an id when it asks for its own.
	std::thread other([&otherID] { otherID = find_thread(nullptr); });
	other.join();
	EXPECT_GT(otherID, 0);
	EXPECT_NE(otherID, mainID);
	// It has ended: its registration went with it.
	EXPECT_STATUS(B_BAD_THREAD_ID, get_thread_name(otherID, buffer, sizeof(buffer)));
}

TEST(Thread, BadArgumentsAndIds)
{
	EXPECT_EQ(spawn_thread(nullptr, "none", B_NORMAL_PRIORITY, nullptr), B_BAD_VALUE);
	EXPECT_STATUS(B_BAD_THREAD_ID, resume_thread(0x7ffffff0));
	EXPECT_STATUS(B_BAD_THREAD_ID, wait_for_thread(0x7ffffff0, nullptr));
	// A thread cannot wait for itself; the call answers an error instead of hanging.
	EXPECT_STATUS(B_BAD_THREAD_ID, wait_for_thread(find_thread(nullptr), nullptr));
	EXPECT_EQ(find_thread("no thread has this name"), B_NAME_NOT_FOUND);
}

// Nobody waits for it: it must still run and end on its own.
TEST(Thread, UnjoinedThreadRunsToTheEnd)
{
	sem_id done = create_sem(0, "done");
	ASSERT_GT(done, 0);
	// The lambda captures nothing, so it converts to a plain function pointer. It reads `done`
	// through the pointer, and the acquire below keeps that local alive until the release has
	// happened.
	thread_id thread = spawn_thread([](void* data) -> int32_t {
		return release_sem(*static_cast<sem_id*>(data));
	}, "detached", B_NORMAL_PRIORITY, &done);
	ASSERT_GT(thread, 0);
	ASSERT_STATUS(B_OK, resume_thread(thread));
	EXPECT_STATUS(B_OK, acquire_sem(done));
	delete_sem(done);
}

TEST(Time, SnoozeSleepsAtLeastTheTimeAndTheClockNeverGoesBack)
{
	bigtime_t before = system_time();
	EXPECT_STATUS(B_OK, snooze(3000));
	bigtime_t after = system_time();
	EXPECT_GE(after - before, 3000);
	// A zero sleep is valid and answers B_OK.
	EXPECT_STATUS(B_OK, snooze(0));
	EXPECT_GE(system_time(), after);
}

}  // namespace
