// Threads on pthreads.
//
// A spawned thread starts at once but waits on its record until resume_thread
// lets it run.  Every thread gets an id on first need: those spawned here when
// they are made, others (the main thread, threads of libraries) on their first
// find_thread(NULL), when they are entered in the table as "main" until they
// end.  Ended threads stay in the table so that wait_for_thread can collect
// their result; the oldest ones are dropped when too many pile up.
#include "platform/thread.h"

#include "platform/status.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <pthread.h>

namespace {

enum thread_state { kSuspended, kRunning, kEnded, kForeign };

// Everything but `id` is guarded by the table's lock.
struct thread_record {
	thread_id id;
	char* name;
	thread_func func;
	void* data;
	int32_t priority;
	thread_state state;
	status_t result;
	thread_record* next;
};

// Ended threads whose result nobody collected; beyond this many the oldest go.
constexpr int32_t kMaxEndedThreads = 256;

// The table.  It is never destroyed: detached threads may still be ending
// while the process runs its exit handlers.
struct thread_table {
	std::mutex lock;
	std::condition_variable changed;  // a state changed (under `lock`)
	thread_record* first = nullptr;   // newest first
	int32_t endedCount = 0;
};

thread_table& table()
{
	alignas(thread_table) static unsigned char storage[sizeof(thread_table)];
	static thread_table* instance = new(storage) thread_table;
	return *instance;
}

std::atomic<thread_id> sNextThreadID{1};

thread_local thread_id tCurrentID = 0;

thread_record* find_record_locked(thread_id id)
{
	for (thread_record* record = table().first; record != nullptr; record = record->next) {
		if (record->id == id)
			return record;
	}
	return nullptr;
}

void unlink_record_locked(thread_record* record)
{
	for (thread_record** link = &table().first; *link != nullptr; link = &(*link)->next) {
		if (*link == record) {
			*link = record->next;
			if (record->state == kEnded)
				table().endedCount--;
			return;
		}
	}
}

void free_record(thread_record* record)
{
	free(record->name);
	delete record;
}

// Drops the oldest ended records (the list is newest first).
void trim_ended_locked()
{
	while (table().endedCount > kMaxEndedThreads) {
		thread_record* oldest = nullptr;
		for (thread_record* record = table().first; record != nullptr; record = record->next) {
			if (record->state == kEnded)
				oldest = record;
		}
		unlink_record_locked(oldest);
		free_record(oldest);
	}
}

thread_record* new_record(const char* name, thread_func func, int32_t priority, void* data,
	thread_state state)
{
	thread_record* record = new(std::nothrow) thread_record;
	if (record == nullptr)
		return nullptr;
	record->name = strdup(name);
	if (record->name == nullptr) {
		delete record;
		return nullptr;
	}
	record->id = sNextThreadID.fetch_add(1, std::memory_order_relaxed);
	record->func = func;
	record->data = data;
	record->priority = priority;
	record->state = state;
	record->result = B_OK;
	record->next = nullptr;
	return record;
}

// Removes the record of a thread not spawned here when that thread ends.
struct foreign_registration {
	thread_id id = 0;
	~foreign_registration()
	{
		if (id <= 0)
			return;
		std::lock_guard<std::mutex> holder(table().lock);
		thread_record* record = find_record_locked(id);
		if (record != nullptr) {
			unlink_record_locked(record);
			free_record(record);
		}
	}
};

thread_local foreign_registration tForeign;

thread_id register_foreign_thread()
{
	thread_record* record = new_record("main", nullptr, B_NORMAL_PRIORITY, nullptr, kForeign);
	if (record == nullptr) {
		// Still give the thread an identity; it just cannot be named or found.
		return sNextThreadID.fetch_add(1, std::memory_order_relaxed);
	}
	std::lock_guard<std::mutex> holder(table().lock);
	record->next = table().first;
	table().first = record;
	tForeign.id = record->id;
	return record->id;
}

void* thread_entry(void* argument)
{
	thread_record* record = static_cast<thread_record*>(argument);
	thread_func func;
	void* data;
	{
		std::unique_lock<std::mutex> holder(table().lock);
		table().changed.wait(holder, [record] { return record->state != kSuspended; });
		tCurrentID = record->id;
		func = record->func;
		data = record->data;
		// Linux keeps at most 15 characters of a thread's name.
		char shortName[16];
		strncpy(shortName, record->name, sizeof(shortName) - 1);
		shortName[sizeof(shortName) - 1] = '\0';
		pthread_setname_np(pthread_self(), shortName);
	}

	status_t result = func(data);

	std::lock_guard<std::mutex> holder(table().lock);
	record->result = result;
	record->state = kEnded;
	table().endedCount++;
	trim_ended_locked();
	table().changed.notify_all();
	return nullptr;
}

thread_id spawn(thread_func func, const char* name, int32_t priority, void* data)
{
	if (func == nullptr)
		return B_BAD_VALUE;
	thread_record* record = new_record(name != nullptr ? name : "unnamed thread", func,
		priority, data, kSuspended);
	if (record == nullptr)
		return B_NO_MEMORY;

	pthread_attr_t attributes;
	if (pthread_attr_init(&attributes) != 0) {
		free_record(record);
		return B_NO_MORE_THREADS;
	}
	pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);

