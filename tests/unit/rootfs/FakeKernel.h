// A minimal kernel for driving one file system's table directly.  It keeps a
// reference count per vnode and calls read_vnode, write_vnode and
// remove_vnode (reenter true) the way the kernel does, but keeps no idle
// vnodes: a vnode whose last reference goes is written back at once, so that
// the next get_vnode must read it again.
//
// The kernel services of fsproto.h are defined by FakeKernel.cpp; a test
// binary with it must not link the kernel emulation.
#pragma once

#include "kernel/fsproto.h"

#include <map>

struct FakeKernel {
	struct Entry {
		void* node;
		int refs;
		bool removed;
	};

	const vnode_ops* ops = nullptr;
	void* ns = nullptr;
	nspace_id nsid = 0;
	std::map<vnode_id, Entry> vnodes;
	int readCalls = 0;
	int writeCalls = 0;
	int removeCalls = 0;
	// When not B_OK, the next new_vnode fails with it.
	status_t failNewVnode = B_OK;

	// The kernel whose services are in effect.
	static FakeKernel* current;

	int Refs(vnode_id vnid) const
	{
		auto it = vnodes.find(vnid);
		return it == vnodes.end() ? 0 : it->second.refs;
	}

	void* Node(vnode_id vnid) const
	{
		auto it = vnodes.find(vnid);
		return it == vnodes.end() ? nullptr : it->second.node;
	}
};
