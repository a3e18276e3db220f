// The core's locks and their scoped holders.
//
//   Semaphore / Locker            a non-recursive mutex.  In `kel_shell` a
//                                 benaphore (one atomic add when nobody else
//                                 wants it); in `kelfs` a semaphore of count 1
//                                 owned by the system team.  A thread that
//                                 locks it twice deadlocks.
//   SimpleLock / SimpleLocker     a recursive lock for short sections that
//                                 spins with sleeps and uses no kernel object.
//   ReadWriteLock / ReadLocked /  many readers or one writer on a semaphore of
//   WriteLocked                   kMaxReaders units: a reader takes one, a
//                                 writer all of them.  Not upgradeable: a
//                                 reader that asks for the write lock deadlocks.
//
// The holders lock in the constructor and unlock in the destructor only when
// the lock was taken; their scope is the critical section.
#pragma once

#include "platform/sem.h"
#include "platform/status.h"
#include "platform/types.h"

// Atomically stores `newValue` and answers the previous value.
int32_t atomic_set(volatile int32_t* value, int32_t newValue);

// Atomically stores `newValue` if the value equals `testAgainst`; answers the
// previous value either way.
int32_t atomic_test_and_set(volatile int32_t* value, int32_t newValue, int32_t testAgainst);

class Semaphore {
public:
	explicit Semaphore(const char* name);
	~Semaphore();

	Semaphore(const Semaphore&) = delete;
	Semaphore& operator=(const Semaphore&) = delete;

	// The semaphore's creation error, or B_OK.
	KEL_MUST_CHECK status_t InitCheck() const;

	KEL_MUST_CHECK status_t Lock();
	void Unlock();

private:
	sem_id fSemaphore;
	// The benaphore's count: 1 when free, <= 0 when held (each unit below 0
	// is one waiter).  Unused by the plain-semaphore form.
	volatile int32_t fCount;
};

class Locker {
public:
	// Locks `lock`; a failure to lock is one of the core's assertions.
	explicit Locker(Semaphore& lock);
	~Locker();

	Locker(const Locker&) = delete;
	Locker& operator=(const Locker&) = delete;

	KEL_MUST_CHECK status_t Status() const { return fStatus; }

private:
	Semaphore& fLock;
	status_t fStatus;
};

class SimpleLock {
public:
	SimpleLock();

	SimpleLock(const SimpleLock&) = delete;
	SimpleLock& operator=(const SimpleLock&) = delete;

	// Takes the lock, sleeping `time` microseconds between attempts while
	// another thread holds it.  Recursive for the holder.  Always B_OK (there
	// is no timeout).
	KEL_MUST_CHECK status_t Lock(bigtime_t time = 500);
	// Every Lock of the holder needs one Unlock; the last one frees the lock.
	void Unlock();

	// True when the calling thread holds the lock.
	bool IsLocked() const;

private:
	volatile int32_t fHolder;  // the holder's thread id, -1 when free
	volatile int32_t fCount;   // recursion depth, changed by the holder only
};

class SimpleLocker {
public:
	explicit SimpleLocker(SimpleLock& lock, bigtime_t time = 500);
	~SimpleLocker();

	SimpleLocker(const SimpleLocker&) = delete;
	SimpleLocker& operator=(const SimpleLocker&) = delete;

private:
	SimpleLock& fLock;
};

class ReadWriteLock {
public:
	// The most readers at once; a writer takes all of them.
	static constexpr int32_t kMaxReaders = 100000;

	// Unset until Initialize is called (InitCheck answers B_NO_INIT).
	ReadWriteLock();
	explicit ReadWriteLock(const char* name);
	~ReadWriteLock();

	ReadWriteLock(const ReadWriteLock&) = delete;
	ReadWriteLock& operator=(const ReadWriteLock&) = delete;

	// Creates the semaphore; answers its id (negative on failure).
	sem_id Initialize(const char* name);
	KEL_MUST_CHECK status_t InitCheck() const;

	KEL_MUST_CHECK status_t Lock();
	void Unlock();
	KEL_MUST_CHECK status_t LockWrite();
	void UnlockWrite();

private:
	sem_id fSemaphore;
};

class ReadLocked {
public:
	explicit ReadLocked(ReadWriteLock& lock);
	~ReadLocked();

	ReadLocked(const ReadLocked&) = delete;
	ReadLocked& operator=(const ReadLocked&) = delete;

	// The status of the acquisition (negative when the lock is not held).
	KEL_MUST_CHECK status_t IsLocked() const { return fStatus; }

private:
	ReadWriteLock& fLock;
	status_t fStatus;
};

class WriteLocked {
public:
	explicit WriteLocked(ReadWriteLock& lock);
	~WriteLocked();

	WriteLocked(const WriteLocked&) = delete;
	WriteLocked& operator=(const WriteLocked&) = delete;

	// The status of the acquisition (negative when the lock is not held).
	KEL_MUST_CHECK status_t IsLocked() const { return fStatus; }

private:
	ReadWriteLock& fLock;
	status_t fStatus;
};