	// Entered before the thread exists, so that it finds itself at once.
	std::lock_guard<std::mutex> holder(table().lock);
	record->next = table().first;
	table().first = record;
	pthread_t thread;
	int error = pthread_create(&thread, &attributes, thread_entry, record);
	pthread_attr_destroy(&attributes);
	if (error != 0) {
		unlink_record_locked(record);
		free_record(record);
		return error == ENOMEM ? B_NO_MEMORY : B_NO_MORE_THREADS;
	}
	return record->id;
}

}  // namespace

thread_id spawn_thread(thread_func func, const char* name, int32_t priority, void* data)
{
	return spawn(func, name, priority, data);
}

thread_id spawn_kernel_thread(thread_func func, const char* name, int32_t priority, void* data)
{
	return spawn(func, name, priority, data);
}

status_t resume_thread(thread_id thread)
{
	std::lock_guard<std::mutex> holder(table().lock);
	thread_record* record = find_record_locked(thread);
	if (record == nullptr || record->state == kEnded)
		return B_BAD_THREAD_ID;
	// Resuming a thread that already runs changes nothing.
	if (record->state == kSuspended) {
		record->state = kRunning;
		table().changed.notify_all();
	}
	return B_OK;
}

status_t wait_for_thread(thread_id thread, status_t* returnValue)
{
	// Taken before the table lock: a first call registers the caller.
	if (thread == find_thread(nullptr))
		return B_BAD_THREAD_ID;
	std::unique_lock<std::mutex> holder(table().lock);
	while (true) {
		// Looked up afresh after every wake-up: another waiter may have
		// collected the result and freed the record meanwhile.
		thread_record* record = find_record_locked(thread);
		if (record == nullptr || record->state == kForeign)
			return B_BAD_THREAD_ID;
		if (record->state == kEnded) {
			if (returnValue != nullptr)
				*returnValue = record->result;
			unlink_record_locked(record);
			free_record(record);
			return B_OK;
		}
		// Waiting for a thread means letting it run first.
		if (record->state == kSuspended) {
			record->state = kRunning;
			table().changed.notify_all();
		}
		table().changed.wait(holder);
	}
}

thread_id find_thread(const char* name)
{
	if (name == nullptr) {
		if (tCurrentID == 0)
			tCurrentID = register_foreign_thread();
		return tCurrentID;
	}
	std::lock_guard<std::mutex> holder(table().lock);
	for (thread_record* record = table().first; record != nullptr; record = record->next) {
		if (record->state != kEnded && strcmp(record->name, name) == 0)
			return record->id;
	}
	return B_NAME_NOT_FOUND;
}

status_t get_thread_name(thread_id thread, char* name, size_t size)
{
	if (name == nullptr || size == 0)
		return B_BAD_VALUE;
	std::lock_guard<std::mutex> holder(table().lock);
	thread_record* record = find_record_locked(thread);
	if (record == nullptr)
		return B_BAD_THREAD_ID;
	strncpy(name, record->name, size - 1);
	name[size - 1] = '\0';
	return B_OK;
}

status_t snooze(bigtime_t microseconds)
{
	if (microseconds <= 0)
		return B_OK;
	timespec deadline;
	clock_gettime(CLOCK_MONOTONIC, &deadline);
	bigtime_t nanoseconds = deadline.tv_nsec + (microseconds % 1000000) * 1000;
	deadline.tv_sec += microseconds / 1000000 + nanoseconds / 1000000000;
	deadline.tv_nsec = nanoseconds % 1000000000;
	// An absolute deadline lets a signal interrupt the sleep without
	// shortening it.
	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
	}
	return B_OK;
}

bigtime_t system_time()
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<bigtime_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}
