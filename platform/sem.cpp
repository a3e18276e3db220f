// Counting semaphores on a table of records, each with its own mutex.
//
// Waiters queue in the order of their requests and units are handed to the
// head of the queue only: a writer that asks for all 100000 units of a
// reader-writer lock is not overtaken by readers that arrive after it, and it
// gets the units as soon as the readers ahead of it have given theirs back.
// Each waiter sleeps on a condition variable of its own, so a release wakes
// exactly the waiters it satisfies.
#include "platform/sem.h"

#include "platform/status.h"
#include "platform/thread.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

constexpr int32_t kMaxSems = 65536;
constexpr int32_t kChunkSize = 256;
constexpr int32_t kChunkCount = kMaxSems / kChunkSize;
// Ids are slot + 1 + generation * kMaxSems, so a stale id of a deleted
// semaphore does not name the record that reuses its slot.
constexpr int32_t kMaxGeneration = (INT32_MAX - kMaxSems) / kMaxSems;

struct sem_waiter {
	int64_t count;
	sem_waiter* next = nullptr;
	std::condition_variable wake;
	bool granted = false;
	bool deleted = false;
};

// One semaphore.  Everything below `lock` is guarded by it; `id` is 0 while
// the slot is free.
struct sem_record {
	std::mutex lock;
	sem_id id = 0;
	int32_t generation = 0;
	int64_t available = 0;
	sem_waiter* first = nullptr;
	sem_waiter* last = nullptr;
	char* name = nullptr;
	team_id owner = -1;
	int32_t nextFree = -1;
};

struct sem_chunk {
	sem_record records[kChunkSize];
};

// Chunks are made on demand and live as long as the process: a thread that
// looks up a record never races with its memory going away.
std::atomic<sem_chunk*> sChunks[kChunkCount];

// Guards the free list and the count of slots handed out so far.
std::mutex sTableLock;
int32_t sFirstFree = -1;
int32_t sSlotsUsed = 0;

sem_record* record_at(int32_t slot)
{
	sem_chunk* chunk = sChunks[slot / kChunkSize].load(std::memory_order_acquire);
	if (chunk == nullptr)
		return nullptr;
	return &chunk->records[slot % kChunkSize];
}

// The record of `sem`, locked, or null when the id names no semaphore.
sem_record* lock_record(sem_id sem, std::unique_lock<std::mutex>& holder)
{
	if (sem <= 0)
		return nullptr;
	sem_record* record = record_at((sem - 1) % kMaxSems);
	if (record == nullptr)
		return nullptr;
	holder = std::unique_lock<std::mutex>(record->lock);
	if (record->id != sem) {
		holder.unlock();
		return nullptr;
	}
	return record;
}

// Takes a free slot; answers -1 when the table is full or memory runs out.
int32_t allocate_slot()
{
	std::lock_guard<std::mutex> holder(sTableLock);
	if (sFirstFree >= 0) {
		int32_t slot = sFirstFree;
		sFirstFree = record_at(slot)->nextFree;
		return slot;
	}
	if (sSlotsUsed >= kMaxSems)
		return -1;
	int32_t slot = sSlotsUsed;
	if (slot % kChunkSize == 0) {
		sem_chunk* chunk = new(std::nothrow) sem_chunk;
		if (chunk == nullptr)
			return -1;
		sChunks[slot / kChunkSize].store(chunk, std::memory_order_release);
	}
	sSlotsUsed++;
	return slot;
}

void free_slot(int32_t slot)
{
	std::lock_guard<std::mutex> holder(sTableLock);
	record_at(slot)->nextFree = sFirstFree;
	sFirstFree = slot;
}

void unlink_waiter(sem_record* record, sem_waiter* waiter)
{
	sem_waiter* previous = nullptr;
	for (sem_waiter* current = record->first; current != nullptr; current = current->next) {
		if (current == waiter) {
			if (previous == nullptr)
				record->first = current->next;
			else
				previous->next = current->next;
			if (record->last == current)
				record->last = previous;
			return;
		}
		previous = current;
	}
}

// Hands units to the waiters at the head of the queue for as long as the head
// can be satisfied.  Called with the record locked.
void grant_waiters(sem_record* record)
{
	while (record->first != nullptr && record->first->count <= record->available) {
		sem_waiter* waiter = record->first;
		record->first = waiter->next;
		if (record->first == nullptr)
			record->last = nullptr;
		record->available -= waiter->count;
		waiter->granted = true;
		waiter->wake.notify_one();
	}
}

typedef std::chrono::steady_clock sem_clock;

// The deadline of a timed wait, or false for an unlimited wait.
bool deadline_of(uint32_t flags, bigtime_t timeout, sem_clock::time_point* deadline)
{
	if (timeout == B_INFINITE_TIMEOUT)
		return false;
	bigtime_t when;
	if ((flags & B_RELATIVE_TIMEOUT) != 0) {
		bigtime_t now = system_time();
		when = timeout > INT64_MAX - now ? INT64_MAX : now + timeout;
	} else if ((flags & B_ABSOLUTE_TIMEOUT) != 0) {
		when = timeout;
	} else {
		return false;
	}
	// system_time() reads the same clock as steady_clock on Linux.
	if (when > INT64_MAX / 1000)
		return false;
	*deadline = sem_clock::time_point(std::chrono::microseconds(when));
	return true;
}

