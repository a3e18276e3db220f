#include "shell/end_signals.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

const int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};
// The exit status of a process that a signal ended.
constexpr int kSignalExitBase = 128;

// Lock-free atomics: the handler may run on any thread, and on two at once.
std::atomic<int> sEndSignal{0};
// Set while a signal that another thread took is passed on to the main
// thread, only to wake it.
std::atomic<int> sPassingOn{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs lock-free atomics");
pthread_t sMainThread;
// /dev/null, put in the place of standard input by the first signal.
int sNullInput = -1;

// Runs on whichever thread the signal landed on; only async-signal-safe calls.
void on_end_signal(int signal)
{
	const bool mainThread = pthread_equal(pthread_self(), sMainThread) != 0;
	if (mainThread && sPassingOn.exchange(0) != 0)
		return;
	int none = 0;
	if (!sEndSignal.compare_exchange_strong(none, signal))
		_exit(kSignalExitBase + signal);
	// A signal that comes after the loop looked for one but before its read
	// of standard input began would not interrupt that read: the read then
	// finds the end of the input instead.
	if (sNullInput >= 0)
		dup2(sNullInput, STDIN_FILENO);
	if (!mainThread) {
		sPassingOn.store(1);
		pthread_kill(sMainThread, signal);
	}
}

}  // namespace

void install_end_signals()
{
	sMainThread = pthread_self();
	sNullInput = open("/dev/null", O_RDONLY | O_CLOEXEC);
	struct sigaction action = {};
	action.sa_handler = on_end_signal;
	sigemptyset(&action.sa_mask);
	for (int signal : kEndSignals)
		sigaddset(&action.sa_mask, signal);
	// No SA_RESTART: the main thread's read of standard input must end.
	action.sa_flags = 0;
	for (int signal : kEndSignals) {
		// A signal the shell was started with ignored (nohup, a background
		// job of a script) stays ignored, as the one who started it asked.
		struct sigaction previous = {};
		if (sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
			continue;
		sigaction(signal, &action, nullptr);
	}
}

int end_signal()
{
	return sEndSignal.load();
}

const char* end_signal_name()
{
	switch (sEndSignal.load()) {
		case SIGINT: return "SIGINT";
		case SIGTERM: return "SIGTERM";
		case SIGHUP: return "SIGHUP";
		default: return "no signal";
	}
}
