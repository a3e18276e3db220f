/*
 * Answers the process's effective ids unless a non-negative override is stored; uid and gid are
 * overridden independently, and relaxed atomics suffice because no other data is published through
 * them.
 */
#include "core/Caller.h"

#include <atomic>

#include <unistd.h>

namespace {

// -1: the process's own id.
std::atomic<int64_t> sTestUid{-1};
std::atomic<int64_t> sTestGid{-1};

}  // namespace

uid_t kel_caller_uid()
{
	int64_t uid = sTestUid.load(std::memory_order_relaxed);
	return uid >= 0 ? uid_t(uid) : geteuid();
}

gid_t kel_caller_gid()
{
	int64_t gid = sTestGid.load(std::memory_order_relaxed);
	return gid >= 0 ? gid_t(gid) : getegid();
}

void kel_set_caller_for_testing(int64_t uid, int64_t gid)
{
	sTestUid.store(uid < 0 ? -1 : uid, std::memory_order_relaxed);
	sTestGid.store(gid < 0 ? -1 : gid, std::memory_order_relaxed);
}
