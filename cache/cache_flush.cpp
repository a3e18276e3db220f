// Write-back policies of the block cache: flushing a range, a device, one
// bounded batch, the idle flusher, dropping a device and shutting down.
//
// Every policy gathers entries under the cache lock and marks them busy;
// write_back_locked drops the lock for the writes and the callbacks.
#include "cache/cache_internal.h"

#include "platform/status.h"
#include "platform/thread.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace kel_cache_internal;

namespace {

constexpr int kAnyDevice = -1;

enum collect_mode {
	COLLECT_FLUSHABLE,   // dirty or snapshotted
	COLLECT_CALLBACKS,   // only blocks whose write a journal waits for
	COLLECT_CLONES,      // only snapshots (the locked list)
};

bool matches_device(const cache_ent* ce, int dev)
{
	return dev == kAnyDevice ? ce->dev >= 0 : ce->dev == dev;
}

// Marks busy and appends flushable entries of `list`, those that have waited
// longest first, skipping those that already failed in this call (`stamp`),
// until the batch is full.  Only the pending list is walked: clean entries,
// however many, cost nothing.
int collect(cache_ent_list* list, int dev, collect_mode mode, uint32_t stamp, cache_ent** batch,
	int count)
{
	const bool wantLocked = list == &bc.locked;
	for (cache_ent* ce = bc.pending.lru; ce != nullptr && count < kMaxBatch;
			ce = ce->pending_next) {
		if ((ce->lock > 0) != wantLocked)
			continue;
		if (!matches_device(ce, dev) || !is_flushable(ce))
			continue;
		if (stamp != 0 && ce->skip_stamp == stamp)
			continue;
		if (mode == COLLECT_CALLBACKS && ce->func == nullptr)
			continue;
		if (mode == COLLECT_CLONES && ce->clone == nullptr)
			continue;
		ce->flags |= ENT_BUSY;
		batch[count++] = ce;
	}
	return count;
}

// Writes everything flushable of the device (or of every device) on both
// lists, one batch at a time; the first error is returned, the failed entries
// are not tried again in this call.
status_t flush_all_locked(int dev)
{
	uint32_t stamp = new_flush_stamp();
	status_t result = B_OK;
	cache_ent* batch[kMaxBatch];
	for (;;) {
		int count = collect(&bc.normal, dev, COLLECT_FLUSHABLE, stamp, batch, 0);
		if (count == 0)
			break;
		status_t status = write_back_locked(batch, count, stamp);
		if (result == B_OK)
			result = status;
	}
	for (;;) {
		// A held block's own data is never written, only its snapshot.
		int count = collect(&bc.locked, dev, COLLECT_CLONES, stamp, batch, 0);
		if (count == 0)
			break;
		status_t status = write_back_locked(batch, count, stamp);
		if (result == B_OK)
			result = status;
	}
	return result;
}

// Waits (dropping the lock) when an entry of the device, or of any device, is
// busy anywhere, including entries off the lists in the middle of a miss.
// Answers whether it waited; the caller then looks again.
bool wait_for_busy_locked(int dev, bool* reported, const char* who)
{
	for (int i = 0; i < bc.ht.max; i++) {
		for (hash_ent* he = bc.ht.table[i]; he != nullptr; he = he->next) {
			cache_ent* ce = he->data;
			if ((dev != kAnyDevice && he->dev != dev) || (ce->flags & ENT_BUSY) == 0)
				continue;
			if (!*reported) {
				if (who == nullptr) {
					printf("* shutdown block cache: bnum %ld is busy? ce 0x%lx\n",
						static_cast<long>(he->bnum),
						static_cast<unsigned long>(reinterpret_cast<uintptr_t>(ce)));
				} else {
					printf("*** remove_cached_dev: block %lld has lock = %d, flags 0x%x! ce @ 0x%lx\n",
						static_cast<long long>(he->bnum), ce->lock, ce->flags,
						static_cast<unsigned long>(reinterpret_cast<uintptr_t>(ce)));
				}
				*reported = true;
			}
			UNLOCK(bc.lock);
			snooze(5000);
			LOCK(bc.lock);
			return true;
		}
	}
	return false;
}

// Prints every held block of the device (or of all); answers whether any is.
bool report_held_locked(int dev, bool shutdown)
{
	bool held = false;
	for (cache_ent* ce = bc.locked.lru; ce != nullptr; ce = ce->next) {
		if (!matches_device(ce, dev))
			continue;
		held = true;
		if (!shutdown) {
			printf("*** remove_cached_dev: block %lld has lock = %d, flags 0x%x! ce @ 0x%lx\n",
				static_cast<long long>(ce->block_num), ce->lock, ce->flags,
				static_cast<unsigned long>(reinterpret_cast<uintptr_t>(ce)));
		} else if (ce->func != nullptr) {
			printf("*** shutdown_block_cache: block %ld, lock == %d (arg 0x%lx)!\n",
				static_cast<long>(ce->block_num), ce->lock,
				static_cast<unsigned long>(reinterpret_cast<uintptr_t>(ce->arg)));
		} else {
			printf("*** shutdown_block_cache: block %ld, lock == %d!\n",
				static_cast<long>(ce->block_num), ce->lock);
		}
	}
	return held;
}

// Frees every entry of the device (or all) on `list`; none may be busy or held.
void free_entries_locked(cache_ent_list* list, int dev, bool shutdown)
{
	cache_ent* ce = list->lru;
	while (ce != nullptr) {
		cache_ent* next = ce->next;
		if (shutdown || ce->dev == dev) {
			delete_from_list(list, ce);
			if (ce->dev >= 0) {
				cache_ent* tce = hash_delete(&bc.ht, ce->dev, ce->block_num);
				if (tce != ce && !shutdown) {
					panic("*** remove_cached_device: bad hash table entry %ld 0x%lx != 0x%lx\n",
						static_cast<long>(ce->block_num),
						static_cast<unsigned long>(reinterpret_cast<uintptr_t>(tce)),
						static_cast<unsigned long>(reinterpret_cast<uintptr_t>(ce)));
				} else if (tce != ce) {
					printf("*** free_device_cache: bad hash table entry %ld 0x%lx != 0x%lx\n",
						static_cast<long>(ce->block_num),
						static_cast<unsigned long>(reinterpret_cast<uintptr_t>(tce)),
						static_cast<unsigned long>(reinterpret_cast<uintptr_t>(ce)));
				}
			}
			free(ce->clone);
			ce->clone = nullptr;
			ce->flags &= ~ENT_DIRTY;
			update_pending(ce);
			free(ce->data);
			if (shutdown)
				memset(ce, 0xFD, sizeof(cache_ent));
			free(ce);
			bc.cur_blocks--;
		}
		ce = next;
	}
}

// Brings the device (or every device) to a state where its entries can be
// freed: no entry busy, nothing left to write (when writes are allowed), no
// entry held.  B_OK with the lock held and that state reached; otherwise the
// error (write failure or B_BUSY for held blocks), lock still held.
status_t quiesce_locked(int dev, bool allowWrites, bool shutdown)
{
	uint32_t stamp = new_flush_stamp();
	bool reportedBusy = false;
	cache_ent* batch[kMaxBatch];
	const char* who = shutdown ? nullptr : "remove";
	for (;;) {
		if (wait_for_busy_locked(dev, &reportedBusy, who))
			continue;
		if (allowWrites) {
			int count = collect(&bc.normal, dev, COLLECT_FLUSHABLE, stamp, batch, 0);
			count = collect(&bc.locked, dev, COLLECT_CLONES, stamp, batch, count);
			if (count > 0) {
				status_t status = write_back_locked(batch, count, stamp);
				if (status != B_OK)
					return status;
				continue;
			}
		}
		if (report_held_locked(dev, shutdown))
			return B_BUSY;
		return B_OK;
	}
}

}  // namespace

