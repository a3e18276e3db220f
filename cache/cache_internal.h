// Internal records and routines of the block cache, shared by its source
// files (and by its unit tests, which look at the counters).  Nothing outside
// cache/ and its tests includes this.
#pragma once

#include "cache/cache.h"
#include "kernel/lock.h"

#include <sys/uio.h>

#include <atomic>

namespace kel_cache_internal {

enum : int32_t {
	ENT_DIRTY = 0x02,  // data differs from the disk
	ENT_BUSY = 0x04,   // being filled, written back or recycled
};

enum : int {
	CBIO_READ = 0x01,
	CBIO_WRITE = 0x02,
	CBIO_ZERO = 0x04,    // fill with zeros and mark dirty
	CBIO_LOCKED = 0x08,  // add one lock
	CBIO_AHEAD = 0x10,   // read-ahead allowed
};

constexpr int kMaxDevices = 256;
constexpr int kMaxBatch = 64;          // entries per write-back batch, blocks per I/O
constexpr int kNumIovecArrays = 64;
constexpr int kIovecsPerArray = 64;
constexpr size_t kIovecArraySize = kIovecsPerArray * sizeof(struct iovec);
constexpr off_t kReadAheadSize = 32768;
constexpr off_t kLargeTransfer = 65536;  // at or above: bypass the cache

// One cached block.  Every field is guarded by the cache lock.  While
// ENT_BUSY is set, only the thread that set it changes the entry or the
// contents of its buffers; everybody else waits.
struct cache_ent {
	int32_t dev;        // -1 while the entry holds no block
	off_t block_num;    // -1 while free
	int32_t bsize;
	int32_t flags;
	void* data;         // owned, bsize bytes
	void* clone;        // owned snapshot of set_blocks_info, or null
	int32_t lock;       // holders; > 0 means on the locked list
	cache_write_callback func;
	off_t logged_bnum;
	void* arg;
	uint32_t skip_stamp;  // a flushing call that failed on this entry
	cache_ent* next;    // towards the mru end
	cache_ent* prev;
	// On the pending list while dirty or snapshotted (see block_cache).
	bool pending;
	cache_ent* pending_next;  // towards the newest
	cache_ent* pending_prev;
};

struct cache_ent_list {
	cache_ent* lru;
	cache_ent* mru;
};

struct hash_ent {
	int dev;
	off_t bnum;
	int64_t hash_val;
	cache_ent* data;
	hash_ent* next;
};

struct hash_table {
	hash_ent** table;
	int max;
	int mask;
	int num_elements;
};

struct block_cache {
	::lock lock;  // the cache lock, "bollockcache"
	int flags;
	int cur_blocks;
	int max_blocks;
	hash_table ht;
	cache_ent_list normal;
	cache_ent_list locked;
	// Every entry with something to write (dirty data or a snapshot), held
	// or not, in the order it came to have it: lru is the one waiting
	// longest.  The flushing calls walk this instead of the whole cache.
	cache_ent_list pending;
};

extern block_cache bc;
extern bool bc_initialized;
// Read without the cache lock on every access check, so kept atomic; written
// under the lock.
extern std::atomic<off_t> max_device_blocks[kMaxDevices];
extern int chatty_io;

// system_time() of the latest access that passed the argument checks.
bigtime_t cache_last_access();

// Callbacks collected while entries are busy or the lock is held, run later
// with neither (see the contract in cache.h).
struct callback_list {
	struct {
		cache_write_callback func;
		off_t bnum;
		void* arg;
	} items[kMaxBatch];
	int count;
};

void run_callbacks(callback_list* callbacks);

// Hash routines (cache lock held).
status_t hash_insert(hash_table* ht, int dev, off_t bnum, cache_ent* data);
cache_ent* hash_lookup(hash_table* ht, int dev, off_t bnum);
cache_ent* hash_delete(hash_table* ht, int dev, off_t bnum);

// Lists (cache lock held).
void add_to_head(cache_ent_list* cel, cache_ent* ce);
void add_to_tail(cache_ent_list* cel, cache_ent* ce);
void delete_from_list(cache_ent_list* cel, cache_ent* ce);

// Puts the entry on the pending list, or takes it off, to match its dirty
// mark and snapshot (cache lock held).  Called after every change of either,
// and with both cleared before an entry is freed.
void update_pending(cache_ent* ce);

// Forgets where the read misses of `dev` ended (cache lock held), so that a
// device set up again in the same slot starts without read-ahead history.
void forget_read_streams(int dev);

// Waits (dropping the lock) while the block is busy; null when not cached.
cache_ent* block_lookup(int dev, off_t bnum);

int cache_ent_cmp(const void* a, const void* b);

// Dirty or snapshotted, and not busy: something a flush would write.
bool is_flushable(const cache_ent* ce);

// Sorts the busy entries, writes them with the cache lock dropped, clears
// their busy marks, runs the callbacks with the lock dropped and answers with
// the lock held again.  Entries still flushable afterwards (failed writes) get
// `stamp` in skip_stamp.  B_OK or the first write error.
status_t write_back_locked(cache_ent** ents, int count, uint32_t stamp);

// A fresh stamp for one flushing call (cache lock held).
uint32_t new_flush_stamp();

// Frees an entry that is on no list and in no hash chain.
void free_cache_ent(cache_ent* ce);

// Frees the hash table, the locks and the iovec pool once every entry is gone
// (cache lock held; it is deleted).
void teardown_cache_locked();

// Whether dev is in range and set up.
bool device_is_set_up(int dev);

// Counters for tests.
int cache_cur_blocks();
int cache_max_blocks();

}  // namespace kel_cache_internal
