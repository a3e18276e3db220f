// A fixture that runs the host kernel (block cache and vnode layer) for one
// test, and helpers over its system calls.
#pragma once

#include "addon/loader.h"
#include "kernel/syscalls.h"
#include "tests/support/status_assert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kel_test {

class HostKernel : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_STATUS(B_OK, start_host_kernel());
		fStarted = true;
	}

	void TearDown() override
	{
		// Add-ons go only after the kernel that holds their tables; one that
		// would not stop (a volume left mounted) keeps them.
		status_t stopped = fStarted ? stop_host_kernel() : B_OK;
		EXPECT_STATUS(B_OK, stopped);
		if (stopped == B_OK)
			unload_addon(&fAddon);
	}

	bool fStarted = false;
	kel_addon fAddon{};
	char fMessage[kAddonMessageSize] = {};
};

// The names in the directory at `path`, read one entry at a time; the
// status of the first failing call goes through `status`.
inline std::vector<std::string> list_names(const char* path, status_t* status)
{
	std::vector<std::string> names;
	*status = B_OK;
	int fd = sys_opendir(true, -1, path, false);
	if (fd < 0) {
		*status = fd;
		return names;
	}
	alignas(kernel::dirent) char buffer[sizeof(kernel::dirent) + B_FILE_NAME_LENGTH];
	kernel::dirent* entry = reinterpret_cast<kernel::dirent*>(buffer);
	while (true) {
		int count = sys_readdir(true, fd, entry, sizeof(buffer), 1);
		if (count < 0)
			*status = count;
		if (count <= 0)
			break;
		names.push_back(entry->d_name);
	}
	status_t closed = sys_closedir(true, fd);
	if (*status == B_OK)
		*status = closed;
	return names;
}

}  // namespace kel_test
