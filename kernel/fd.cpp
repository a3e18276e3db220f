// Descriptor tables and the steps that install, remove, close and free
// open-file records.
#include "kernel/fd.h"

#include "kernel/nspace.h"
#include "platform/debug.h"

#include <cstdlib>
#include <new>

int max_glb_file;
fdarray* global_fds;

static const int kBitsPerWord = 32;

static int bitmap_words(int num)
{
	// Rounds up: 32 slots give 63 / 32 = 1 word, 33 slots give 64 / 32 = 2.
	return (num + kBitsPerWord - 1) / kBitsPerWord;
}

static void set_bit(uint32_t* map, int n, bool on)
{
	uint32_t mask = 1u << (n % kBitsPerWord);
	if (on)
		map[n / kBitsPerWord] |= mask;
	else
		map[n / kBitsPerWord] &= ~mask;
}

static bool test_bit(const uint32_t* map, int n)
{
	return (map[n / kBitsPerWord] >> (n % kBitsPerWord)) & 1;
}

static ioctx* make_ioctx()
{
	static ioctx context;
	// Without its lock the descriptor table would be shared unguarded, and
	// there is no caller to tell: stop here.
	if (new_lock(&context.lock, "ioctx") != B_OK)
		kernel_debugger("no lock for the descriptor table");
	return &context;
}

ioctx* get_cur_ioctx()
{
	// Made at its first use; the language makes that first use thread-safe.
	static ioctx* context = make_ioctx();
	return context;
}

static fdarray* table_for(bool kernel)
{
	// global_fds is null until a table is assigned, so each caller tests the result before taking
	// the lock.
	return kernel ? global_fds : get_cur_ioctx()->fds;
}

fdarray* new_fds(int num)
{
	if (num <= 0)
		return nullptr;
	size_t words = bitmap_words(num);
	// Header, slot pointers and both bitmaps share one block, so a single free releases them. With
	// 40 slots each bitmap takes 2 words. The zero fill leaves every slot null and marked free.
	size_t size = sizeof(fdarray) + num * sizeof(ofile*) + 2 * words * sizeof(uint32_t);
	char* block = static_cast<char*>(calloc(1, size));
	if (block == nullptr)
		return nullptr;
	fdarray* table = reinterpret_cast<fdarray*>(block);
	if (new_lock(&table->lock, "fdlock") < B_OK) {
		free(block);
		return nullptr;
	}
	table->rcnt = 1;
	table->num = num;
	table->fds = reinterpret_cast<ofile**>(block + sizeof(fdarray));
	table->alloc = reinterpret_cast<uint32_t*>(table->fds + num);
	table->coes = table->alloc + words;
	return table;
}

// ---- The close and free steps ------------------------------------------------

static status_t close_ofile(ofile* f)
{
	nspace* ns = f->vn->ns;
	// A record that is neither file nor directory, such as FD_WD, has no close hook to call.
	switch (f->type) {
		case FD_FILE:
			return ns->fs->ops.close(ns->data, f->vn->data, f->cookie);
		case FD_DIR:
			return ns->fs->ops.closedir(ns->data, f->vn->data, f->cookie);
		default:
			return B_OK;
	}
}

static void free_ofile(ofile* f)
{
	nspace* ns = f->vn->ns;
	if (f->type == FD_FILE && ns->fs->ops.free_cookie != nullptr)
		ns->fs->ops.free_cookie(ns->data, f->vn->data, f->cookie);
	else if (f->type == FD_DIR && ns->fs->ops.free_dircookie != nullptr)
		ns->fs->ops.free_dircookie(ns->data, f->vn->data, f->cookie);
	// Comes after the hooks, which still read the vnode's data and its namespace.
	dec_vnode(f->vn, false);
	delete f;
}

void put_fd(ofile* f)
{
	// atomic_add answers the value before the change, so 1 means this call dropped the last use.
	if (atomic_add(&f->rcnt, -1) == 1)
		free_ofile(f);
}

// A slot has let go of `f`: the close step when it was the last slot, then
// the free step when nothing else uses the record.
static status_t release_slot(ofile* f)
{
	// ocnt counts slots, while rcnt counts slots plus users from get_fd. If a slot is removed
	// while one such user is active, ocnt goes 1 to 0 and the close step runs now, but rcnt goes 2
	// to 1 and the free step waits for that user's put_fd. The slot's own rcnt is dropped last, so
	// the record outlives its close.
	status_t status = B_OK;
	if (atomic_add(&f->ocnt, -1) == 1)
		status = close_ofile(f);
	put_fd(f);
	return status;
}

void free_fds(fdarray* table)
{
	if (table == nullptr)
		return;
	// The table lock is not taken here, so nobody else may still be using the table.
	for (int i = 0; i < table->num; i++) {
		ofile* f = table->fds[i];
		table->fds[i] = nullptr;
		if (f != nullptr)
			release_slot(f);
	}
	// Tearing down: a semaphore that cannot be deleted is only an id that is never used again.
	ignore_status(free_lock(&table->lock));
	free(table);
}

// ---- Slots -------------------------------------------------------------------

ofile* get_fd(bool kernel, int fd, int mask)
{
	fdarray* table = table_for(kernel);
	if (table == nullptr)
		return nullptr;
	LOCK(table->lock);
	ofile* f = fd >= 0 && fd < table->num ? table->fds[fd] : nullptr;
	// The count rises under the lock, so a concurrent remove_fd cannot free the record first. The
	// caller gives it back with put_fd. The mask may admit several types.
	if (f != nullptr && (f->type & mask) != 0)
		atomic_add(&f->rcnt, 1);
	else
		f = nullptr;
	UNLOCK(table->lock);
	return f;
}

