#include "core/BufferPool.h"

#include "core/Report.h"
#include "core/port.h"

#include <cstdlib>

namespace {

// Frees up to `limit` buffers from the front of a chain; answers the rest.
void** free_buffers(void** buffer, int32_t limit)
{
	for (int32_t i = 0; i < limit && buffer != nullptr; i++) {
		void** next = static_cast<void**>(buffer[0]);
		free(buffer);
		buffer = next;
	}
	return buffer;
}

}  // namespace

BufferPool::BufferPool()
	:
	fLock(create_sem(1, "buffer lock")),
	fFreeBuffers(create_sem(0, "free buffers")),
	fFirstFree(nullptr)
{
	// The volume's pool must outlive the team that mounted it, like its
	// other semaphores.
	if (fLock >= 0)
		ignore_status(kel_own_semaphore(fLock));
	// Only moves the semaphore to the kernel team; a failure leaves it with the caller's team,
	// where it still works.
	if (fFreeBuffers >= 0)
		ignore_status(kel_own_semaphore(fFreeBuffers));
}

BufferPool::~BufferPool()
{
	if (fFreeBuffers >= 0)
		delete_sem(fFreeBuffers);
	if (fLock < 0)
		return;

	// Waits for a thread that is still changing the list.
	acquire_sem(fLock);
	fFirstFree = free_buffers(fFirstFree, INT32_MAX);
	delete_sem(fLock);
}

status_t BufferPool::InitCheck() const
{
	if (fLock < 0 || fFreeBuffers < 0)
		return B_ERROR;
	return B_OK;
}

status_t BufferPool::RequestBuffers(int32_t size)
{
	if (size < static_cast<int32_t>(sizeof(void*)))
		return B_BAD_VALUE;

	// Build the chain first; the lock is held only to splice it in.
	void** first = nullptr;
	void** last = nullptr;
	for (int32_t i = 0; i < kNumBuffers; i++) {
		void** buffer = static_cast<void**>(malloc(size));
		if (buffer == nullptr) {
			// The limit is only an upper bound here: the first buffer made has a null link, so the
			// walk ends after those built so far.
			free_buffers(first, kNumBuffers);
			return report_error("RequestBuffers", 74, B_NO_MEMORY);
		}
		buffer[0] = first;
		first = buffer;
		if (last == nullptr)
			last = buffer;
	}

	status_t status = acquire_sem(fLock);
	if (status != B_OK) {
		free_buffers(first, kNumBuffers);
		return report_error("RequestBuffers", 93, status);
	}
	// Replaces the chain's null end; without it the buffers already listed would be lost.
	last[0] = fFirstFree;
	fFirstFree = first;
	release_sem(fLock);

	release_sem_etc(fFreeBuffers, kNumBuffers, B_DO_NOT_RESCHEDULE);
	return B_OK;
}

status_t BufferPool::ReleaseBuffers()
{
	// The units come first: holding them means that many listed buffers are promised to nobody
	// else.
	status_t status = acquire_sem_etc(fFreeBuffers, kNumBuffers, 0, 0);
	if (status != B_OK)
		return status;

	status = acquire_sem(fLock);
	if (status != B_OK) {
		// The buffers stay listed, so they must stay counted.
		release_sem_etc(fFreeBuffers, kNumBuffers, 0);
		return status;
	}

	fFirstFree = free_buffers(fFirstFree, kNumBuffers);
	release_sem(fLock);
	return B_OK;
}

status_t BufferPool::GetBuffer(void** _buffer)
{
	status_t status = acquire_sem(fFreeBuffers);
	if (status != B_OK)
		return status;

	status = acquire_sem(fLock);
	if (status != B_OK) {
		release_sem(fFreeBuffers);
		return status;
	}
	// Not null, because the unit claimed above stands for a listed buffer.
	void** buffer = fFirstFree;
	fFirstFree = static_cast<void**>(buffer[0]);
	release_sem(fLock);

	*_buffer = buffer;
	return B_OK;
}

status_t BufferPool::PutBuffer(void* _buffer)
{
	if (_buffer == nullptr)
		return B_BAD_VALUE;

	status_t status = acquire_sem(fLock);
	if (status != B_OK)
		return status;
	void** buffer = static_cast<void**>(_buffer);
	buffer[0] = fFirstFree;
	fFirstFree = buffer;
	release_sem(fLock);

	// Counted only once it is listed, so a woken waiter finds it.
	release_sem(fFreeBuffers);
	return B_OK;
}
