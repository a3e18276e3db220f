#include "core/Lock.h"

#include "core/Report.h"
#include "core/port.h"
#include "platform/thread.h"

int32_t atomic_set(volatile int32_t* value, int32_t newValue)
{
	return __atomic_exchange_n(value, newValue, __ATOMIC_SEQ_CST);
}

int32_t atomic_test_and_set(volatile int32_t* value, int32_t newValue, int32_t testAgainst)
{
	// On failure the builtin stores the current value in `testAgainst`, so it
	// holds the previous value in both cases.
	__atomic_compare_exchange_n(value, &testAgainst, newValue, false, __ATOMIC_SEQ_CST,
		__ATOMIC_SEQ_CST);
	return testAgainst;
}

//	#pragma mark - Semaphore

Semaphore::Semaphore(const char* name)
	:
	fSemaphore(create_sem(kel_semaphore_is_benaphore() ? 0 : 1, name)),
	fCount(1)
{
	// Only moves the semaphore to the kernel team; a failure leaves it with the caller's team,
	// where it still works.
	if (fSemaphore >= 0)
		ignore_status(kel_own_semaphore(fSemaphore));
}

Semaphore::~Semaphore()
{
	if (fSemaphore >= 0)
		delete_sem(fSemaphore);
}

status_t Semaphore::InitCheck() const
{
	return fSemaphore < 0 ? fSemaphore : B_OK;
}

status_t Semaphore::Lock()
{
	if (!kel_semaphore_is_benaphore())
		return acquire_sem(fSemaphore);

	// With the count at 1 the first thread reads 1 and enters without a kernel call. A second
	// reads 0, leaves -1 and waits on the semaphore, which starts with no units in this form.
	if (atomic_add(&fCount, -1) <= 0)
		return acquire_sem(fSemaphore);
	return B_OK;
}

void Semaphore::Unlock()
{
	if (!kel_semaphore_is_benaphore()) {
		release_sem(fSemaphore);
		return;
	}

	// A previous value of -1 means one waiter, so one unit is released to wake it; 0 means nobody
	// waits.
	if (atomic_add(&fCount, 1) < 0)
		release_sem(fSemaphore);
}

//	#pragma mark - Locker

Locker::Locker(Semaphore& lock)
	:
	fLock(lock),
	fStatus(lock.Lock())
{
	KEL_ASSERT(fStatus == B_OK);
}

Locker::~Locker()
{
	if (fStatus == B_OK)
		fLock.Unlock();
}

//	#pragma mark - SimpleLock

SimpleLock::SimpleLock()
	:
	fHolder(-1),
	fCount(0)
{
}

status_t SimpleLock::Lock(bigtime_t time)
{
	const int32_t thisThread = find_thread(nullptr);
	while (true) {
		// The previous holder decides: -1 means the lock is now ours, our own id means a nested
		// Lock, another id means sleep and retry.
		int32_t previous = atomic_test_and_set(&fHolder, thisThread, -1);
		if (previous == -1 || previous == thisThread)
			break;
		snooze(time);
	}
	atomic_add(&fCount, 1);
	return B_OK;
}

void SimpleLock::Unlock()
{
	// A previous depth of 1 marks the outermost Unlock. The depth reaches 0 before the holder is
	// cleared, so the next thread counts from 0.
	if (atomic_add(&fCount, -1) == 1)
		atomic_set(&fHolder, -1);
}

bool SimpleLock::IsLocked() const
{
	return __atomic_load_n(&fHolder, __ATOMIC_SEQ_CST) == find_thread(nullptr);
}

SimpleLocker::SimpleLocker(SimpleLock& lock, bigtime_t time)
	:
	fLock(lock)
{
	// SimpleLock::Lock waits until it holds the lock and always answers B_OK.
	ignore_status(fLock.Lock(time));
}

SimpleLocker::~SimpleLocker()
{
	fLock.Unlock();
}

//	#pragma mark - ReadWriteLock

ReadWriteLock::ReadWriteLock()
	:
	fSemaphore(B_NO_INIT)
{
}

ReadWriteLock::ReadWriteLock(const char* name)
	:
	fSemaphore(B_NO_INIT)
{
	Initialize(name);
}

ReadWriteLock::~ReadWriteLock()
{
	if (fSemaphore >= 0)
		delete_sem(fSemaphore);
}

sem_id ReadWriteLock::Initialize(const char* name)
{
	fSemaphore = create_sem(kMaxReaders, name);
	// Only moves the semaphore to the kernel team; a failure leaves it with the caller's team,
	// where it still works.
	if (fSemaphore >= 0)
		ignore_status(kel_own_semaphore(fSemaphore));
	return fSemaphore;
}

status_t ReadWriteLock::InitCheck() const
{
	return fSemaphore < 0 ? fSemaphore : B_OK;
}

status_t ReadWriteLock::Lock()
{
	return acquire_sem(fSemaphore);
}

void ReadWriteLock::Unlock()
{
	release_sem(fSemaphore);
}

status_t ReadWriteLock::LockWrite()
{
	// Taking all units at once waits until each reader has returned its own.
	return acquire_sem_etc(fSemaphore, kMaxReaders, 0, 0);
}

void ReadWriteLock::UnlockWrite()
{
	release_sem_etc(fSemaphore, kMaxReaders, 0);
}

ReadLocked::ReadLocked(ReadWriteLock& lock)
	:
	fLock(lock),
	fStatus(lock.Lock())
{
}

ReadLocked::~ReadLocked()
{
	if (fStatus == B_OK)
		fLock.Unlock();
}

WriteLocked::WriteLocked(ReadWriteLock& lock)
	:
	fLock(lock),
	fStatus(lock.LockWrite())
{
}

WriteLocked::~WriteLocked()
{
	if (fStatus == B_OK)
		fLock.UnlockWrite();
}