status_t wait_for_units(sem_record* record, std::unique_lock<std::mutex>& holder,
	int32_t count, uint32_t flags, bigtime_t timeout)
{
	sem_clock::time_point deadline;
	bool timed = deadline_of(flags, timeout, &deadline);

	sem_waiter waiter;
	waiter.count = count;
	if (record->last == nullptr)
		record->first = &waiter;
	else
		record->last->next = &waiter;
	record->last = &waiter;

	while (!waiter.granted && !waiter.deleted) {
		if (!timed) {
			waiter.wake.wait(holder);
			continue;
		}
		if (waiter.wake.wait_until(holder, deadline) == std::cv_status::timeout
			&& !waiter.granted && !waiter.deleted) {
			bool wasFirst = record->first == &waiter;
			unlink_waiter(record, &waiter);
			// Requests behind this one may fit in what is there now.
			if (wasFirst)
				grant_waiters(record);
			return B_TIMED_OUT;
		}
	}
	return waiter.granted ? B_OK : B_BAD_SEM_ID;
}

}  // namespace

sem_id create_sem(int32_t count, const char* name)
{
	if (count < 0)
		return B_BAD_VALUE;
	char* nameCopy = strdup(name != nullptr ? name : "unnamed semaphore");
	if (nameCopy == nullptr)
		return B_NO_MEMORY;
	int32_t slot = allocate_slot();
	if (slot < 0) {
		free(nameCopy);
		return B_NO_MORE_SEMS;
	}

	sem_record* record = record_at(slot);
	std::lock_guard<std::mutex> holder(record->lock);
	record->generation = record->generation >= kMaxGeneration ? 0 : record->generation + 1;
	record->id = slot + 1 + record->generation * kMaxSems;
	record->available = count;
	record->first = record->last = nullptr;
	record->name = nameCopy;
	record->owner = -1;
	return record->id;
}

status_t delete_sem(sem_id sem)
{
	std::unique_lock<std::mutex> holder;
	sem_record* record = lock_record(sem, holder);
	if (record == nullptr)
		return B_BAD_SEM_ID;

	// The waiters' records live on their stacks; each one stays put until its
	// owner has taken the lock again, so waking them under the lock is safe.
	for (sem_waiter* waiter = record->first; waiter != nullptr;) {
		sem_waiter* next = waiter->next;
		waiter->deleted = true;
		waiter->wake.notify_one();
		waiter = next;
	}
	record->first = record->last = nullptr;
	record->id = 0;
	free(record->name);
	record->name = nullptr;
	holder.unlock();

	free_slot((sem - 1) % kMaxSems);
	return B_OK;
}

status_t acquire_sem(sem_id sem)
{
	return acquire_sem_etc(sem, 1, 0, 0);
}

status_t acquire_sem_etc(sem_id sem, int32_t count, uint32_t flags, bigtime_t timeout)
{
	if (count <= 0)
		return B_BAD_VALUE;
	std::unique_lock<std::mutex> holder;
	sem_record* record = lock_record(sem, holder);
	if (record == nullptr)
		return B_BAD_SEM_ID;

	// Units go to the queue in order: a newcomer that would fit still waits
	// behind an earlier, larger request.
	if (record->first == nullptr && record->available >= count) {
		record->available -= count;
		return B_OK;
	}
	if ((flags & B_RELATIVE_TIMEOUT) != 0 && timeout <= 0)
		return B_WOULD_BLOCK;
	return wait_for_units(record, holder, count, flags, timeout);
}

status_t release_sem(sem_id sem)
{
	return release_sem_etc(sem, 1, 0);
}

status_t release_sem_etc(sem_id sem, int32_t count, uint32_t flags)
{
	(void)flags;
	if (count <= 0)
		return B_BAD_VALUE;
	std::unique_lock<std::mutex> holder;
	sem_record* record = lock_record(sem, holder);
	if (record == nullptr)
		return B_BAD_SEM_ID;
	if (record->available > INT32_MAX - static_cast<int64_t>(count))
		return B_BAD_VALUE;
	record->available += count;
	grant_waiters(record);
	return B_OK;
}

status_t set_sem_owner(sem_id sem, team_id team)
{
	if (team < 0)
		return B_BAD_VALUE;
	std::unique_lock<std::mutex> holder;
	sem_record* record = lock_record(sem, holder);
	if (record == nullptr)
		return B_BAD_SEM_ID;
	record->owner = team;
	return B_OK;
}

status_t get_sem_count(sem_id sem, int32_t* count)
{
	if (count == nullptr)
		return B_BAD_VALUE;
	std::unique_lock<std::mutex> holder;
	sem_record* record = lock_record(sem, holder);
	if (record == nullptr)
		return B_BAD_SEM_ID;
	*count = static_cast<int32_t>(record->available);
	return B_OK;
}

status_t get_sem_name(sem_id sem, char* name, size_t size)
{
	if (name == nullptr || size == 0)
		return B_BAD_VALUE;
	std::unique_lock<std::mutex> holder;
	sem_record* record = lock_record(sem, holder);
	if (record == nullptr)
		return B_BAD_SEM_ID;
	strncpy(name, record->name, size - 1);
	name[size - 1] = '\0';
	return B_OK;
}

int32_t atomic_add(volatile int32_t* target, int32_t value)
{
	return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
