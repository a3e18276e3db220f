// A fixture that mounts an in-memory volume at /myfs through the shell's own
// start-up and runs command lines as the loop does.
#pragma once

#include "kernel/initfs.h"
#include "kernel/syscalls.h"
#include "platform/status.h"
#include "shell/argv.h"
#include "shell/kelcli.h"
#include "shell/load_commands.h"
#include "tests/support/MemFs.h"
#include "tests/support/TempDir.h"
#include "tests/support/status_assert.h"
#include "tests/unit/shell/ShellIo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace kel_test {

class ShellVolumeTest : public ::testing::Test {
protected:
	// The volume's operations; a test may change them before SetUp runs.
	vnode_ops fOps = *MemFs::ExtendedOps();

	void SetUp() override
	{
		ASSERT_FALSE(fDir.Path().empty());
		fImage = fDir.File("image");
		std::ofstream(fImage) << "image";
		ASSERT_STATUS(B_OK, init_fs(fImage.c_str(), &fOps, kInitFsName, nullptr));
		fMounted = true;
	}

	void TearDown() override
	{
		wait_for_copy_threads();
		close_current_file_if_open();
		// Live queries outlive commands; they must not outlive the volume.
		for (int slot = 0; slot < kMaxLiveQueries; slot++) {
			// A test may have made the close fail on purpose; the cookie
			// is freed either way.
			if (gQueryCookie[slot] != nullptr)
				ignore_status(sys_close_query(true, -1, "/myfs/.", gQueryCookie[slot]));
			gQueryCookie[slot] = nullptr;
			free(gQueryString[slot]);
			gQueryString[slot] = nullptr;
		}
		if (fMounted) {
			EXPECT_STATUS(B_OK, shutdown_fs());
		}
	}

	// Runs one command line as the loop would and answers what it printed.
	static std::string Run(const std::string& line)
	{
		std::vector<char> text(line.begin(), line.end());
		text.push_back('\0');
		int argc;
		char** argv = build_argv(text.data(), &argc);
		if (argv == nullptr || argc == 0) {
			free(argv);
			return "<no command>";
		}
		const cmd_entry* row = find_command(argv[0]);
		StdoutCapture capture;
		if (row != nullptr)
			row->func(argc, argv);
		std::string output = capture.Take();
		free(argv);
		return row != nullptr ? output : "<no row>";
	}

	static kernel::stat Stat(const char* path)
	{
		kernel::stat st;
		memset(&st, 0, sizeof(st));
		st.st_size = -1;
		// A path that cannot be read answers the size -1 set above.
		ignore_status(sys_rstat(true, -1, path, &st, true));
		return st;
	}

	static bool Exists(const std::string& path) { return Stat(path.c_str()).st_size >= 0; }

	static MemFs* Volume() { return MemFs::Find(static_cast<nspace_id>(Stat("/myfs").st_dev)); }

	static std::string VolumeFile(const char* path)
	{
		int fd = sys_open(true, -1, path, OPEN_READ_ONLY, 0, false);
		if (fd < 0)
			return std::string("<") + status_text(fd) + ">";
		std::string content;
		char buffer[1000];
		ssize_t got;
		while ((got = sys_read(true, fd, buffer, sizeof(buffer))) > 0)
			content.append(buffer, got);
		EXPECT_EQ(B_OK, sys_close(true, fd));
		return content;
	}

	std::string HostFile(const char* name, const std::string& content)
	{
		std::string path = fDir.File(name);
		std::ofstream(path, std::ios::binary) << content;
		return path;
	}

	TempDir fDir;
	std::string fImage;  // the host file named as the device
	bool fMounted = false;
};

inline std::string status_line(const std::string& prefix, status_t status)
{
	return prefix + status_text(status) + "\n";
}

inline size_t count_of(const std::string& text, const std::string& part)
{
	size_t count = 0;
	for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
		count++;
	return count;
}

}  // namespace kel_test
