// What differs between the deliverables, and the core's reports and
// assertions.  Built once with the shell's port and once with the add-on's.
#include "core/Report.h"
#include "core/port.h"

#include "platform/debug.h"
#include "tests/support/status_assert.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string gDebuggerMessages;

// Stands in for the debugger and returns, so a test continues after a failed assertion. It appends
// instead of replacing, which makes a message that is reported twice visible.
void record_debugger(const char* message)
{
	gDebuggerMessages += message;
}

// Routes debugger calls into gDebuggerMessages for the length of one test and puts the previous
// hook back afterwards, so the tests do not affect each other.
class PortTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		gDebuggerMessages.clear();
		fPreviousHook = set_debugger_hook(record_debugger);
	}

	void TearDown() override { set_debugger_hook(fPreviousHook); }

	debugger_hook fPreviousHook = nullptr;
};

// The macro has to agree with the port this build is linked with; the expected name and kind of
// semaphore follow from it.
TEST_F(PortTest, MatchesItsDeliverable)
{
#ifdef KEL_TEST_ADDON_PORT
	EXPECT_STREQ("kel", kel_fs_name());
	EXPECT_FALSE(kel_semaphore_is_benaphore());
#else
	EXPECT_STREQ("kelfs", kel_fs_name());
	EXPECT_TRUE(kel_semaphore_is_benaphore());
#endif
	sem_id semaphore = create_sem(1, "owned");
	ASSERT_GT(semaphore, 0);
	EXPECT_STATUS(B_OK, kel_own_semaphore(semaphore));
	delete_sem(semaphore);
}

TEST_F(PortTest, ReportPrintsTheTraceAndAnswersTheStatus)
{
	::testing::internal::CaptureStdout();
	status_t status = report_error("RequestBuffers", 74, B_NO_MEMORY);
	// Pushes buffered output into the capture before it is read back.
	fflush(stdout);
	std::string output = ::testing::internal::GetCapturedStdout();

	EXPECT_STATUS(B_NO_MEMORY, status);
	// The prefix is "kel" in both builds, although kel_fs_name() differs between them.
	EXPECT_EQ(std::string("kel: RequestBuffers:74: ") + status_text(B_NO_MEMORY) + "\n", output);
}

TEST_F(PortTest, FailedAssertionStopsInTheDebuggerWithTheCondition)
{
	int32_t depth = 3;
	KEL_ASSERT(depth == 3);
	EXPECT_EQ("", gDebuggerMessages);

	// The message quotes the condition as written in the source, not the value of `depth`.
	KEL_ASSERT(depth < 0);
	EXPECT_EQ("kel: assert failed: depth < 0\n", gDebuggerMessages);
}

TEST_F(PortTest, SpawnedThreadRuns)
{
	// Static, so the address given to the thread stays valid even if a failed assertion leaves the
	// test early. It keeps its value between runs and is therefore reset below.
	static int32_t ran;
	ran = 0;
	// The lambda captures nothing, which lets it convert to a plain function pointer; `ran`
	// reaches it through the data argument.
	thread_id thread = kel_spawn_thread([](void* data) -> int32_t {
		*static_cast<int32_t*>(data) = 1;
		return 17;
	}, "port test", B_NORMAL_PRIORITY, &ran);
	ASSERT_GT(thread, 0);
	// A spawned thread is suspended at first and would never finish without this.
	ASSERT_STATUS(B_OK, resume_thread(thread));
	// Starts as an error, so the 17 can only come from the thread's return value.
	status_t result = B_ERROR;
	ASSERT_STATUS(B_OK, wait_for_thread(thread, &result));
	EXPECT_EQ(17, result);
	EXPECT_EQ(1, ran);
}

}  // namespace
