// The block cache: hash table, LRU lists, the iovec pool, reading and writing
// blocks (with read-ahead), write-back of batches, holding and releasing, and
// the journal's hand-over.
#include "cache/cache_internal.h"

#include "platform/posio.h"
#include "platform/status.h"
#include "platform/thread.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kel_cache_internal {

block_cache bc;
bool bc_initialized = false;
std::atomic<off_t> max_device_blocks[kMaxDevices];
int chatty_io = 0;

}  // namespace kel_cache_internal

using namespace kel_cache_internal;

namespace {

std::atomic<bigtime_t> last_cache_access{0};

// The iovec pool, guarded by iovec_lock.
lock iovec_lock;
struct iovec* iovec_pool[kNumIovecArrays];
bool iovec_used[kNumIovecArrays];

uint32_t flush_stamp_counter;  // guarded by the cache lock

// Low 32 bits of a pointer, for the messages that print one with "%x".
unsigned ptr32(const void* p)
{
	return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

unsigned long ptrl(const void* p)
{
	return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}

int64_t make_hash(int dev, off_t bnum)
{
	return static_cast<int64_t>(static_cast<uint64_t>(bnum) | (static_cast<uint64_t>(dev) << 58));
}

cache_ent_list* list_for(cache_ent* ce)
{
	return ce->lock > 0 ? &bc.locked : &bc.normal;
}

}  // namespace

namespace kel_cache_internal {

bigtime_t cache_last_access()
{
	return last_cache_access.load(std::memory_order_relaxed);
}

bool device_is_set_up(int dev)
{
	return bc_initialized && dev >= 0 && dev < kMaxDevices
		&& max_device_blocks[dev].load(std::memory_order_relaxed) > 0;
}

int cache_cur_blocks()
{
	LOCK(bc.lock);
	int count = bc.cur_blocks;
	UNLOCK(bc.lock);
	return count;
}

int cache_max_blocks()
{
	return bc.max_blocks;
}

uint32_t new_flush_stamp()
{
	if (++flush_stamp_counter == 0)
		++flush_stamp_counter;
	return flush_stamp_counter;
}

// #pragma mark - hash table

static status_t init_hash_table(hash_table* ht)
{
	ht->max = 128;
	ht->mask = ht->max - 1;
	ht->num_elements = 0;
	ht->table = static_cast<hash_ent**>(calloc(ht->max, sizeof(hash_ent*)));
	return ht->table != nullptr ? B_OK : B_NO_MEMORY;
}

static status_t grow_hash_table(hash_table* ht)
{
	if ((ht->max & ht->mask) != 0)
		printf("*** hashtable size %d or mask %d looks weird!\n", ht->max, ht->mask);

	int newSize = ht->max * 2;
	hash_ent** table = static_cast<hash_ent**>(calloc(newSize, sizeof(hash_ent*)));
	if (table == nullptr)
		return B_NO_MEMORY;

	for (int i = 0; i < ht->max; i++) {
		hash_ent* he = ht->table[i];
		while (he != nullptr) {
			hash_ent* next = he->next;
			int64_t index = he->hash_val & (newSize - 1);
			he->next = table[index];
			table[index] = he;
			he = next;
		}
	}
	free(ht->table);
	ht->table = table;
	ht->max = newSize;
	ht->mask = newSize - 1;
	return B_OK;
}

status_t hash_insert(hash_table* ht, int dev, off_t bnum, cache_ent* data)
{
	int64_t hashValue = make_hash(dev, bnum);
	hash_ent** bucket = &ht->table[hashValue & ht->mask];
	for (hash_ent* he = *bucket; he != nullptr; he = he->next) {
		if (he->dev == dev && he->bnum == bnum) {
			printf("entry %d:%ld already in the hash table!\n", dev, static_cast<long>(bnum));
			return B_FILE_EXISTS;
		}
	}

	hash_ent* he = static_cast<hash_ent*>(malloc(sizeof(hash_ent)));
	if (he == nullptr)
		return B_NO_MEMORY;
	he->dev = dev;
	he->bnum = bnum;
	he->hash_val = hashValue;
	he->data = data;
	he->next = *bucket;
	*bucket = he;

	// A table that cannot grow still works, with longer chains.
	if (++ht->num_elements >= ht->max / 4 * 3)
		grow_hash_table(ht);
	return B_OK;
}

cache_ent* hash_lookup(hash_table* ht, int dev, off_t bnum)
{
	for (hash_ent* he = ht->table[make_hash(dev, bnum) & ht->mask]; he != nullptr; he = he->next) {
		if (he->dev == dev && he->bnum == bnum)
			return he->data;
	}
	return nullptr;
}

cache_ent* hash_delete(hash_table* ht, int dev, off_t bnum)
{
	int64_t hashValue = make_hash(dev, bnum);
	for (hash_ent** link = &ht->table[hashValue & ht->mask]; *link != nullptr;
			link = &(*link)->next) {
		hash_ent* he = *link;
		if (he->dev != dev || he->bnum != bnum)
			continue;
		if (he->hash_val != hashValue)
			panic("hash table is inconsistent\n");
		*link = he->next;
		cache_ent* data = he->data;
		free(he);
		ht->num_elements--;
		return data;
	}
	printf("*** hash_delete: tried to delete non-existent block %d:%ld\n", dev,
		static_cast<long>(bnum));
	return nullptr;
}

// #pragma mark - lists

void add_to_head(cache_ent_list* cel, cache_ent* ce)
{
	if (ce->next != nullptr || ce->prev != nullptr) {
		panic("*** ath: ce has non-null next/prev ptr (ce 0x%x nxt 0x%x, prv 0x%x)\n",
			ptr32(ce), ptr32(ce->next), ptr32(ce->prev));
	}
	ce->prev = cel->mru;
	if (cel->mru != nullptr)
		cel->mru->next = ce;
	cel->mru = ce;
	if (cel->lru == nullptr)
		cel->lru = ce;
}

void add_to_tail(cache_ent_list* cel, cache_ent* ce)
{
	if (ce->next != nullptr || ce->prev != nullptr) {
		panic("*** att: ce has non-null next/prev ptr (ce 0x%x nxt 0x%x, prv 0x%x)\n",
			ptr32(ce), ptr32(ce->next), ptr32(ce->prev));
	}
	ce->next = cel->lru;
	if (cel->lru != nullptr)
		cel->lru->prev = ce;
	cel->lru = ce;
	if (cel->mru == nullptr)
		cel->mru = ce;
}

void delete_from_list(cache_ent_list* cel, cache_ent* ce)
{
	if (ce->next != nullptr)
		ce->next->prev = ce->prev;
	else
		cel->mru = ce->prev;
	if (ce->prev != nullptr)
		ce->prev->next = ce->next;
	else
		cel->lru = ce->next;
	ce->next = nullptr;
	ce->prev = nullptr;
}

static void drop_pending(cache_ent* ce)
{
	if (!ce->pending)
		return;
	if (ce->pending_next != nullptr)
		ce->pending_next->pending_prev = ce->pending_prev;
	else
		bc.pending.mru = ce->pending_prev;
	if (ce->pending_prev != nullptr)
		ce->pending_prev->pending_next = ce->pending_next;
	else
		bc.pending.lru = ce->pending_next;
	ce->pending_next = nullptr;
	ce->pending_prev = nullptr;
	ce->pending = false;
}

void update_pending(cache_ent* ce)
{
	const bool wanted = (ce->flags & ENT_DIRTY) != 0 || ce->clone != nullptr;
	if (!wanted) {
		drop_pending(ce);
		return;
	}
	if (ce->pending)
		return;  // keeps its place: it has been waiting since then
	ce->pending = true;
	ce->pending_next = nullptr;
	ce->pending_prev = bc.pending.mru;
	if (bc.pending.mru != nullptr)
		bc.pending.mru->pending_next = ce;
	bc.pending.mru = ce;
	if (bc.pending.lru == nullptr)
		bc.pending.lru = ce;
}

// #pragma mark - entries

cache_ent* block_lookup(int dev, off_t bnum)
{
	int waits = 0;
	for (;;) {
		cache_ent* ce = hash_lookup(&bc.ht, dev, bnum);
		if (ce == nullptr || (ce->flags & ENT_BUSY) == 0)
			return ce;

		UNLOCK(bc.lock);
		snooze(5000);
		if (++waits == 5001) {
			printf("block %ld isn't coming un-busy (ce @ 0x%lx)\n", static_cast<long>(bnum),
				ptrl(ce));
		}
		LOCK(bc.lock);
	}
}

int cache_ent_cmp(const void* a, const void* b)
{
	const cache_ent* p1 = *static_cast<cache_ent* const*>(a);
	const cache_ent* p2 = *static_cast<cache_ent* const*>(b);
	if (p1 == nullptr || p2 == nullptr)
		panic("cache_ent pointers are null?!? (a 0x%lx, b 0x%lx\n)\n", ptrl(p1), ptrl(p2));
	if (p1->dev != p2->dev)
		return p1->dev < p2->dev ? -1 : 1;
	if (p1->block_num != p2->block_num)
		return p1->block_num < p2->block_num ? -1 : 1;
	return 0;
}

bool is_flushable(const cache_ent* ce)
{
	if ((ce->flags & ENT_BUSY) != 0)
		return false;
	return ce->clone != nullptr || ((ce->flags & ENT_DIRTY) != 0 && ce->lock == 0);
}

// Something a write-back would still have to write (busy or not).
static bool needs_write(const cache_ent* ce)
{
	return ce->clone != nullptr || ((ce->flags & ENT_DIRTY) != 0 && ce->lock == 0);
}

static cache_ent* new_cache_ent(int bsize)
{
	cache_ent* ce = static_cast<cache_ent*>(calloc(1, sizeof(cache_ent)));
	if (ce == nullptr)
		panic("*** error: cache can't allocate memory!\n");
	ce->data = malloc(bsize);
	if (ce->data == nullptr)
		panic("** error cache can't allocate data memory\n");
	ce->dev = -1;
	ce->block_num = -1;
	ce->bsize = bsize;
	return ce;
}

void free_cache_ent(cache_ent* ce)
{
	drop_pending(ce);
	free(ce->clone);
	free(ce->data);
	free(ce);
}

void run_callbacks(callback_list* callbacks)
{
	for (int i = 0; i < callbacks->count; i++)
		callbacks->items[i].func(callbacks->items[i].bnum, 1, callbacks->items[i].arg);
	callbacks->count = 0;
}

static void add_callback(callback_list* callbacks, cache_ent* ce)
{
	if (callbacks->count >= kMaxBatch)
		panic("cache: too many callbacks in one batch\n");
	callbacks->items[callbacks->count].func = ce->func;
	callbacks->items[callbacks->count].bnum = ce->logged_bnum;
	callbacks->items[callbacks->count].arg = ce->arg;
	callbacks->count++;
	ce->func = nullptr;
}

}  // namespace kel_cache_internal

// #pragma mark - iovec pool

static struct iovec* get_iovec_array()
{
	LOCK(iovec_lock);
	int i = 0;
	while (i < kNumIovecArrays && iovec_used[i])
		i++;
	if (i == kNumIovecArrays) {
		panic("cache: ran out of iovecs (pool 0x%x, used 0x%x)!\n", ptr32(iovec_pool),
			ptr32(iovec_used));
	}
	if (iovec_pool[i] == nullptr)
		iovec_pool[i] = static_cast<struct iovec*>(malloc(kIovecArraySize));
	struct iovec* iov = iovec_pool[i];
	if (iov != nullptr)
		iovec_used[i] = true;
	UNLOCK(iovec_lock);
	return iov;
}

static void release_iovec_array(struct iovec* iov)
{
	LOCK(iovec_lock);
	int i = 0;
	while (i < kNumIovecArrays && iovec_pool[i] != iov)
		i++;
	if (i < kNumIovecArrays)
		iovec_used[i] = false;
	else
		printf("cache: released an iovec I don't own (iov 0x%x)\n", ptr32(iov));
	UNLOCK(iovec_lock);
}

// #pragma mark - device I/O

namespace {

// The writes each device is doing, for the large reads that bypass the
// cache: a read that overlaps a write in time may see a torn block, and once
// written a block may leave the cache before the read looks for a newer copy
// there.  A writer counts itself running before it counts a start, so a
// reader that saw no writer running and the same number of starts before and
// after its read met none.
struct device_writes {
	std::atomic<uint64_t> started{0};
	std::atomic<int32_t> running{0};
};

device_writes writes_of[kMaxDevices];

class DeviceWrite {
public:
	explicit DeviceWrite(int dev) : fWrites(writes_of[dev])
	{
		fWrites.running.fetch_add(1);
		fWrites.started.fetch_add(1);
	}
	~DeviceWrite() { fWrites.running.fetch_sub(1); }

