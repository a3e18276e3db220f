// The kernel's notification services.  The emulation delivers nothing: node
// monitoring and live-query updates are printed, select events dropped.
#include "kernel/fsproto.h"

#include <cstdio>

static const char* notification_name(int op)
{
	switch (op) {
		case B_ENTRY_CREATED:
			return "B_ENTRY_CREATED";
		case B_ENTRY_REMOVED:
			return "B_ENTRY_REMOVED";
		case B_ENTRY_MOVED:
			return "B_ENTRY_MOVED";
		case B_STAT_CHANGED:
			return "B_STAT_CHANGED";
		case B_ATTR_CHANGED:
			return "B_ATTR_CHANGED";
		case B_DEVICE_MOUNTED:
			return "B_DEVICE_MOUNTED";
		case B_DEVICE_UNMOUNTED:
			return "B_DEVICE_UNMOUNTED";
		default:
			return "unknown operation...";
	}
}

status_t notify_listener(int op, nspace_id, vnode_id, vnode_id, vnode_id, const char*)
{
	printf("notify_listener: %s\n", notification_name(op));
	return B_OK;
}

status_t send_notification(int32_t port, int32_t token, uint32_t, int32_t op, nspace_id,
	nspace_id, vnode_id, vnode_id, vnode_id, const char* name)
{
	printf("send_notification... op = %s, name = %s, port = %ld, token = %ld\n",
		op == B_ENTRY_CREATED ? "B_ENTRY_CREATED" : "B_ENTRY_REMOVED",
		name != nullptr ? name : "(null)", static_cast<long>(port), static_cast<long>(token));
	return B_OK;
}

void notify_select_event(selectsync*, uint32_t)
{
}
