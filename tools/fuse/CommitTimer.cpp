/*
 * Runs a commit callback on a thread of its own until stopped. Start launches the loop in Run,
 * which sleeps on the condition variable between commits; Stop sets the flag under the lock, wakes
 * the loop and joins it.
 */
#include "tools/fuse/CommitTimer.h"

#include <system_error>
#include <utility>

CommitTimer::~CommitTimer()
{
	Stop();
}

bool CommitTimer::Start(std::chrono::milliseconds interval, commit_function commit,
	report_function report)
{
	if (interval.count() <= 0 || fThread.joinable())
		return true;
	fInterval = interval;
	fCommit = std::move(commit);
	fReport = std::move(report);
	{
		std::lock_guard<std::mutex> locker(fLock);
		// An earlier Stop leaves the flag set; without this reset a restarted thread would return
		// at its first wait.
		fStop = false;
	}
	try {
		fThread = std::thread(&CommitTimer::Run, this);
	} catch (const std::system_error&) {
		return false;
	}
	return true;
}

void CommitTimer::Stop()
{
	if (!fThread.joinable())
		return;
	{
		std::lock_guard<std::mutex> locker(fLock);
		fStop = true;
	}
	fWake.notify_all();
	fThread.join();
}

uint64_t CommitTimer::Commits() const
{
	std::lock_guard<std::mutex> locker(fLock);
	return fCommits;
}

void CommitTimer::Run()
{
	bool failing = false;
	std::unique_lock<std::mutex> locker(fLock);
	for (;;) {
		// The deadline is kept across spurious wake-ups.
		const auto due = std::chrono::steady_clock::now() + fInterval;
		if (fWake.wait_until(locker, due, [this] { return fStop; }))
			return;

		// Not under the lock: Stop must be able to ask while a commit runs.
		locker.unlock();
		const int32_t status = fCommit();
		if (status != 0 && !failing && fReport)
			fReport(status);
		failing = status != 0;
		locker.lock();
		// Failed commits count too, since the status is not looked at here.
		fCommits++;
	}
}
