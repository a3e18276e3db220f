// Descriptor tables and open-file records.
//
// An `ofile` is one opening, shared by every slot that refers to it (dup).
// `ocnt` counts the slots holding it: when it drops to 0 the file system's
// close step runs.  `rcnt` counts the slots plus the calls using it right now
// (get_fd/put_fd): when it drops to 0 the free step runs (free_cookie, the
// vnode released, the record freed), which may be after the close when a call
// on another thread still uses the opening.  Both counts change atomically.
//
// Locking: each table's `lock` guards its slots and bitmaps and is held only
// while they are read or changed, never while a file system is called.  The
// position of a record is read and advanced without a lock.
#pragma once

#include "kernel/fsproto.h"
#include "kernel/lock.h"
#include "kernel/vnode.h"
#include "platform/status.h"

enum {
	FD_FILE = 1,
	FD_DIR = 2,
	FD_WD = 4,
	FD_ANY = FD_FILE | FD_DIR | FD_WD,
};

struct ofile {
	int16_t type;        // FD_FILE, FD_DIR or FD_WD
	uint16_t flags;      // reserved, 0
	vnode* vn;           // referenced by the record
	void* cookie;
	volatile int32_t rcnt;
	volatile int32_t ocnt;
	int64_t pos;
	int omode;           // as given to sys_open; 0 for directories
};

struct fdarray {
	int32_t rcnt;        // references to the table itself
	struct lock lock;    // "fdlock"
	int num;             // slots
	uint32_t* alloc;     // slots in use, bit n for slot n
	uint32_t* coes;      // close-on-exec flags, same layout
	ofile** fds;         // num pointers, null where free
};

// The process's I/O context, made at its first use.
struct ioctx {
	struct lock lock;    // guards cwd
	int kerrno;          // reserved
	vnode* cwd;          // referenced; null until sys_chdir
	fdarray* fds;        // the process's own table; never made in the emulation
};

extern int max_glb_file;
extern fdarray* global_fds;

ioctx* get_cur_ioctx();

// One allocation holding header, slots and both bitmaps, all zeroed; null when
// memory or the lock cannot be had.
fdarray* new_fds(int num);
// Closes and releases every record of the table, deletes its lock, frees it.
void free_fds(fdarray* table);

// The record in slot fd when its type shares a bit with `mask`, with one more
// rcnt; null otherwise (out of range, empty, wrong type).
ofile* get_fd(bool kernel, int fd, int mask);
void put_fd(ofile* f);

// Installs `f` (or, when f is null, the record of slot `fd`: a duplicate) in
// slot `nfd`, or in the lowest free slot when nfd is negative.  Answers the
// slot, B_NO_MORE_FDS (table full) or B_FILE_ERROR; on failure the counts are
// as before.  A record that nfd held before is closed and released.
int new_fd(bool kernel, int nfd, ofile* f, int fd, bool coe);
// Empties slot fd if it holds a record of exactly `type` (else B_FILE_ERROR);
// answers the result of the close step when this was the last slot.
KEL_MUST_CHECK status_t remove_fd(bool kernel, int fd, int type);

KEL_MUST_CHECK status_t get_coe(bool kernel, int fd, int type, bool* coe);
KEL_MUST_CHECK status_t set_coe(bool kernel, int fd, int type, bool coe);
KEL_MUST_CHECK status_t get_omode(bool kernel, int fd, int type, int* omode);
// Makes a working-directory record for `vn` in the lowest free slot; the
// record takes over the caller's reference on success.
KEL_MUST_CHECK status_t alloc_wd_fd(bool kernel, vnode* vn, bool coe, int* fd);
