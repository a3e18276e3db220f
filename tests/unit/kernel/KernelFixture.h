// A booted kernel emulation for tests: a MemFs volume as the root of the tree
// (name space 1) and a second MemFs volume mounted on "/mnt".  TearDown closes
// every descriptor, unmounts and takes the layer down, and fails the test when
// that is refused, which is how a leaked vnode reference shows.
#pragma once

#include "kernel/fd.h"
#include "kernel/nspace.h"
#include "kernel/syscalls.h"
#include "kernel/vnode.h"
#include "platform/debug.h"
#include "tests/support/MemFs.h"
#include "tests/support/status_assert.h"

#include <gtest/gtest.h>

#include <string>

namespace kel_test {

class KernelTest : public ::testing::Test {
protected:
	static int sPanics;
	static void CountPanic(const char*) { sPanics++; }

	void SetUp() override
	{
		sPanics = 0;
		fPreviousHook = set_debugger_hook(CountPanic);
		MemFs::Events().clear();
		ASSERT_STATUS(B_OK, init_vnode_layer_with(MemFs::Ops()));
		fRoot = MemFs::Find(1);
		ASSERT_NE(nullptr, fRoot);
		ASSERT_STATUS(B_OK, sys_mkdir(true, -1, "/mnt", 0755));
		ASSERT_NE(nullptr, install_file_system(MemFs::Ops(), "memfs", true, -1));
		void* volume = sys_mount(true, "memfs", -1, "/mnt", nullptr, 0, nullptr, 0);
		ASSERT_NE(nullptr, volume);
		fVolume = static_cast<MemFs*>(volume);
	}

	void TearDown() override
	{
		for (int fd = 0; fd < max_glb_file; fd++) {
			// Closes whatever a test left open; a slot that is not open answers an error.
			ignore_status(sys_close(true, fd));
			// Closes whatever a test left open; a slot that is not open answers an error.
			ignore_status(sys_closedir(true, fd));
		}
		for (const std::string& where : fMounted)
			EXPECT_EQ(B_OK, sys_unmount(true, -1, where.c_str()));
		if (fVolume != nullptr) {
			EXPECT_STATUS(B_OK, sys_unmount(true, -1, "/mnt"));
		}
		EXPECT_STATUS(B_OK, uninit_vnode_layer());
		set_debugger_hook(fPreviousHook);
	}

	// Makes a file through the system calls and closes it again.
	void MakeFile(const char* path, const std::string& contents = std::string())
	{
		int fd = sys_open(true, -1, path, OPEN_CREATE | OPEN_READ_WRITE, 0644, false);
		ASSERT_GE(fd, 0) << path << ": " << StatusString(fd);
		if (!contents.empty()) {
			ASSERT_EQ(ssize_t(contents.size()),
				sys_write(true, fd, contents.data(), contents.size()));
		}
		ASSERT_STATUS(B_OK, sys_close(true, fd));
	}

	int InUse() { return vnode_pool_count(VN_POOL_USED); }
	int Idle() { return vnode_pool_count(VN_POOL_IDLE); }

	MemFs* fRoot = nullptr;
	MemFs* fVolume = nullptr;
	std::vector<std::string> fMounted;  // further mounts TearDown takes down
	debugger_hook fPreviousHook = nullptr;
};

}  // namespace kel_test
