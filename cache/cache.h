// The device block cache.
//
// Keeps fixed-size device blocks in memory for the file-system core.  Every
// cached block is either unlocked (on the LRU list, reusable, written back by
// the flushing calls) or locked by one or more holders (never evicted, its own
// data never written back).  get_block, get_empty_block and
// cached_write_locked add a lock; release_block and set_blocks_info drop one.
//
// Devices are host descriptors 0..255.  A device must be set up with
// init_cache_for_device before any block of it is touched; every call that
// takes a device refuses one out of that range or not set up with B_BAD_VALUE
// (null for the calls that answer a pointer), and refuses blocks at or past
// the device's limit the same way, before anything is touched.
//
// Locking: one cache lock guards all bookkeeping; it is never held across
// device I/O or a write-back callback.  An entry being filled or written is
// marked busy and other threads wait for it.  Any thread may call in.
//
// Write-back callback contract (set_blocks_info): func(bnum, 1, arg) is called
//   - exactly once per block handed over, and only after the snapshot taken by
//     set_blocks_info has been written to the block's home location without
//     error;
//   - on the thread that did the write, inside the cache call that caused it:
//     a flushing call, device removal or shutdown, a cache miss that recycled
//     the block (get_block, get_empty_block, cached_read, cached_write,
//     cached_write_locked), a large cached_write over the block, or
//     set_blocks_info handing the block over again;
//   - with the cache lock NOT held and with no cache entry held busy by that
//     thread, so the callback may call into the cache (even flush the same
//     device) without deadlock.
// Since nearly every cache call may run callbacks, a caller must not hold a
// lock that its callback takes (the journal's entry-list lock) while it calls
// into the cache.
// When the write fails, the callback is not called: the block stays dirty with
// its snapshot, the failure is returned to the caller that flushed, and a
// later successful flush calls the callback.
#pragma once

#include "platform/status.h"
#include "platform/types.h"

#include <cstddef>

// Called when a block handed over by set_blocks_info has reached its home
// location; see the contract above.
typedef void (*cache_write_callback)(off_t bnum, size_t num_blocks, void* arg);

// Sets up the cache for at most `max_blocks` cached blocks.  `flags` is kept,
// not interpreted.  B_OK or B_NO_MEMORY.  Held blocks cannot be evicted: when
// so many are held that a miss could not be served within the limit, the
// cache grows past it rather than fail or stall, and keeps recycling
// entries afterwards.
KEL_MUST_CHECK status_t init_block_cache(int max_blocks, int flags);

// Writes every dirty block and snapshot of every device, then frees the cache.
// No other cache call may run at the same time or follow a B_OK.
// Refuses, keeping the whole cache up, when a block is still held (B_BUSY,
// after writing what could be written and printing each held block) or a
// write fails (the error; the failed blocks stay dirty; dropping them takes
// remove_cached_device_blocks(dev, 0)).  Busy entries are waited for.
KEL_MUST_CHECK status_t shutdown_block_cache(void);

// Sets up `dev` (0..255) with `max_blocks` blocks (> 0).  0, or -1 when the
// device is out of range, the limit is not positive or the device is already
// set up (until remove_cached_device_blocks cleared it).
int init_cache_for_device(int dev, off_t max_blocks);

// Forgets every cached block of `dev` and clears its set-up.  With
// `allow_writes` 1 dirty blocks and snapshots are written first (callbacks
// called); with 0 they are dropped unwritten.  Waits for busy entries.
// Refuses while a block of the device is held (B_BUSY; nothing freed, device
// still set up) and when a write fails (the error; nothing freed).
// B_BAD_VALUE for a device out of range; B_OK for one that is not set up.
KEL_MUST_CHECK status_t remove_cached_device_blocks(int dev, int allow_writes);

// Writes the dirty blocks among `nblocks` blocks from `bnum` and forgets
// them, so that the next access reads the device.  B_OK, the first write
// error, or B_BUSY when a block stayed because it is held or still has
// something to write.
KEL_MUST_CHECK status_t forget_blocks(int dev, off_t bnum, int nblocks);