// Table lock held: the lowest free slot, or -1.
static int lowest_free_slot(const fdarray* table)
{
	int words = bitmap_words(table->num);
	for (int w = 0; w < words; w++) {
		if (table->alloc[w] == ~0u)
			continue;
		for (int bit = 0; bit < kBitsPerWord; bit++) {
			int slot = w * kBitsPerWord + bit;
			// The last word can reach past the table: with 40 slots, two words cover 64 bits, and
			// bit 40 must not be handed out.
			if (slot >= table->num)
				return -1;
			if (!test_bit(table->alloc, slot))
				return slot;
		}
	}
	return -1;
}

int new_fd(bool kernel, int nfd, ofile* f, int fd, bool coe)
{
	fdarray* table = table_for(kernel);
	if (table == nullptr)
		return B_FILE_ERROR;
	LOCK(table->lock);
	// Without a record this duplicates slot fd, and the two slots then share one record.
	if (f == nullptr) {
		f = fd >= 0 && fd < table->num ? table->fds[fd] : nullptr;
		if (f == nullptr) {
			UNLOCK(table->lock);
			return B_FILE_ERROR;
		}
	}
	int slot = nfd;
	if (slot < 0)
		slot = lowest_free_slot(table);
	if (slot < 0 || slot >= table->num) {
		UNLOCK(table->lock);
		// A full table and a requested slot out of range get different errors.
		return nfd < 0 ? B_NO_MORE_FDS : B_FILE_ERROR;
	}
	// Counted before the old record is released: when a slot is duplicated onto itself, ocnt goes
	// 1, 2, 1 and the file is not closed.
	atomic_add(&f->rcnt, 1);
	atomic_add(&f->ocnt, 1);
	ofile* replaced = table->fds[slot];
	table->fds[slot] = f;
	set_bit(table->alloc, slot, true);
	set_bit(table->coes, slot, coe);
	UNLOCK(table->lock);

	// Done after unlocking, so the file system's hooks run without the table lock. The close
	// status of the replaced record is dropped.
	if (replaced != nullptr)
		release_slot(replaced);
	return slot;
}

status_t remove_fd(bool kernel, int fd, int type)
{
	fdarray* table = table_for(kernel);
	if (table == nullptr)
		return B_FILE_ERROR;
	LOCK(table->lock);
	ofile* f = fd >= 0 && fd < table->num ? table->fds[fd] : nullptr;
	// The type must match exactly, unlike the mask in get_fd.
	if (f == nullptr || f->type != type) {
		UNLOCK(table->lock);
		return B_FILE_ERROR;
	}
	// Emptied under the lock, so of two concurrent removals only one finds the record. The slot
	// stays free even if the close step then fails.
	table->fds[fd] = nullptr;
	set_bit(table->alloc, fd, false);
	set_bit(table->coes, fd, false);
	UNLOCK(table->lock);
	return release_slot(f);
}

// Table lock held: the record of slot fd when it has exactly `type`.
static ofile* slot_of_type(fdarray* table, int fd, int type)
{
	ofile* f = fd >= 0 && fd < table->num ? table->fds[fd] : nullptr;
	return f != nullptr && f->type == type ? f : nullptr;
}

status_t get_coe(bool kernel, int fd, int type, bool* coe)
{
	fdarray* table = table_for(kernel);
	if (table == nullptr)
		return B_FILE_ERROR;
	LOCK(table->lock);
	ofile* f = slot_of_type(table, fd, type);
	if (f != nullptr)
		*coe = test_bit(table->coes, fd);
	UNLOCK(table->lock);
	// Only the pointer is compared after unlocking; the record is not read, since no count was
	// taken on it.
	return f != nullptr ? B_OK : B_FILE_ERROR;
}

status_t set_coe(bool kernel, int fd, int type, bool coe)
{
	fdarray* table = table_for(kernel);
	if (table == nullptr)
		return B_FILE_ERROR;
	LOCK(table->lock);
	ofile* f = slot_of_type(table, fd, type);
	if (f != nullptr)
		set_bit(table->coes, fd, coe);
	UNLOCK(table->lock);
	return f != nullptr ? B_OK : B_FILE_ERROR;
}

status_t get_omode(bool kernel, int fd, int type, int* omode)
{
	fdarray* table = table_for(kernel);
	if (table == nullptr)
		return B_FILE_ERROR;
	LOCK(table->lock);
	ofile* f = slot_of_type(table, fd, type);
	// Read under the lock, because the slot's count is all that keeps the record alive here.
	if (f != nullptr)
		*omode = f->omode;
	UNLOCK(table->lock);
	return f != nullptr ? B_OK : B_FILE_ERROR;
}

status_t alloc_wd_fd(bool kernel, vnode* vn, bool coe, int* fd)
{
	ofile* f = new (std::nothrow) ofile{};
	if (f == nullptr)
		return B_NO_MEMORY;
	f->type = FD_WD;
	// No reference is taken on the vnode: freeing the record drops one, so on success the caller's
	// passes to the record.
	f->vn = vn;
	int slot = new_fd(kernel, -1, f, -1, coe);
	if (slot < 0) {
		// new_fd fails before it raises any count, so a plain delete is enough and the vnode
		// reference stays with the caller.
		delete f;
		return slot;
	}
	*fd = slot;
	return B_OK;
}