status_t flush_blocks(int dev, off_t bnum, int nblocks)
{
	if (nblocks == 0)
		return B_OK;
	if (!device_is_set_up(dev) || nblocks < 0 || bnum < 0
		|| nblocks > max_device_blocks[dev].load(std::memory_order_relaxed) - bnum)
		return B_BAD_VALUE;

	LOCK(bc.lock);
	status_t result = B_OK;
	cache_ent* batch[kMaxBatch];
	int count = 0;
	for (off_t i = 0; i < nblocks; i++) {
		cache_ent* ce = block_lookup(dev, bnum + i);
		if (ce == nullptr)
			continue;
		if (ce->dev != dev || ce->block_num != bnum + i) {
			UNLOCK(bc.lock);
			panic("error2: looked up dev %d block %ld but found %d %ld\n", dev,
				static_cast<long>(bnum + i), ce->dev, static_cast<long>(ce->block_num));
		}
		if (!is_flushable(ce))
			continue;
		ce->flags |= ENT_BUSY;
		batch[count++] = ce;
		if (count == kMaxBatch) {
			status_t status = write_back_locked(batch, count, 0);
			if (result == B_OK)
				result = status;
			count = 0;
		}
	}
	if (count > 0) {
		status_t status = write_back_locked(batch, count, 0);
		if (result == B_OK)
			result = status;
	}
	UNLOCK(bc.lock);
	return result;
}

