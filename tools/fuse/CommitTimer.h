// Commits the volume's log on a timer.
//
// Linux does not hand sync(2) or syncfs(2) to a FUSE daemon, so without a
// timer a volume's changes would reach the disk only on fsync, fsyncdir and
// unmount, and a killed daemon or a power cut would lose everything since
// the mount.  A thread of its own calls the commit (the volume's sync: the
// pending log entry written and flushed, the blocks written back) every
// interval; it never runs inside a request.
//
// Thread safety: Start and Stop are called by one thread (the daemon's
// main thread); the commit runs on the timer's thread and must be safe
// alongside requests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

class CommitTimer {
public:
	// Answers B_OK (0) or a negative status; a failure is reported once
	// through `report` (with the status) until a commit succeeds again.
	using commit_function = std::function<int32_t()>;
	using report_function = std::function<void(int32_t status)>;

	CommitTimer() = default;
	~CommitTimer();
	CommitTimer(const CommitTimer&) = delete;
	CommitTimer& operator=(const CommitTimer&) = delete;

	// Starts committing every `interval`; a zero interval starts nothing.
	// Answers false when the thread cannot be started.
	bool Start(std::chrono::milliseconds interval, commit_function commit,
		report_function report);
	// Ends the thread: a commit in progress is finished, none is started
	// afterwards.  Idempotent.
	void Stop();

	// Commits made so far (for tests).
	uint64_t Commits() const;

private:
	void Run();

	std::chrono::milliseconds fInterval{0};
	commit_function fCommit;
	report_function fReport;
	std::thread fThread;

	// Guards everything below.
	mutable std::mutex fLock;
	std::condition_variable fWake;
	bool fStop = false;
	uint64_t fCommits = 0;
};
