// A pool of scratch buffers of one size (a volume's blocks), handed out and
// taken back by any thread.
//
// Buffers come in sets of kNumBuffers from RequestBuffers and go back the
// same way with ReleaseBuffers.  GetBuffer blocks until a buffer is free.
// The pool owns every buffer that is on its free list; a buffer handed out by
// GetBuffer belongs to the caller until PutBuffer.  A free buffer's first word
// links it to the next one, so buffers hold at least a pointer.
//
// Locking: `fLock` guards `fFirstFree`; `fFreeBuffers` counts the buffers on
// the list and is waited on without `fLock` held.
#pragma once

#include "platform/sem.h"
#include "platform/status.h"
#include "platform/types.h"

class BufferPool {
public:
	// Buffers added by each RequestBuffers and taken away by each
	// ReleaseBuffers.
	static constexpr int32_t kNumBuffers = 8;

	BufferPool();
	// Frees the listed buffers; those still handed out must not be put back.
	~BufferPool();

	BufferPool(const BufferPool&) = delete;
	BufferPool& operator=(const BufferPool&) = delete;

	// B_ERROR when a semaphore could not be made.
	KEL_MUST_CHECK status_t InitCheck() const;

	// Adds kNumBuffers buffers of `size` bytes.  B_BAD_VALUE when a buffer of
	// that size cannot hold the free list's link; B_NO_MEMORY, or the lock's
	// error, leave the pool unchanged.
	KEL_MUST_CHECK status_t RequestBuffers(int32_t size);
	// Waits until kNumBuffers buffers are free, then frees that many.
	KEL_MUST_CHECK status_t ReleaseBuffers();

	// Waits for a free buffer and hands it out.
	KEL_MUST_CHECK status_t GetBuffer(void** _buffer);
	// Takes back a buffer of GetBuffer; B_BAD_VALUE for null.
	KEL_MUST_CHECK status_t PutBuffer(void* buffer);

private:
	sem_id fLock;         // "buffer lock", count 1
	sem_id fFreeBuffers;  // "free buffers", one unit per listed buffer
	void** fFirstFree;    // guarded by fLock
};
