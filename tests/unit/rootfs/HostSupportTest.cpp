// Locks, stops and device queries of the host layer.
#include "kernel/lock.h"

#include "platform/debug.h"
#include "tests/support/status_assert.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

// The count starts at 1 for a free lock. LOCK takes it to 0 and UNLOCK back to 1; with no second
// thread waiting, neither step may add or take a semaphore unit.
TEST(LockTest, BenaphoreTouchesSemaphoreOnlyUnderContention)
{
	lock l;
	ASSERT_STATUS(B_OK, new_lock(&l, "test benaphore"));
	EXPECT_EQ(l.c, 1);

	LOCK(l);
	EXPECT_EQ(l.c, 0);
	UNLOCK(l);
	EXPECT_EQ(l.c, 1);

	int32_t units = -1;
	ASSERT_STATUS(B_OK, get_sem_count(l.s, &units));
	EXPECT_EQ(units, 0) << "an uncontended lock leaves the semaphore alone";
	EXPECT_STATUS(B_OK, free_lock(&l));
}

// Here the semaphore itself holds the units: of 3, taking 2 leaves 1, and giving 2 back restores
// 3.
TEST(LockTest, MlockTakesAndGivesUnits)
{
	mlock m;
	ASSERT_STATUS(B_OK, new_mlock(&m, 3, "test mlock"));
	LOCKM(m, 2);
	int32_t units = -1;
	ASSERT_STATUS(B_OK, get_sem_count(m.s, &units));
	EXPECT_EQ(units, 1);
	UNLOCKM(m, 2);
	ASSERT_STATUS(B_OK, get_sem_count(m.s, &units));
	EXPECT_EQ(units, 3);
	EXPECT_STATUS(B_OK, free_mlock(&m));
}

// The hook is a plain function without a context argument, so the message reaches the test through
// this global.
std::string gStopMessage;
void record_stop(const char* message)
{
	gStopMessage = message;
}

TEST(StopTest, PanicPrintsThenStopsInDebugger)
{
	gStopMessage.clear();
	debugger_hook previous = set_debugger_hook(record_stop);
	testing::internal::CaptureStdout();
	PANIC("vnode %d lost\n", 42);
	std::string out = testing::internal::GetCapturedStdout();
	// The earlier hook goes back before the expectations, so later tests do not stop in this one.
	set_debugger_hook(previous);

	EXPECT_EQ(out, "vnode 42 lost\n");
	EXPECT_EQ(gStopMessage, "kelcli kernel panic!");
}

TEST(StopDeathTest, LowerCasePanicNeverReturns)
{
	// The statement runs in a child process, and a normal exit with status 0 counts as a failed
	// death test.
	EXPECT_DEATH(
		{
			panic("cache block %d broken\n", 7);
			// Reaching this line would make the child exit normally.
			exit(0);
		},
		"cache block 7 broken");
}

// Gives each test an empty temporary file, open for writing, whose size the test then sets through
// the descriptor.
class DeviceQueryTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// mkstemp writes the chosen name into its argument, so this must be a writable array.
		char name[] = "/tmp/kel_device_XXXXXX";
		fFd = mkstemp(name);
		ASSERT_GE(fFd, 0);
		fPath = name;
	}

	void TearDown() override
	{
		close(fFd);
		unlink(fPath.c_str());
	}

	int fFd = -1;
	std::string fPath;
};

TEST_F(DeviceQueryTest, ImageFileSizes)
{
	// Only whole 512-byte blocks count: 511 bytes give 0, and 1048676 bytes give 2048 with 100
	// left over.
	struct Case {
		off_t size;
		int64_t blocks;
	} cases[] = {
		{0, 0},
		{511, 0},
		{512, 1},
		{1024 * 1024, 2048},
		{1024 * 1024 + 100, 2048},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.size);
		ASSERT_EQ(ftruncate(fFd, c.size), 0);
		EXPECT_EQ(get_device_block_size(fFd), 512);
		EXPECT_EQ(get_num_device_blocks(fFd), c.blocks);
	}
	EXPECT_FALSE(device_is_removeable(fFd));
	EXPECT_STATUS(B_OK, lock_removeable_device(fFd, true));
}

TEST_F(DeviceQueryTest, DirectoryAndBadDescriptorHaveNoBlocks)
{
	int dir = open("/tmp", O_RDONLY | O_DIRECTORY);
	ASSERT_GE(dir, 0);
	EXPECT_EQ(get_device_block_size(dir), 0);
	EXPECT_EQ(get_num_device_blocks(dir), 0);
	EXPECT_FALSE(device_is_removeable(dir));
	close(dir);

	EXPECT_EQ(get_device_block_size(-1), 0);
	EXPECT_EQ(get_num_device_blocks(-1), 0);
	EXPECT_FALSE(device_is_removeable(-1));
}

TEST_F(DeviceQueryTest, ReadOnlyAnswersForTheDeviceNotTheQuery)
{
	EXPECT_FALSE(device_is_read_only("/nonexistent/kel/image"));
	EXPECT_FALSE(device_is_read_only("/tmp")) << "a directory has no geometry";
	// Asking opens the image read-only; a writable image is still writable.
	EXPECT_FALSE(device_is_read_only(fPath.c_str()));
	// Without write permission it is read-only (the superuser writes anyway).
	ASSERT_EQ(fchmod(fFd, 0444), 0);
	EXPECT_EQ(device_is_read_only(fPath.c_str()), geteuid() != 0);
}

}  // namespace
