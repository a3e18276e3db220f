// Debugging dumps of the block cache, for a debugger's command line.  They
// read the cache as it stands, without taking its lock, so that they work
// while another thread is stuck holding it.
#include "cache/cache_internal.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

using namespace kel_cache_internal;

namespace {

// Keeps only the low 32 bits of a pointer so that it matches %x. Where pointers are 64 bits wide,
// 0x7f1234567890 prints as 0x34567890, so the result is a label for comparing dump lines and can't
// be turned back into an address.
unsigned ptr32(const void* p)
{
	return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

unsigned long ptrl(const void* p)
{
	return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}

// Follows next from the lru end, so entries print in list order with the mru entry last. An empty
// list prints just the two markers.
void real_dump_cache_list(cache_ent_list* cel)
{
	printf("starting from LRU end:\n");
	for (cache_ent* ce = cel->lru; ce != nullptr; ce = ce->next) {
		printf("ce 0x%.8lx dev %2d bnum %6ld lock %d flag %d arg 0x%.8lx clone 0x%.8lx\n",
			ptrl(ce), ce->dev, static_cast<long>(ce->block_num), ce->lock, ce->flags,
			ptrl(ce->arg), ptrl(ce->clone));
	}
	printf("MRU end\n");
}

void dump_entries(cache_ent_list* cel)
{
	for (cache_ent* ce = cel->lru; ce != nullptr; ce = ce->next) {
		printf("   ce 0x%x bnum %ld lock %d flags 0x%x\n", ptr32(ce),
			static_cast<long>(ce->block_num), ce->lock, ce->flags);
	}
}

// Compares by address in a linear scan. check_lists calls it once per entry, so its cost grows
// with the product of the two list lengths.
bool on_list(cache_ent_list* cel, cache_ent* wanted)
{
	for (cache_ent* ce = cel->lru; ce != nullptr; ce = ce->next) {
		if (ce == wanted)
			return true;
	}
	return false;
}

}  // namespace

void dump_cache_list(void)
{
	printf("NORMAL BLOCKS\n");
	real_dump_cache_list(&bc.normal);
	printf("LOCKED BLOCKS\n");
	real_dump_cache_list(&bc.locked);
	printf("cur blocks %d, max blocks %d ht @ 0x%lx\n", bc.cur_blocks, bc.max_blocks, ptrl(&bc.ht));
}

void dump_lists(void)
{
	printf("LOCKED 0x%x  (tail 0x%x, head 0x%x)\n", ptr32(&bc.locked), ptr32(bc.locked.lru),
		ptr32(bc.locked.mru));
	dump_entries(&bc.locked);
	printf("NORMAL 0x%x  (tail 0x%x, head 0x%x)\n", ptr32(&bc.normal), ptr32(bc.normal.lru),
		ptr32(bc.normal.mru));
	dump_entries(&bc.normal);
}

void check_lists(void)
{
	// Trails the walk by one entry. After an empty list it is still null, so the mru pointer must
	// be null too.
	cache_ent* last = nullptr;
	for (cache_ent* ce = bc.normal.lru; ce != nullptr; ce = ce->next) {
		if (on_list(&bc.locked, ce))
			panic("1:ce @ 0x%x is in two lists(cel 0x%x &LOCKED)\n", ptr32(ce), ptr32(&bc.normal));
		last = ce;
	}
	if (last != bc.normal.mru)
		panic("*** last element in list != cel mru (ce 0x%x, cel 0x%x)\n", ptr32(last), ptr32(&bc.normal));

	last = nullptr;
	for (cache_ent* ce = bc.locked.lru; ce != nullptr; ce = ce->next) {
		if (on_list(&bc.normal, ce))
			panic("3:ce @ 0x%x is in two lists(cel 0x%x & DIRTY)\n", ptr32(ce), ptr32(&bc.locked));
		last = ce;
	}
	if (last != bc.locked.mru)
		panic("*** last element in list != cel mru (ce 0x%x, cel 0x%x)\n", ptr32(last), ptr32(&bc.locked));

	// First half of the pending rule: an entry that is dirty or carries a clone must have its
	// pending flag set, whether it is locked or not. The walk after this one tests the converse.
	for (cache_ent_list* list : {&bc.normal, &bc.locked}) {
		for (cache_ent* ce = list->lru; ce != nullptr; ce = ce->next) {
			if (((ce->flags & ENT_DIRTY) != 0 || ce->clone != nullptr) && !ce->pending)
				panic("*** ce 0x%x has something to write but is not pending\n", ptr32(ce));
		}
	}
	last = nullptr;
	for (cache_ent* ce = bc.pending.lru; ce != nullptr; ce = ce->pending_next) {
		// With last starting as null, this also requires the first pending entry to have no
		// predecessor.
		if (!ce->pending || ce->pending_prev != last)
			panic("*** pending list is broken at ce 0x%x\n", ptr32(ce));
		if ((ce->flags & ENT_DIRTY) == 0 && ce->clone == nullptr)
			panic("*** ce 0x%x is pending with nothing to write\n", ptr32(ce));
		last = ce;
	}
	if (last != bc.pending.mru)
		panic("*** last pending element != pending mru (ce 0x%x)\n", ptr32(last));
}

// Compares the entries reachable through both lists with the cur_blocks counter. prev ends as the
// last entry visited, which hints at where a broken chain stopped.
void check_bcache(const char* label)
{
	int count = 0;
	cache_ent* prev = nullptr;
	for (cache_ent* ce = bc.normal.lru; ce != nullptr; ce = ce->next, count++)
		prev = ce;
	for (cache_ent* ce = bc.locked.lru; ce != nullptr; ce = ce->next, count++)
		prev = ce;
	// Small differences are only printed. With cur_blocks at 100, a count of 84 prints a line and
	// 83 panics; a count above 100 never panics here.
	if (count < bc.cur_blocks - 16)
		panic("%s: count == %d, cur_blocks %d, prev 0x%x\n", label, count, bc.cur_blocks, ptr32(prev));
	if (count != bc.cur_blocks)
		printf("%s: count == %d, cur_blocks %d, prev 0x%x\n", label, count, bc.cur_blocks, ptr32(prev));
}

// Empty buckets are left out of the average, which is an integer division: chains of 1, 2 and 4
// give 7 / 3 = 2. The first figure in the summary is the length of the longest chain.
void print_hash_stats(void)
{
	int maxChain = 0;
	int chains = 0;
	int total = 0;
	for (int i = 0; i < bc.ht.max; i++) {
		int length = 0;
		for (hash_ent* he = bc.ht.table[i]; he != nullptr; he = he->next)
			length++;
		if (length == 0)
			continue;
		printf("bucket %3d : %3d\n", i, length);
		chains++;
		total += length;
		if (length > maxChain)
			maxChain = length;
	}
	// An empty table has no chains, so the test avoids dividing by zero.
	printf("max # of chains: %d,  average chain length %d\n", maxChain,
		chains > 0 ? total / chains : 0);
}

int do_dump(int /*argc*/, char** /*argv*/)
{
	dump_cache_list();
	return 1;
}

// Matches on block number alone, so one argument can report several entries when different devices
// cache the same number. "Clean" in the output means found on the normal list; the dirty flag is
// not consulted.
int do_find_block(int argc, char** argv)
{
	if (argc < 2) {
		printf("%s: needs a block # argument\n", argv[0]);
		return 1;
	}
	for (int i = 1; i < argc; i++) {
		// Base 0 accepts decimal, 0x hex and leading-zero octal, so 010 looks for block 8. Text
		// that is not a number becomes 0 and looks for block 0.
		off_t bnum = strtoll(argv[i], nullptr, 0);
		for (cache_ent* ce = bc.normal.lru; ce != nullptr; ce = ce->next) {
			if (ce->block_num == bnum) {
				printf("found clean bnum %ld @ 0x%lx (data @ 0x%lx)\n", static_cast<long>(bnum),
					ptrl(ce), ptrl(ce->data));
			}
		}
		for (cache_ent* ce = bc.locked.lru; ce != nullptr; ce = ce->next) {
			if (ce->block_num == bnum) {
				printf("found locked bnum %ld @ 0x%lx (data @ 0x%lx)\n", static_cast<long>(bnum),
					ptrl(ce), ptrl(ce->data));
			}
		}
	}
	return 0;
}

// Maps an address back to the block whose data buffer contains it; an address inside a clone is
// not looked up.
int do_find_data(int argc, char** argv)
{
	if (argc < 2) {
		printf("%s: needs a block # argument\n", argv[0]);
		return 1;
	}
	for (int i = 1; i < argc; i++) {
		uintptr_t address = strtoull(argv[i], nullptr, 0);
		for (cache_ent* ce = bc.normal.lru; ce != nullptr; ce = ce->next) {
			uintptr_t data = reinterpret_cast<uintptr_t>(ce->data);
			// The end is exclusive, so adjoining buffers can't both match. For data at 0x1000 and
			// a bsize of 1024, 0x13ff matches and 0x1400 does not.
			if (address >= data && address < data + ce->bsize) {
				printf("found normal data ptr for bnum %ld @ ce 0x%lx\n",
					static_cast<long>(ce->block_num), ptrl(ce));
			}
		}
		for (cache_ent* ce = bc.locked.lru; ce != nullptr; ce = ce->next) {
			uintptr_t data = reinterpret_cast<uintptr_t>(ce->data);
			if (address >= data && address < data + ce->bsize) {
				printf("found locked data ptr for bnum %ld @ ce 0x%lx\n",
					static_cast<long>(ce->block_num), ptrl(ce));
			}
		}
	}
	return 0;
}
