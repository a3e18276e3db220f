// A hook that takes over the delivery of live-query updates.
//
// Without a hook, send_notification prints each update (the shell's
// emulation has no ports to deliver to, and its output is what its sessions
// compare).  A host that serves live queries itself (kelfs-fuse) sets a hook
// and receives every update instead; setting null brings the printing back.
//
// The hook is called on the file system's thread that made the change, with
// the volume's locks held: it must only record the update and return, never
// call into the volume.  It may be called from several threads at once.
// The hook is set or cleared only while no live query is open on any volume
// (so that no update is on its way to the previous one): a host sets it
// before it opens its first live query and clears it after closing its last.
#pragma once

#include "kernel/fsproto.h"
#include "platform/status.h"

typedef void (*notification_hook)(void* data, int32_t port, int32_t token, uint32_t what,
	int32_t op, nspace_id nsida, nspace_id nsidb, vnode_id vnida, vnode_id vnidb,
	vnode_id vnidc, const char* name);

// Answers B_OK, or B_NO_MEMORY (and the previous hook stays).
KEL_MUST_CHECK status_t set_notification_hook(notification_hook hook, void* data);