	DeviceWrite(const DeviceWrite&) = delete;
	DeviceWrite& operator=(const DeviceWrite&) = delete;

private:
	device_writes& fWrites;
};

// Taken before a read of the device; Unchanged() after it tells whether no
// write met it.
class WriteWatch {
public:
	explicit WriteWatch(int dev)
		:
		fWrites(writes_of[dev]),
		fStarted(fWrites.started.load()),
		fIdle(fWrites.running.load() == 0)
	{
	}

	bool Unchanged() const { return fIdle && fWrites.started.load() == fStarted; }

private:
	const device_writes& fWrites;
	uint64_t fStarted;
	bool fIdle;
};

}  // namespace

// Moves num_blocks * bsize bytes in chunks of at most 512 KiB.  B_OK, or
// B_FILE_ERROR with the host's status in *hostError (B_IO_ERROR for a short
// transfer).
static status_t phys_io(int fd, off_t bnum, void* data, off_t numBlocks, int bsize, bool write,
	status_t* hostError)
{
	const off_t kChunk = 0x80000;
	off_t total = numBlocks * bsize;
	off_t pos = bnum * bsize;
	char* buffer = static_cast<char*>(data);
	*hostError = B_OK;

	while (total > 0) {
		size_t count = static_cast<size_t>(total > 0x7FFFF ? kChunk : total);
		ssize_t done = write ? write_pos(fd, pos, buffer, count) : read_pos(fd, pos, buffer, count);
		if (done < 0 || static_cast<size_t>(done) != count) {
			*hostError = done < 0 ? static_cast<status_t>(done) : B_IO_ERROR;
			return B_FILE_ERROR;
		}
		pos += count;
		buffer += count;
		total -= count;
	}
	if (chatty_io >= 1) {
		printf(write ? "W: %8ld : %3d\n" : "R: %8ld : %3d\n", static_cast<long>(bnum),
			static_cast<int>(numBlocks));
	}
	return B_OK;
}

static status_t read_into_ents(int dev, off_t bnum, cache_ent** ents, int num, int bsize)
{
	struct iovec* iov = get_iovec_array();
	if (iov == nullptr)
		return B_NO_MEMORY;
	for (int i = 0; i < num; i++) {
		iov[i].iov_base = ents[i]->data;
		iov[i].iov_len = bsize;
	}
	if (chatty_io >= 3) {
		printf("readv @ %lld for %d blocks (at %lld, block_size = %ld)\n",
			static_cast<long long>(bnum), num, static_cast<long long>(bnum * bsize),
			static_cast<long>(bsize));
	}
	ssize_t done = readv_pos(dev, bnum * bsize, iov, num);
	status_t status = B_OK;
	if (done != static_cast<ssize_t>(num) * bsize) {
		printf("read_into_ents: asked to read %d bytes but got %d\n", num * bsize,
			static_cast<int>(done));
		printf("*** iov @ 0x%x (num %d)\n", ptr32(iov), num);
		status = B_BAD_VALUE;
	}
	release_iovec_array(iov);
	return status;
}

// #pragma mark - write-back

namespace {

// What one pass of flush_ents writes for an entry: its snapshot if it has
// one, else its data; null when there is nothing to write.
struct write_plan {
	void* source;
	bool isClone;
};

}  // namespace

static void plan_entry(cache_ent* ce, write_plan* plan)
{
	plan->source = nullptr;
	plan->isClone = false;
	if ((ce->flags & ENT_DIRTY) == 0 && ce->clone == nullptr)
		return;
	if (ce->lock > 0 && ce->clone == nullptr)
		return;  // a held block's own data is never written
	plan->isClone = ce->clone != nullptr;
	plan->source = plan->isClone ? ce->clone : ce->data;
}

static bool continues_run(cache_ent** ents, const write_plan* plans, int first, int next)
{
	return plans[next].source != nullptr && next - first < kMaxBatch
		&& ents[next]->dev == ents[first]->dev && ents[next]->bsize == ents[first]->bsize
		&& ents[next]->block_num == ents[next - 1]->block_num + 1;
}

static status_t write_run(cache_ent** ents, const write_plan* plans, int count,
	struct iovec* iov)
{
	int dev = ents[0]->dev;
	off_t bnum = ents[0]->block_num;
	int bsize = ents[0]->bsize;