// Writes every dirty unlocked block and every snapshot of `dev`.
// `warn_locked` is not used.  B_OK or the first write error (the blocks that
// failed stay dirty).
KEL_MUST_CHECK status_t flush_device(int dev, int warn_locked);

// Writes the dirty or snapshotted cached blocks among `nblocks` blocks from
// `bnum`.  B_OK or the first write error.
KEL_MUST_CHECK status_t flush_blocks(int dev, off_t bnum, int nblocks);

// Writes one batch of at most 64 blocks of `dev`, those that have had
// something to write for the longest time first; with
// `prefer_log_blocks` only unlocked blocks waiting for a callback, and in any
// case snapshots of locked blocks.  B_OK or the write error.
KEL_MUST_CHECK status_t force_cache_flush(int dev, int prefer_log_blocks);

// Idle-time flusher for a periodic daemon (nothing in the system starts one):
// when the cache has not been used for a second, writes one batch of at most 64
// blocks over all devices.  Both arguments are unused.
void cache_flusher(void* arg, int phase);

// Answers the cached data of one block, locked for the caller, who must
// release_block it; null on failure.  A miss reads ahead (up to 32 KiB, not
// past a cached block or the device end) when it starts within that much
// after where one of the latest read misses ended, that is when the access
// looks sequential; a scattered miss reads only what was asked for.
void* get_block(int dev, off_t bnum, int bsize);

// As get_block, but the block is not read: it is zero-filled and dirty.
void* get_empty_block(int dev, off_t bnum, int bsize);

// Drops one lock taken by get_block, get_empty_block or cached_write_locked.
// B_OK, or B_BAD_VALUE for a device not set up.
KEL_MUST_CHECK status_t release_block(int dev, off_t bnum);

// Copies `num_blocks` blocks into `data` (a miss reads ahead as get_block's
// does when the requested blocks are under 32 KiB).  Transfers
// of 64 KiB or more go to the device directly and are then patched with the
// cached copies, which may be newer.  B_OK or an error.
KEL_MUST_CHECK status_t cached_read(int dev, off_t bnum, void* data, off_t num_blocks, int bsize);

// Copies `num_blocks` blocks from `data` into the cache and marks them dirty;
// 64 KiB or more go to the device directly (cached copies are updated).
KEL_MUST_CHECK status_t cached_write(int dev, off_t bnum, const void* data, off_t num_blocks, int bsize);

// As cached_write (never bypassing the cache), and adds one lock per block.
KEL_MUST_CHECK status_t cached_write_locked(int dev, off_t bnum, const void* data, off_t num_blocks, int bsize);

// Marks cached blocks dirty (after a holder changed them in place).  B_OK, or
// B_ENTRY_NOT_FOUND for the first block not cached (the earlier ones are
// marked).
KEL_MUST_CHECK status_t mark_blocks_dirty(int dev, off_t bnum, int nblocks);

// Copies into `data` what block `bnum` holds on its way home: the snapshot
// set_blocks_info took when it has not been written yet, else the block's
// contents on the device (read directly, not through the cache, so that
// changes made to the cached copy do not show).  The journal takes a
// transaction's pre-image from it.  B_OK or a read error.
KEL_MUST_CHECK status_t read_home_contents(int dev, off_t bnum, void* data, int bsize);

// The journal's hand-over: each listed block (cached, locked, dirty) is
// snapshotted, marked clean, loses one lock and remembers func/arg.  The
// snapshot is what the next flush writes home; then func is called (see the
// contract above).  A block still carrying an older snapshot has it written
// first; if that write fails the older snapshot is kept, nothing is handed
// over and the error is returned.  B_OK.
KEL_MUST_CHECK status_t set_blocks_info(int dev, off_t* blocks, int nblocks, cache_write_callback func,
	void* arg);

// Debugging dumps for a debugger's command line (not used by the system).
void dump_cache_list(void);
void dump_lists(void);
void check_lists(void);
void check_bcache(const char* label);
void print_hash_stats(void);
int do_dump(int argc, char** argv);
int do_find_block(int argc, char** argv);
int do_find_data(int argc, char** argv);
