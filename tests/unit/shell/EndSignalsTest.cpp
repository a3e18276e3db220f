// The signals that end the shell, each case in a process of its own (the
// handlers are process-wide and one-shot): a signal taken by another thread
// still wakes the main thread's read of standard input, a second signal ends
// the process at once, and a signal ignored at the start stays ignored.
#include "shell/end_signals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// Standard input becomes a pipe whose writing end stays open and silent, so
// that a read of it blocks until something interrupts it.
void block_standard_input()
{
	int pipes[2];
	if (pipe(pipes) != 0 || dup2(pipes[0], STDIN_FILENO) < 0)
		_exit(2);
}

// The body of each death test answers its verdict through the exit status.
[[noreturn]] void end_with(bool passed)
{
	_exit(passed ? 0 : 1);
}

TEST(EndSignalsDeathTest, ASignalOnAnotherThreadEndsTheMainThreadsRead)
{
	EXPECT_EXIT({
		block_standard_input();
		install_end_signals();
		// A read that nothing wakes fails the test (SIGALRM ends it).
		alarm(10);
		std::thread other([] {
			usleep(50000);
			// Sent to this thread only: the handler runs here, not on the
			// thread that waits in its read.
			pthread_kill(pthread_self(), SIGTERM);
		});
		char byte;
		// Ends with EINTR, or with the end of the input once /dev/null took
		// the place of the pipe.
		ssize_t got = read(STDIN_FILENO, &byte, 1);
		other.join();
		end_with(got <= 0 && end_signal() == SIGTERM
			&& std::string(end_signal_name()) == "SIGTERM");
	}, ::testing::ExitedWithCode(0), "");
}

TEST(EndSignalsDeathTest, ASecondSignalEndsTheProcessAtOnce)
{
	EXPECT_EXIT({
		install_end_signals();
		raise(SIGHUP);
		if (end_signal() != SIGHUP)
			end_with(false);
		raise(SIGINT);
		end_with(false);
	}, ::testing::ExitedWithCode(128 + SIGINT), "");
}

TEST(EndSignalsDeathTest, ASignalIgnoredAtTheStartStaysIgnored)
{
	EXPECT_EXIT({
		signal(SIGHUP, SIG_IGN);
		install_end_signals();
		raise(SIGHUP);
		raise(SIGHUP);
		if (end_signal() != 0)
			end_with(false);
		raise(SIGTERM);
		end_with(end_signal() == SIGTERM);
	}, ::testing::ExitedWithCode(0), "");
}

}  // namespace