	DeviceWrite writing(dev);
	if (count == 1) {
		if (chatty_io >= 3)
			printf("flush: %7lld\n", static_cast<long long>(bnum));
		status_t hostError;
		return phys_io(dev, bnum, plans[0].source, 1, bsize, true, &hostError);
	}

	for (int i = 0; i < count; i++) {
		iov[i].iov_base = plans[i].source;
		iov[i].iov_len = bsize;
	}
	if (chatty_io >= 1)
		printf("writev @ %lld for %d blocks\n", static_cast<long long>(bnum), count);
	ssize_t done = writev_pos(dev, bnum * bsize, iov, count);
	if (done == static_cast<ssize_t>(count) * bsize)
		return B_OK;

	printf("flush_ents: writev failed: iocnt %d start bnum %ld bsize %d, ret %d\n", count,
		static_cast<long>(bnum), bsize, static_cast<int>(done));
	for (int i = 0; i < count; i++)
		printf("iov[%2d] = 0x%8x :: %d\n", i, ptr32(iov[i].iov_base), static_cast<int>(iov[i].iov_len));
	printf("error %s writing blocks %ld:%d (%d != %d)\n",
		status_text(done < 0 ? static_cast<status_t>(done) : B_IO_ERROR), static_cast<long>(bnum),
		count, static_cast<int>(done), count * bsize);
	return B_BAD_VALUE;
}

// Bookkeeping after a run reached the disk (cache lock held): the callback is
// queued, a written snapshot is freed, written data is clean.
static void finish_run(cache_ent** ents, const write_plan* plans, int count,
	callback_list* callbacks, bool* cloneWritten)
{
	for (int i = 0; i < count; i++) {
		cache_ent* ce = ents[i];
		if (ce->func != nullptr)
			add_callback(callbacks, ce);
		if (plans[i].isClone) {
			if (ce->clone == plans[i].source) {
				free(ce->clone);
				ce->clone = nullptr;
			}
			cloneWritten[i] = true;
		} else
			ce->flags &= ~ENT_DIRTY;
		update_pending(ce);
	}
}

// Writes a sorted batch of busy entries (cache lock NOT held), in vectored runs
// of consecutive blocks.  A snapshot goes out before the live data: a block
// whose snapshot was written and whose data is dirty and unheld is written in
// one more pass.  A failed run leaves its entries dirty (and their snapshots
// and callbacks in place); the other runs are still written.  Callbacks of
// written blocks are queued, not called.  B_OK or the first error.
static status_t flush_ents(cache_ent** ents, int count, callback_list* callbacks)
{
	if (count > kMaxBatch)
		panic("flush_ents: %d entries in one batch\n", count);

	struct iovec* iov = get_iovec_array();
	if (iov == nullptr)
		return B_NO_MEMORY;

	write_plan plans[kMaxBatch];
	bool cloneWritten[kMaxBatch] = {};
	status_t result = B_OK;

	for (int pass = 0; pass < 2; pass++) {
		bool anything = false;
		LOCK(bc.lock);
		for (int i = 0; i < count; i++) {
			if (pass == 0 || cloneWritten[i])
				plan_entry(ents[i], &plans[i]);
			else
				plans[i].source = nullptr;
			if (pass == 1 && plans[i].source != nullptr && (plans[i].isClone || ents[i]->lock > 0))
				plans[i].source = nullptr;  // only the live data of unheld blocks
			anything |= plans[i].source != nullptr;
			cloneWritten[i] = false;
		}
		UNLOCK(bc.lock);
		if (!anything)
			break;

		for (int first = 0; first < count;) {
			if (plans[first].source == nullptr) {
				first++;
				continue;
			}
			int next = first + 1;
			while (next < count && continues_run(ents, plans, first, next))
				next++;

			status_t status = write_run(ents + first, plans + first, next - first, iov);
			if (status == B_OK) {
				LOCK(bc.lock);
				finish_run(ents + first, plans + first, next - first, callbacks,
					cloneWritten + first);
				UNLOCK(bc.lock);
			} else if (result == B_OK)
				result = status;
			first = next;
		}
	}

	release_iovec_array(iov);
	return result;
}

namespace kel_cache_internal {

status_t write_back_locked(cache_ent** ents, int count, uint32_t stamp)
{
	qsort(ents, count, sizeof(cache_ent*), cache_ent_cmp);

	callback_list callbacks;
	callbacks.count = 0;
	UNLOCK(bc.lock);
	status_t status = flush_ents(ents, count, &callbacks);
	LOCK(bc.lock);

	for (int i = 0; i < count; i++) {
		ents[i]->flags &= ~ENT_BUSY;
		if (stamp != 0 && needs_write(ents[i]))
			ents[i]->skip_stamp = stamp;
	}
	if (callbacks.count > 0) {
		UNLOCK(bc.lock);
		run_callbacks(&callbacks);
		LOCK(bc.lock);
	}
	return status;
}

}  // namespace kel_cache_internal

// Writes one entry (cache lock held; dropped meanwhile).
static status_t write_back_one_locked(cache_ent* ce)
{
	ce->flags |= ENT_BUSY;
	cache_ent* batch[1] = {ce};
	return write_back_locked(batch, 1, 0);
}

// #pragma mark - getting entries for a miss

// Takes not-busy entries from the lru end of `normal` (off the list, marked
// busy) until `wanted` are held; answers where the walk stopped.
static cache_ent* take_from_normal(cache_ent** ents, int* got, int wanted)
{
	cache_ent* ce = bc.normal.lru;
	while (ce != nullptr && *got < wanted) {
		cache_ent* next = ce->next;
		if ((ce->flags & ENT_BUSY) == 0) {
			if (ce->lock != 0)
				panic("get_ents: normal list has locked blocks (ce 0x%x)\n", ptr32(ce));
			ce->flags |= ENT_BUSY;
			delete_from_list(&bc.normal, ce);
			ents[(*got)++] = ce;
		}
		ce = next;
	}
	return ce;
}

// Adds fresh busy entries to `ents` until it holds `wanted`.
static void add_fresh_ents(cache_ent** ents, int* got, int wanted, int bsize)
{
	while (*got < wanted) {
		cache_ent* ce = new_cache_ent(bsize);
		ce->flags = ENT_BUSY;
		ents[(*got)++] = ce;
		bc.cur_blocks++;
	}
}

// The entries on the locked list: held by users of the cache, so they come
// free only when released.
static int count_held_ents()
{
	int count = 0;
	for (cache_ent* ce = bc.locked.lru; ce != nullptr; ce = ce->next)
		count++;
	return count;
}

// Gathers busy entries for a miss (cache lock held; dropped while waiting):
// fresh ones while the limit allows, then the least recently used unheld ones.
// Waits only for the `required` blocks; read-ahead takes what is there.  When
// the last entry taken must be written back, more neighbours from the lru end
// join (up to `max`) so they go out in the same write.
//
// The limit bounds what the cache keeps, not what its users hold: when so
// many entries are held that the others could never make up the required
// ones (a host may keep more nodes open than the cache has blocks), or none
// comes free after a long wait, the required entries are made past the
// limit.  Entries other misses are reading or writing are waited for: they
// come back.  Later misses recycle entries again, so the cache settles back
// once the blocks are released.
static int get_ents(cache_ent** ents, int required, int wanted, int max, int bsize)
{
	if (wanted > max)
		panic("get_ents: num_needed %d but max %d (doh!)\n", wanted, max);

	int got = 0;
	if (bc.cur_blocks < bc.max_blocks) {
		const int room = bc.max_blocks - bc.cur_blocks;
		add_fresh_ents(ents, &got, wanted < room ? wanted : room, bsize);
	}
	if (got >= wanted)
		return got;

	cache_ent* cursor = nullptr;
	for (int walks = 1;; walks++) {
		cursor = take_from_normal(ents, &got, wanted);
		if (got >= required)
			break;
		if (bc.cur_blocks - count_held_ents() < required || walks >= required * 256) {
			add_fresh_ents(ents, &got, required, bsize);
			break;
		}
		UNLOCK(bc.lock);
		snooze(10000);
		LOCK(bc.lock);
	}

	cache_ent* last = ents[got - 1];
	if (got < max && last->dev != -1 && needs_write(last)) {
		while (cursor != nullptr && got < max) {
			cache_ent* next = cursor->next;
			if ((cursor->flags & ENT_BUSY) == 0) {
				if (cursor->lock != 0)
					panic("get_ents:2 dirty list has locked blocks (ce 0x%x)\n", ptr32(cursor));
				cursor->flags |= ENT_BUSY;
				delete_from_list(&bc.normal, cursor);
				ents[got++] = cursor;
			}
			cursor = next;
		}
	}
	return got;
}

// Gives entries of an abandoned miss back: fresh ones stay as spares at the
// lru end of `normal`, recycled ones keep their block.
static void return_ents_locked(cache_ent** ents, int count)
{
	for (int i = 0; i < count; i++) {
		ents[i]->flags &= ~ENT_BUSY;
		add_to_tail(&bc.normal, ents[i]);
	}
}

// #pragma mark - cache_block_io

namespace {

struct io_request {
	int dev;
	off_t bnum;
	char* data;
	off_t numBlocks;
	int bsize;
	int op;
	void** dataptr;
};

}  // namespace

static void perform_op(cache_ent* ce, const io_request& request)
{
	int bsize = request.bsize;
	if ((request.op & CBIO_READ) != 0) {
		if (request.data != nullptr && request.data != ce->data)
			memcpy(request.data, ce->data, bsize);
		else if (request.dataptr != nullptr)
			*request.dataptr = ce->data;
		else {
			printf("cbio:data 0x%x dptr 0x%x ce @ 0x%x ce->data 0x%x\n", ptr32(request.data),
				ptr32(request.dataptr), ptr32(ce), ptr32(ce->data));
		}
	} else if ((request.op & CBIO_WRITE) != 0) {
		if (request.data != ce->data)
			memcpy(ce->data, request.data, bsize);
		ce->flags |= ENT_DIRTY;
		update_pending(ce);
	} else if ((request.op & CBIO_ZERO) != 0) {
		memset(ce->data, 0, bsize);
		if (request.data != nullptr)
			memset(request.data, 0, bsize);
		if (request.dataptr != nullptr)
			*request.dataptr = ce->data;
		ce->flags |= ENT_DIRTY;
		update_pending(ce);
	} else
		panic("cached_block_io: bogus op %d\n", request.op);
}

static void hit_locked(cache_ent* ce, const io_request& request)
{
	if (ce->dev != request.dev || ce->block_num != request.bnum) {
		panic("*** error6: looked up dev %d block %ld but found %d %ld\n", request.dev,
			static_cast<long>(request.bnum), ce->dev, static_cast<long>(ce->block_num));
	}
	if (ce->bsize != request.bsize) {
		panic("*** requested bsize %d but ce->bsize %d ce @ 0x%x\n", request.bsize, ce->bsize,
			ptr32(ce));
	}
	delete_from_list(list_for(ce), ce);
	perform_op(ce, request);
	if ((request.op & CBIO_LOCKED) != 0)
		ce->lock++;
	add_to_head(list_for(ce), ce);
}

// Gives a recycled or fresh entry its new block, clean, unheld, on no list.
static void assign_identity(cache_ent* ce, int dev, off_t bnum, int bsize)
{
	if (ce->next != nullptr || ce->prev != nullptr)
		panic("ce @ 0x%x should not be in a list yet!\n", ptr32(ce));
	free(ce->clone);
	ce->clone = nullptr;
	if (ce->data == nullptr)
		panic("ce @ 0x%lx has a null data ptr\n", ptrl(ce));
	ce->dev = dev;
	ce->block_num = bnum;
	ce->bsize = bsize;
	ce->flags = 0;
	ce->lock = 0;
	ce->func = nullptr;
	ce->arg = nullptr;
	ce->logged_bnum = 0;
	ce->skip_stamp = 0;
	update_pending(ce);
}

// Every entry that is to hold a block gets a buffer of the wanted size.
static status_t ensure_buffers(cache_ent** ents, int count, int bsize)
{
	for (int i = 0; i < count; i++) {
		cache_ent* ce = ents[i];
		if (ce->data != nullptr && ce->bsize != bsize) {
			free(ce->data);
			ce->data = nullptr;
			free(ce->clone);
			ce->clone = nullptr;
			update_pending(ce);
		}
		if (ce->data == nullptr) {
			ce->bsize = bsize;
			ce->data = malloc(bsize);
			if (ce->data == nullptr) {
				printf("cache: no memory for block (bsize %d)!\n", bsize);
				return B_NO_MEMORY;
			}
		}
	}
	return B_OK;
}

static void drop_new_identity(cache_ent* ce, int dev, off_t bnum)
{
	cache_ent* tce = hash_delete(&bc.ht, dev, bnum);
	if (tce != ce) {
		panic("hash_del: %d %ld got 0x%lx, not 0x%lx\n", dev, static_cast<long>(bnum), ptrl(tce),
			ptrl(ce));
	}
}

static void drop_old_identity(cache_ent* ce)
{
	cache_ent* tce = hash_delete(&bc.ht, ce->dev, ce->block_num);
	if (tce != ce)
		panic("*** hash_delete failure (ce 0x%x tce 0x%x)\n", ptr32(ce), ptr32(tce));
}

// Undoes a miss whose write-back or buffer allocation failed.  Fresh entries
// are freed.  Victims keep their old block: after a failed write-back they
// still hold data that is nowhere else, so they stay cached and dirty (at the
// mru end, so that the next miss tries other victims first); when the write
// succeeded but memory ran out, the victims among the first `needed` are clean
// and are freed with the fresh ones.
static void undo_miss_locked(cache_ent** ents, int count, int needed, const io_request& request,
	bool keepVictims)
{
	for (int i = 0; i < needed; i++)
		drop_new_identity(ents[i], request.dev, request.bnum + i);

	for (int i = 0; i < count; i++) {
		cache_ent* ce = ents[i];
		if (ce->dev == -1 || (i < needed && !keepVictims)) {
			if (ce->dev != -1)
				drop_old_identity(ce);
			free_cache_ent(ce);
			bc.cur_blocks--;
			continue;
		}
		ce->flags &= ~ENT_BUSY;
		if (needs_write(ce))
			add_to_head(&bc.normal, ce);
		else
			add_to_tail(&bc.normal, ce);
	}
}

static void finish_callbacks_locked(callback_list* callbacks)
{
	if (callbacks->count == 0)
		return;
	UNLOCK(bc.lock);
	run_callbacks(callbacks);
	LOCK(bc.lock);
}

// Blocks from request.bnum on that are not cached, up to `limit`.
static int count_missing(const io_request& request, int limit)
{
	int count = 0;
	while (count < limit && hash_lookup(&bc.ht, request.dev, request.bnum + count) == nullptr)
		count++;
	return count;
}

// #pragma mark - read streams

// Read-ahead only pays for access that goes on where an earlier read
// stopped; on scattered access it reads and evicts blocks nobody asks for.
// So the cache remembers where the latest read misses ended (a few at once,
// for readers that take turns), and a miss reads ahead only when it starts
// within one read-ahead window after one of them.  A miss that continues
// nothing takes the place of the one continued longest ago, so scattered
// misses do not push out a reader that keeps going.  Guarded by the cache
// lock.
namespace {

constexpr int kReadStreams = 8;

struct read_stream {
	int dev;        // -1: unused
	off_t end;      // the block after the last one the miss read
	uint64_t used;  // when it was last continued or started
};

read_stream read_streams[kReadStreams];
uint64_t read_stream_clock;

void reset_read_streams()
{
	for (read_stream& stream : read_streams)
		stream = read_stream{-1, 0, 0};
	read_stream_clock = 0;
}

// The stream a miss at bnum continues, or -1.
int continued_stream(int dev, off_t bnum, off_t window)
{
	for (int i = 0; i < kReadStreams; i++) {
		const read_stream& stream = read_streams[i];
		if (stream.dev == dev && bnum >= stream.end && bnum - stream.end < window)
			return i;
	}
	return -1;
}

// Remembers where a read miss ended: in the stream it continued, else in the
// slot used longest ago.
void note_read_end(int slot, int dev, off_t end)
{
	if (slot < 0) {
		slot = 0;
		for (int i = 1; i < kReadStreams; i++) {
			if (read_streams[i].used < read_streams[slot].used)
				slot = i;
		}
	}
	read_streams[slot] = read_stream{dev, end, ++read_stream_clock};
}

}  // namespace

void kel_cache_internal::forget_read_streams(int dev)
{
	for (read_stream& stream : read_streams) {
		if (stream.dev == dev)
			stream = read_stream{-1, 0, 0};
	}
}

// The miss path (cache lock held on entry and on return, dropped around the
// device I/O and the callbacks).  *done is the number of requested blocks
// served; 0 when the blocks appeared meanwhile and the caller looks again.
static status_t miss_locked(const io_request& request, off_t* done)
{
	*done = 0;
	int bsize = request.bsize;
	int curBlocks = count_missing(request,
		static_cast<int>(request.numBlocks < kMaxBatch ? request.numBlocks : kMaxBatch));

	int wanted = curBlocks;
	off_t aheadMax = kReadAheadSize / bsize;
	if (aheadMax > kMaxBatch)
		aheadMax = kMaxBatch;
	int stream = -1;
	if ((request.op & CBIO_READ) != 0)
		stream = continued_stream(request.dev, request.bnum, aheadMax > 1 ? aheadMax : 1);
	if ((request.op & CBIO_READ) != 0 && (request.op & CBIO_AHEAD) != 0 && stream >= 0
		&& static_cast<off_t>(curBlocks) * bsize < kReadAheadSize) {
		off_t limit = max_device_blocks[request.dev].load(std::memory_order_relaxed) - request.bnum;
		if (aheadMax > limit)
			aheadMax = limit;
		while (wanted < aheadMax
			&& hash_lookup(&bc.ht, request.dev, request.bnum + wanted) == nullptr)
			wanted++;
	}

	cache_ent* ents[kMaxBatch];
	int count = get_ents(ents, curBlocks, wanted, kMaxBatch, bsize);
	if (count < curBlocks) {
		panic("don't have enough cache ents (need %d got %d %ld::%d)\n", curBlocks, count,
			static_cast<long>(request.bnum), static_cast<int>(request.numBlocks));
	}

	// get_ents may have waited with the lock dropped: what another thread
	// cached meanwhile is not read again.
	int needed = count_missing(request, count < wanted ? count : wanted);
	if (needed == 0) {
		return_ents_locked(ents, count);
		return B_OK;
	}
	if (curBlocks > needed)
		curBlocks = needed;

	qsort(ents, count, sizeof(cache_ent*), cache_ent_cmp);

	bool victimsDirty = false;
	for (int i = 0; i < count; i++) {
		cache_ent* ce = ents[i];
		if (i < needed && hash_insert(&bc.ht, request.dev, request.bnum + i, ce) != B_OK) {
			panic("could not insert cache ent for %d %ld (0x%lx)\n", request.dev,
				static_cast<long>(request.bnum + i), ptrl(ce));
		}
		if (ce->dev != -1) {
			if (ce->lock != 0)
				panic("cbio: can't use locked blocks here ce @ 0x%x\n", ptr32(ce));
			victimsDirty |= needs_write(ce);
		}
	}

	callback_list callbacks;
	callbacks.count = 0;
	status_t status = B_OK;
	if (victimsDirty) {
		UNLOCK(bc.lock);
		status = flush_ents(ents, count, &callbacks);
		LOCK(bc.lock);
		if (status != B_OK) {
			printf("flush ents failed (ents @ 0x%lx, nblocks %d!\n", ptrl(ents), count);
			undo_miss_locked(ents, count, needed, request, true);
			finish_callbacks_locked(&callbacks);
			return status;
		}
	}

	status = ensure_buffers(ents, needed, bsize);
	if (status != B_OK) {
		undo_miss_locked(ents, count, needed, request, false);
		finish_callbacks_locked(&callbacks);
		return status;
	}

	if ((request.op & CBIO_READ) != 0) {
		UNLOCK(bc.lock);
		status = read_into_ents(request.dev, request.bnum, ents, needed, bsize);
		if (status != B_OK) {
			printf("err %s on dev %d block %ld:%d (%d) data 0x%x, ents[0] 0x%x\n",
				status_text(status), request.dev, static_cast<long>(request.bnum), needed, bsize,
				ptr32(request.data), ptr32(ents[0]));
		}
		LOCK(bc.lock);
		if (status == B_OK)
			note_read_end(stream, request.dev, request.bnum + needed);
	}

	for (int i = 0; i < needed; i++) {
		if (ents[i]->dev != -1)
			drop_old_identity(ents[i]);
	}
	for (int i = needed; i < count; i++) {
		ents[i]->flags &= ~ENT_BUSY;
		if (ents[i]->lock != 0)
			panic("should not have locked blocks here (ce 0x%x)\n", ptr32(ents[i]));
		add_to_tail(&bc.normal, ents[i]);
	}

	if (status != B_OK) {
		for (int i = 0; i < needed; i++) {
			drop_new_identity(ents[i], request.dev, request.bnum + i);
			free_cache_ent(ents[i]);
			bc.cur_blocks--;
		}
		finish_callbacks_locked(&callbacks);
		return status;
	}

	for (int i = curBlocks; i < needed; i++) {
		assign_identity(ents[i], request.dev, request.bnum + i, bsize);
		add_to_head(&bc.normal, ents[i]);
	}

	io_request block = request;
	for (int i = 0; i < curBlocks; i++) {
		cache_ent* ce = ents[i];
		assign_identity(ce, request.dev, request.bnum + i, bsize);
		block.bnum = request.bnum + i;
		perform_op(ce, block);
		if ((request.op & CBIO_LOCKED) != 0) {
			ce->lock = 1;
			add_to_head(&bc.locked, ce);
		} else
			add_to_head(&bc.normal, ce);
		if (request.dataptr != nullptr)
			*request.dataptr = ce->data;
		if (block.data != nullptr)
			block.data += bsize;
		else if (curBlocks != 1)
			panic("cache can't handle setting data_ptr twice!\n");
	}

	*done = curBlocks;
	finish_callbacks_locked(&callbacks);
	return B_OK;
}

static status_t small_io_locked(io_request request)
{
	while (request.numBlocks > 0) {
		cache_ent* ce = block_lookup(request.dev, request.bnum);
		off_t done = 1;
		if (ce != nullptr)
			hit_locked(ce, request);
		else {
			status_t status = miss_locked(request, &done);
			if (status != B_OK)
				return status;
		}
		if (request.data != nullptr)
			request.data += done * request.bsize;
		request.bnum += done;
		request.numBlocks -= done;
	}
	return B_OK;
}

// Reads that met a device write are tried again this often before the
// blocks are read through the cache, where no write-back can meet them.
constexpr int kLargeReadTries = 3;

static status_t large_read(const io_request& request)
{
	for (int tries = 0; tries < kLargeReadTries; tries++) {
		WriteWatch watch(request.dev);
		status_t hostError;
		if (phys_io(request.dev, request.bnum, request.data, request.numBlocks, request.bsize,
				false, &hostError) != B_OK) {
			printf("cache read:read_phys_blocks failed (%s on blocks %ld:%ld)!\n",
				status_text(hostError), static_cast<long>(request.bnum),
				static_cast<long>(request.numBlocks));
			return B_BAD_VALUE;
		}

		// The cache may be newer than the disk.
		LOCK(bc.lock);
		for (off_t i = 0; i < request.numBlocks; i++) {
			cache_ent* ce = block_lookup(request.dev, request.bnum + i);
			if (ce == nullptr)
				continue;
			if (ce->dev != request.dev || ce->block_num != request.bnum + i) {
				panic("*** error4: looked up dev %d block %ld but found %d %ld\n", request.dev,
					static_cast<long>(request.bnum + i), ce->dev,
					static_cast<long>(ce->block_num));
			}
			if (ce->bsize == request.bsize)
				memcpy(request.data + i * request.bsize, ce->data, request.bsize);
		}
		const bool whole = watch.Unchanged();
		UNLOCK(bc.lock);
		if (whole)
			return B_OK;
	}

	LOCK(bc.lock);
	status_t status = small_io_locked(request);
	UNLOCK(bc.lock);
	return status;
}

static status_t large_write(const io_request& request)
{
	LOCK(bc.lock);
	for (off_t i = 0; i < request.numBlocks; i++) {
		off_t bnum = request.bnum + i;
		cache_ent* ce;
		while ((ce = block_lookup(request.dev, bnum)) != nullptr && ce->clone != nullptr) {
			// The logged snapshot must reach the disk (and the journal be
			// told) before newer data lands at the same place.
			printf("over-writing cloned data (ce 0x%x bnum %ld)...\n", ptr32(ce),
				static_cast<long>(bnum));
			status_t status = write_back_one_locked(ce);
			if (status != B_OK) {
				UNLOCK(bc.lock);
				return status;
			}
		}
		if (ce == nullptr)
			continue;
		if (ce->dev != request.dev || ce->block_num != bnum) {
			panic("*** error5: looked up dev %d block %ld but found %d %ld\n", request.dev,
				static_cast<long>(bnum), ce->dev, static_cast<long>(ce->block_num));
		}
		if (ce->bsize == request.bsize)
			memcpy(ce->data, request.data + i * request.bsize, request.bsize);
	}
	UNLOCK(bc.lock);

	DeviceWrite writing(request.dev);
	status_t hostError;
	if (phys_io(request.dev, request.bnum, request.data, request.numBlocks, request.bsize, true,
			&hostError) == B_OK)
		return B_OK;

	printf("cache write: write_phys_blocks failed (%s on blocks %ld:%ld)!\n",
		status_text(hostError), static_cast<long>(request.bnum),
		static_cast<long>(request.numBlocks));
	// The cached copies now hold data the disk does not: they must be written
	// later, so they must not look clean.
	LOCK(bc.lock);
	for (off_t i = 0; i < request.numBlocks; i++) {
		cache_ent* ce = block_lookup(request.dev, request.bnum + i);
		if (ce != nullptr) {
			ce->flags |= ENT_DIRTY;
			update_pending(ce);
		}
	}
	UNLOCK(bc.lock);
	return B_BAD_VALUE;
}

static const char* op_to_str(int op)
{
	static thread_local char buffer[32];
	const char* base = "NOP";
	if ((op & CBIO_READ) != 0)
		base = "READ";
	else if ((op & CBIO_WRITE) != 0)
		base = "WRITE";
	snprintf(buffer, sizeof(buffer), "%s%s%s", base, (op & CBIO_LOCKED) != 0 ? " LOCKED" : "",
		(op & CBIO_AHEAD) != 0 ? " (AHEAD)" : "");
	return buffer;
}

// Refuses a device that is not set up and blocks outside its limit.
static status_t check_range(int dev, off_t bnum, off_t numBlocks)
{
	off_t limit = 0;
	if (bc_initialized && dev >= 0 && dev < kMaxDevices)
		limit = max_device_blocks[dev].load(std::memory_order_relaxed);
	if (limit <= 0 || bnum < 0 || numBlocks < 0 || numBlocks > limit - bnum) {
		printf("dev %d: access to blocks %ld:%ld but max_dev_blocks is %ld\n", dev,
			static_cast<long>(bnum), static_cast<long>(numBlocks), static_cast<long>(limit));
		return B_BAD_VALUE;
	}
	return B_OK;
}

static status_t cache_block_io(int dev, off_t bnum, void* data, off_t numBlocks, int bsize, int op,
	void** dataptr)
{
	if (bsize == 0)
		panic("cache_io: block size == 0 for bnum %ld?!?\n", static_cast<long>(bnum));
	if (numBlocks == 0)
		panic("cache_io: bnum %ld has num_blocks == 0!\n", static_cast<long>(bnum));
	if (data == nullptr && dataptr == nullptr) {
		printf("major butthead move: null data and dataptr! bnum %ld:%ld\n",
			static_cast<long>(bnum), static_cast<long>(numBlocks));
		return B_NO_MEMORY;
	}
	if (data == nullptr && numBlocks != 1)
		panic("cache_io: num_blocks %ld but should be 1\n", static_cast<long>(numBlocks));
	if (data == nullptr && (op & CBIO_WRITE) != 0)
		panic("cache_io: get_block() asked to write?!?\n");
	if (bsize < 0 || numBlocks < 0)
		return B_BAD_VALUE;

	status_t status = check_range(dev, bnum, numBlocks);
	if (status != B_OK)
		return status;

	last_cache_access.store(system_time(), std::memory_order_relaxed);
	if (chatty_io >= 2) {
		printf("cbio: bnum = %lld, num_blocks = %lld, bsize = %d, op = %s\n",
			static_cast<long long>(bnum), static_cast<long long>(numBlocks), bsize, op_to_str(op));
	}

	io_request request = {dev, bnum, static_cast<char*>(data), numBlocks, bsize, op, dataptr};

	if (numBlocks * bsize >= kLargeTransfer) {
		if (data == nullptr || (op & CBIO_LOCKED) != 0)
			panic("*** asked to do a large locked io that's too hard!\n");
		if ((op & CBIO_READ) != 0)
			return large_read(request);
		if ((op & CBIO_WRITE) != 0)
			return large_write(request);
		printf("bad cache op %d (bnum %ld nblocks %ld)\n", op, static_cast<long>(bnum),
			static_cast<long>(numBlocks));
		return B_BAD_VALUE;
	}

	LOCK(bc.lock);
	status = small_io_locked(request);
	UNLOCK(bc.lock);
	return status;
}

// #pragma mark - public block access

void* get_block(int dev, off_t bnum, int bsize)
{
	void* data = nullptr;
	if (cache_block_io(dev, bnum, nullptr, 1, bsize, CBIO_READ | CBIO_LOCKED | CBIO_AHEAD, &data)
		!= B_OK)
		return nullptr;
	return data;
}

void* get_empty_block(int dev, off_t bnum, int bsize)
{
	void* data = nullptr;
	if (cache_block_io(dev, bnum, nullptr, 1, bsize, CBIO_ZERO | CBIO_LOCKED, &data) != B_OK)
		return nullptr;
	return data;
}

status_t cached_read(int dev, off_t bnum, void* data, off_t num_blocks, int bsize)
{
	return cache_block_io(dev, bnum, data, num_blocks, bsize, CBIO_READ | CBIO_AHEAD, nullptr);
}

status_t cached_write(int dev, off_t bnum, const void* data, off_t num_blocks, int bsize)
{
	// The buffer is only read on the write path.
	return cache_block_io(dev, bnum, const_cast<void*>(data), num_blocks, bsize, CBIO_WRITE,
		nullptr);
}

status_t cached_write_locked(int dev, off_t bnum, const void* data, off_t num_blocks, int bsize)
{
	return cache_block_io(dev, bnum, const_cast<void*>(data), num_blocks, bsize,
		CBIO_WRITE | CBIO_LOCKED, nullptr);
}

status_t release_block(int dev, off_t bnum)
{
	if (check_range(dev, bnum, 1) != B_OK)
		return B_BAD_VALUE;

	LOCK(bc.lock);
	cache_ent* ce = block_lookup(dev, bnum);
	if (ce == nullptr)
		panic("** release_block asked to find %ld but it's not here\n", static_cast<long>(bnum));
	if (ce->dev != dev || ce->block_num != bnum) {
		panic("*** error3: looked up dev %d block %ld but found %d %ld\n", dev,
			static_cast<long>(bnum), ce->dev, static_cast<long>(ce->block_num));
	}
	ce->lock--;
	if (ce->lock < 0) {
		printf("rlsb: whoa nellie! ce %ld has lock == %d\n", static_cast<long>(bnum), ce->lock);
		ce->lock = 0;
	} else if (ce->lock == 0) {
		delete_from_list(&bc.locked, ce);
		add_to_head(&bc.normal, ce);
	}
	UNLOCK(bc.lock);
	return B_OK;
}

status_t mark_blocks_dirty(int dev, off_t bnum, int nblocks)
{
	if (check_range(dev, bnum, nblocks) != B_OK)
		return B_BAD_VALUE;

	LOCK(bc.lock);
	for (int i = 0; i < nblocks; i++) {
		// Waiting for a busy block keeps a write-back in flight from clearing
		// the mark set here.
		cache_ent* ce = block_lookup(dev, bnum + i);
		if (ce == nullptr) {
			printf("** mark_blocks_diry couldn't find block %ld (len %d)\n",
				static_cast<long>(bnum + i), nblocks);
			UNLOCK(bc.lock);
			return B_ENTRY_NOT_FOUND;
		}
		ce->flags |= ENT_DIRTY;
		update_pending(ce);
	}
	UNLOCK(bc.lock);
	return B_OK;
}

status_t read_home_contents(int dev, off_t bnum, void* data, int bsize)
{
	if (check_range(dev, bnum, 1) != B_OK)
		return B_BAD_VALUE;

	LOCK(bc.lock);
	cache_ent* ce = block_lookup(dev, bnum);
	if (ce != nullptr && ce->dev == dev && ce->block_num == bnum && ce->clone != nullptr
		&& ce->bsize == bsize) {
		memcpy(data, ce->clone, size_t(bsize));
		UNLOCK(bc.lock);
		return B_OK;
	}
	UNLOCK(bc.lock);

	status_t hostError;
	status_t status = phys_io(dev, bnum, data, 1, bsize, false, &hostError);
	if (status != B_OK)
		return hostError != B_OK ? hostError : status;
	return B_OK;
}

// #pragma mark - the journal's hand-over

static cache_ent* lookup_handed_block(int dev, off_t bnum)
{
	cache_ent* ce = block_lookup(dev, bnum);
	if (ce == nullptr)
		panic("*** set_block_info can't find bnum %ld!\n", static_cast<long>(bnum));
	if (ce->dev != dev || ce->block_num != bnum) {
		UNLOCK(bc.lock);
		panic("** error1: looked up dev %d block %ld but found dev %d bnum %ld\n", dev,
			static_cast<long>(bnum), ce->dev, static_cast<long>(ce->block_num));
	}
	return ce;
}

// Writes the older snapshots still waiting among the listed blocks, so that
// each reaches its home location (and its log entry learns of it) before the
// new snapshot replaces it.
static status_t write_older_snapshots_locked(int dev, const off_t* blocks, int nblocks)
{
	cache_ent* batch[kMaxBatch];
	int count = 0;
	for (int i = 0; i < nblocks; i++) {
		cache_ent* ce = lookup_handed_block(dev, blocks[i]);
		if (ce->lock <= 0) {
			panic("* set_block_info on bnum %ld (%d) but it's not locked!\n",
				static_cast<long>(blocks[i]), ce->lock);
		}
		if ((ce->flags & ENT_DIRTY) == 0) {
			panic("*** set_block_info on non-dirty block bnum %ld (%d)!\n",
				static_cast<long>(blocks[i]), ce->flags);
		}
		if (ce->clone == nullptr)
			continue;
		ce->flags |= ENT_BUSY;
		batch[count++] = ce;
		if (count == kMaxBatch) {
			status_t status = write_back_locked(batch, count, 0);
			count = 0;
			if (status != B_OK)
				return status;
		}
	}
	if (count > 0)
		return write_back_locked(batch, count, 0);
	return B_OK;
}

static void take_snapshot_locked(cache_ent* ce, off_t bnum, cache_write_callback func, void* arg)
{
	ce->flags &= ~(ENT_DIRTY | ENT_BUSY);
	if (ce->func != nullptr)
		panic("*** set_block_info non-null callback on bnum %ld\n", static_cast<long>(bnum));
	if (ce->clone != nullptr)
		panic("*** ce->clone == 0x%lx, not NULL in set_block_info\n", ptrl(ce->clone));
	ce->clone = malloc(ce->bsize);
	if (ce->clone == nullptr)
		panic("*** can't clone bnum %ld (bsize %d)\n", static_cast<long>(bnum), ce->bsize);
	memcpy(ce->clone, ce->data, ce->bsize);
	ce->func = func;
	ce->arg = arg;
	ce->logged_bnum = bnum;
	update_pending(ce);

	ce->lock--;
	if (ce->lock < 0) {
		printf("sbi: whoa nellie! ce @ 0x%lx (%ld) has lock == %d\n", ptrl(ce),
			static_cast<long>(bnum), ce->lock);
		ce->lock = 0;
	} else if (ce->lock == 0) {
		delete_from_list(&bc.locked, ce);
		add_to_head(&bc.normal, ce);
	}
}

status_t set_blocks_info(int dev, off_t* blocks, int nblocks, cache_write_callback func, void* arg)
{
	if (nblocks < 0 || (nblocks > 0 && blocks == nullptr))
		return B_BAD_VALUE;
	for (int i = 0; i < nblocks; i++) {
		if (check_range(dev, blocks[i], 1) != B_OK)
			return B_BAD_VALUE;
	}

	LOCK(bc.lock);
	status_t status = write_older_snapshots_locked(dev, blocks, nblocks);
	if (status == B_OK) {
		for (int i = 0; i < nblocks; i++)
			take_snapshot_locked(lookup_handed_block(dev, blocks[i]), blocks[i], func, arg);
	}
	UNLOCK(bc.lock);
	return status;
}

// #pragma mark - set-up

static void free_iovec_pool()
{
	for (int i = 0; i < kNumIovecArrays; i++) {
		free(iovec_pool[i]);
		iovec_pool[i] = nullptr;
		iovec_used[i] = false;
	}
}

status_t init_block_cache(int max_blocks, int flags)
{
	if (max_blocks <= 0)
		return B_BAD_VALUE;

	bc.flags = 0;
	bc.cur_blocks = 0;
	bc.max_blocks = 0;
	bc.normal = cache_ent_list{nullptr, nullptr};
	bc.locked = cache_ent_list{nullptr, nullptr};
	bc.pending = cache_ent_list{nullptr, nullptr};
	for (int i = 0; i < kMaxDevices; i++)
		max_device_blocks[i].store(0, std::memory_order_relaxed);
	for (int i = 0; i < kNumIovecArrays; i++) {
		iovec_pool[i] = nullptr;
		iovec_used[i] = false;
	}

	if (init_hash_table(&bc.ht) != B_OK)
		return B_NO_MEMORY;
	bc.max_blocks = max_blocks;
	bc.flags = flags;

	if (new_lock(&bc.lock, "bollockcache") != B_OK) {
		free(bc.ht.table);
		return B_NO_MEMORY;
	}
	if (new_lock(&iovec_lock, "iovec_lock") != B_OK) {
		// Tearing down: a semaphore that cannot be deleted is only an id that is never used again.
		ignore_status(free_lock(&bc.lock));
		free(bc.ht.table);
		return B_NO_MEMORY;
	}
	iovec_pool[0] = static_cast<struct iovec*>(malloc(kIovecArraySize));
	iovec_pool[1] = static_cast<struct iovec*>(malloc(kIovecArraySize));
	if (iovec_pool[0] == nullptr || iovec_pool[1] == nullptr) {
		free_iovec_pool();
		// Tearing down: a semaphore that cannot be deleted is only an id that is never used again.
		ignore_status(free_lock(&iovec_lock));
		// Tearing down: a semaphore that cannot be deleted is only an id that is never used again.
		ignore_status(free_lock(&bc.lock));
		free(bc.ht.table);
		return B_NO_MEMORY;
	}
	flush_stamp_counter = 0;
	reset_read_streams();
	bc_initialized = true;
	return B_OK;
}

int init_cache_for_device(int dev, off_t max_blocks)
{
	if (!bc_initialized || dev < 0 || dev >= kMaxDevices || max_blocks <= 0)
		return -1;

	LOCK(bc.lock);
	int result = 0;
	if (max_device_blocks[dev].load(std::memory_order_relaxed) != 0) {
		printf("device %d is already initialized!\n", dev);
		result = -1;
	} else
		max_device_blocks[dev].store(max_blocks, std::memory_order_relaxed);
	UNLOCK(bc.lock);
	return result;
}

namespace kel_cache_internal {

// Frees the hash table, the locks and the iovec pool (cache lock held, every
// entry already gone).
void teardown_cache_locked()
{
	for (int i = 0; i < bc.ht.max; i++) {
		hash_ent* he = bc.ht.table[i];
		while (he != nullptr) {
			hash_ent* next = he->next;
			free(he);
			he = next;
		}
	}
	free(bc.ht.table);
	bc.ht.table = nullptr;
	bc.ht.num_elements = 0;
	bc.normal = cache_ent_list{nullptr, nullptr};
	bc.locked = cache_ent_list{nullptr, nullptr};
	bc.pending = cache_ent_list{nullptr, nullptr};
	for (int i = 0; i < kMaxDevices; i++)
		max_device_blocks[i].store(0, std::memory_order_relaxed);
	bc_initialized = false;

	free_iovec_pool();
	// Tearing down: a semaphore that cannot be deleted is only an id that is never used again.
	ignore_status(free_lock(&iovec_lock));
	// Tearing down: a semaphore that cannot be deleted is only an id that is never used again.
	ignore_status(free_lock(&bc.lock));
}

}  // namespace kel_cache_internal
