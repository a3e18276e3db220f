// Installed file systems and mounted name spaces of the kernel emulation.
//
// A file system is installed once (install_file_system) and counted by its
// installation and by each mount.  A name space is one mounted volume; it is
// found by id through `nstab` (slot id mod nns) and is invisible to nsidtons
// while it shuts down.  Ids are never reused at once: the next id to try only
// moves forward.
//
// Locking: `vnlock` guards nstab, the name-space list and every nspace record;
// `fstablock` guards fstab searches and the file systems' reference counts
// (install_file_system runs at start-up only and takes no lock).
#pragma once

#include "kernel/fsproto.h"
#include "kernel/lock.h"
#include "kernel/vnode.h"

struct fsystem {
	int32_t fsid;
	bool fixed;                   // never unloaded
	int32_t aid;                  // add-on image, -1 when linked in
	char name[B_OS_NAME_LENGTH];
	int rcnt;                     // installation plus mounts
	vnode_ops ops;                // a private copy
};

struct nspace {
	nspace_id nsid;
	int32_t dev;      // host device of the mounted device file, -1 without one
	int64_t ino;      // host inode of it, -1 without one
	fsystem* fs;
	vnlist vnodes;    // its records; new ones at the head; num not maintained
	void* data;       // the volume cookie mount returned
	vnode* root;
	vnode* mount;     // the covered vnode; null for the root name space
	nspace* prev;
	nspace* next;
	char shutdown;    // being unmounted
};

extern int nns;  // name-space slots
extern int nfs;  // file-system slots
extern nspace** nstab;
extern nspace* nshead;
extern nspace_id nxnsid;
extern fsystem** fstab;
extern int32_t nxfsid;
extern lock fstablock;

// Callers hold vnlock.  The mounted, not shutting-down name space of that id,
// or null.
nspace* nsidtons(nspace_id nsid);

// The installed file system of that name with one more reference, or null.
fsystem* inc_file_system(const char* name);
void dec_file_system(fsystem* fs);
// No add-ons are loaded in the emulation: always null.
fsystem* load_file_system(const char* name);
void unload_file_system(fsystem* fs);
