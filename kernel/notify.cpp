// The kernel's notification services.  The emulation delivers nothing: node
// monitoring and live-query updates are printed, select events dropped; a
// host may take live-query updates over with a hook (kernel/notify.h).
#include "kernel/notify.h"

#include <atomic>
#include <cstdio>
#include <new>

namespace {

// The hook and its data are published together: a caller never sees one
// without the other.
struct hook_record {
	notification_hook hook;
	void* data;
};

std::atomic<const hook_record*> sHook{nullptr};

}  // namespace

status_t set_notification_hook(notification_hook hook, void* data)
{
	const hook_record* record = nullptr;
	if (hook != nullptr) {
		record = new (std::nothrow) hook_record{hook, data};
		if (record == nullptr)
			return B_NO_MEMORY;
	}
	// No update is on its way to the previous record (the caller's rule).
	delete sHook.exchange(record, std::memory_order_acq_rel);
	return B_OK;
}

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

status_t send_notification(int32_t port, int32_t token, uint32_t what, int32_t op,
	nspace_id nsida, nspace_id nsidb, vnode_id vnida, vnode_id vnidb, vnode_id vnidc,
	const char* name)
{
	const hook_record* record = sHook.load(std::memory_order_acquire);
	if (record != nullptr) {
		record->hook(record->data, port, token, what, op, nsida, nsidb, vnida, vnidb, vnidc,
			name);
		return B_OK;
	}
	printf("send_notification... op = %s, name = %s, port = %ld, token = %ld\n",
		op == B_ENTRY_CREATED ? "B_ENTRY_CREATED" : "B_ENTRY_REMOVED",
		name != nullptr ? name : "(null)", static_cast<long>(port), static_cast<long>(token));
	return B_OK;
}

void notify_select_event(selectsync*, uint32_t)
{
}