status_t forget_blocks(int dev, off_t bnum, int nblocks)
{
	status_t status = flush_blocks(dev, bnum, nblocks);
	if (status != B_OK)
		return status;

	LOCK(bc.lock);
	status_t result = B_OK;
	for (off_t i = 0; i < nblocks; i++) {
		cache_ent* ce = block_lookup(dev, bnum + i);
		if (ce == nullptr)
			continue;
		if (ce->lock > 0 || (ce->flags & ENT_DIRTY) != 0 || ce->clone != nullptr
				|| ce->pending) {
			result = B_BUSY;
			continue;
		}
		delete_from_list(&bc.normal, ce);
		hash_delete(&bc.ht, ce->dev, ce->block_num);
		free_cache_ent(ce);
		bc.cur_blocks--;
	}
	UNLOCK(bc.lock);
	return result;
}

status_t flush_device(int dev, int /*warn_locked*/)
{
	if (!device_is_set_up(dev))
		return B_BAD_VALUE;

	LOCK(bc.lock);
	status_t status = flush_all_locked(dev);
	UNLOCK(bc.lock);
	return status;
}

status_t force_cache_flush(int dev, int prefer_log_blocks)
{
	if (!device_is_set_up(dev))
		return B_BAD_VALUE;

	LOCK(bc.lock);
	cache_ent* batch[kMaxBatch];
	int count = collect(&bc.normal, dev,
		prefer_log_blocks ? COLLECT_CALLBACKS : COLLECT_FLUSHABLE, 0, batch, 0);
	count = collect(&bc.locked, dev, COLLECT_CLONES, 0, batch, count);
	status_t status = B_OK;
	if (count > 0)
		status = write_back_locked(batch, count, 0);
	UNLOCK(bc.lock);
	return status;
}

void cache_flusher(void* /*arg*/, int /*phase*/)
{
	if (!bc_initialized || system_time() - cache_last_access() < 1000000)
		return;

	LOCK(bc.lock);
	cache_ent* batch[kMaxBatch];
	int count = collect(&bc.normal, kAnyDevice, COLLECT_FLUSHABLE, 0, batch, 0);
	count = collect(&bc.locked, kAnyDevice, COLLECT_CLONES, 0, batch, count);
	if (count > 0 && write_back_locked(batch, count, 0) != B_OK) {
		printf("flush ents failed (ents @ 0x%lx, num_ents %d!\n",
			static_cast<unsigned long>(reinterpret_cast<uintptr_t>(batch)), count);
	}
	UNLOCK(bc.lock);
}

status_t remove_cached_device_blocks(int dev, int allow_writes)
{
	if (!bc_initialized || dev < 0 || dev >= kMaxDevices)
		return B_BAD_VALUE;
	if (!device_is_set_up(dev))
		return B_OK;

	LOCK(bc.lock);
	status_t status = quiesce_locked(dev, allow_writes == 1, false);
	if (status == B_OK) {
		free_entries_locked(&bc.normal, dev, false);
		free_entries_locked(&bc.locked, dev, false);
		forget_read_streams(dev);
		max_device_blocks[dev].store(0, std::memory_order_relaxed);
	}
	UNLOCK(bc.lock);
	return status;
}

status_t shutdown_block_cache(void)
{
	if (!bc_initialized)
		return B_OK;

	LOCK(bc.lock);
	status_t status = quiesce_locked(kAnyDevice, true, true);
	if (status != B_OK) {
		UNLOCK(bc.lock);
		return status;
	}
	free_entries_locked(&bc.normal, kAnyDevice, true);
	free_entries_locked(&bc.locked, kAnyDevice, true);
	teardown_cache_locked();
	return B_OK;
}
