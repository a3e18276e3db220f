#include "shell/end_signals.h"

#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

const int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};
// The exit status of a process that a signal ended.
constexpr int kSignalExitBase = 128;

volatile sig_atomic_t sEndSignal = 0;
// Set while a signal that another thread took is passed on to the main
// thread, only to wake it.
volatile sig_atomic_t sPassingOn = 0;
pthread_t sMainThread;
// /dev/null, put in the place of standard input by the first signal.
int sNullInput = -1;

// Runs on whichever thread the signal landed on; only async-signal-safe calls.
void on_end_signal(int signal)
{
	const bool mainThread = pthread_equal(pthread_self(), sMainThread) != 0;
	if (mainThread && sPassingOn != 0) {
		sPassingOn = 0;
		return;
	}
	if (sEndSignal != 0)
		_exit(kSignalExitBase + signal);
	sEndSignal = signal;
	// A signal that comes after the loop looked for one but before its read
	// of standard input began would not interrupt that read: the read then
	// finds the end of the input instead.
	if (sNullInput >= 0)
		dup2(sNullInput, STDIN_FILENO);
	if (!mainThread) {
		sPassingOn = 1;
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
	return sEndSignal;
}

const char* end_signal_name()
{
	switch (sEndSignal) {
		case SIGINT: return "SIGINT";
		case SIGTERM: return "SIGTERM";
		case SIGHUP: return "SIGHUP";
		default: return "no signal";
	}
}
