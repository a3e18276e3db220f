/*
 * Checks that a debugger stop goes to the installed hook and returns, or to standard error once
 * the earlier hook is back, while fatal_stop ends the process; sStops keeps what the hook
 * received.
 */
#include "platform/debug.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> sStops;

void record_stop(const char* message)
{
	sStops.push_back(message);
}

TEST(Debugger, StopsReachTheHookAndReturn)
{
	sStops.clear();
	debugger_hook previous = set_debugger_hook(record_stop);
	debugger("KEL panics!");
	kernel_debugger("kel: assert failed: fStatus == B_OK\n");
	// Putting the old hook back also returns the one it replaces.
	EXPECT_EQ(set_debugger_hook(previous), record_stop);
	EXPECT_EQ(sStops, (std::vector<std::string>{"KEL panics!",
		"kel: assert failed: fStatus == B_OK\n"}));

	testing::internal::CaptureStderr();
	debugger("kelcli kernel panic!");
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "debugger: kelcli kernel panic!\n");
	// The third stop bypassed record_stop.
	EXPECT_EQ(sStops.size(), 2u);
}

TEST(Debugger, DprintfWritesStandardOutput)
{
	testing::internal::CaptureStdout();
	int printed = platform::dprintf("kel: %s:%d: %s\n", "Mount", 7, "Bad value");
	fflush(stdout);
	std::string output = testing::internal::GetCapturedStdout();
	EXPECT_EQ(output, "kel: Mount:7: Bad value\n");
	EXPECT_EQ(printed, static_cast<int>(output.size()));
}

TEST(DebuggerDeathTest, FatalStopAborts)
{
	// Runs in a child process, so the abort spares the test program.
	EXPECT_DEATH(fatal_stop("get_ents: waited too long"), "get_ents: waited too long");
}

}  // namespace
