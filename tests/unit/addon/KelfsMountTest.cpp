// kelfs.so loaded into the host kernel and mounting a fresh image of the
// formatter; and the kelfs_host program end to end.
#include "tests/unit/addon/HostCommand.h"
#include "tests/unit/addon/HostKernel.h"

#include "kernel/fsproto.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kel_test::HostKernel;
using kel_test::list_names;
using kel_test::run_in;
using kel_test::run_result;
using kel_test::TempDir;

constexpr const char* kFsName = "kel";
// The kelfs_host messages expected below name this mount point too.
constexpr const char* kMountPoint = "/kel";
constexpr const char* kVolumeName = "addon volume";

// A fresh volume made by the formatter; empty when that failed.
std::string make_image(const TempDir& dir)
{
	std::string image = dir.File("image");
	// The quotes keep the space in the volume name from splitting it into two arguments.
	run_result made = run_in(dir, std::string(MKKELFS_PATH) + " -n '" + kVolumeName + "' '"
		+ image + "' 8M");
	if (made.exit_code != 0) {
		// ASSERT macros cannot be used in a function that returns a value, so the failure is
		// recorded here and callers test for the empty path.
		ADD_FAILURE() << "mkkelfs failed (" << made.exit_code << "): " << made.err;
		return "";
	}
	return image;
}

class KelfsVolume : public HostKernel {
protected:
	void SetUp() override
	{
		HostKernel::SetUp();
		// A failed ASSERT in the base SetUp returns only from that function; without this test the
		// set-up would go on without a running kernel.
		if (HasFatalFailure())
			return;
		ASSERT_FALSE(fDir.Path().empty());
		fImage = make_image(fDir);
		ASSERT_FALSE(fImage.empty());
	}

	// Mounts the image through the loaded kelfs.so; the volume cookie goes
	// to fVolume.
	status_t Mount()
	{
		// The first call loads the add-on and mounts in one step. The add-on stays loaded across
		// an unmount, so later calls only mount; TearDown unloads it.
		if (fAddon.image == nullptr) {
			return mount_addon_image(KELFS_PATH, kFsName, fImage.c_str(), kMountPoint, 0,
				&fAddon, &fVolume, fMessage, sizeof(fMessage));
		}
		return mount_addon_volume(kFsName, fImage.c_str(), kMountPoint, 0, &fVolume, fMessage,
			sizeof(fMessage));
	}

	// Lives until the fixture is destroyed, after TearDown, so the image outlasts the kernel that
	// uses it.
	TempDir fDir;
	std::string fImage;
	void* fVolume = nullptr;
};

TEST_F(KelfsVolume, LoadsWithVersionTwoAndAVolumeTable)
{
	ASSERT_STATUS(B_OK, load_addon(KELFS_PATH, &fAddon, fMessage, sizeof(fMessage))) << fMessage;
	EXPECT_EQ(fAddon.version, 2);
	// Fatal, because the lines below read through the pointer.
	ASSERT_NE(fAddon.ops, nullptr);
	EXPECT_NE(fAddon.ops->read_vnode, nullptr);
	EXPECT_NE(fAddon.ops->mount, nullptr);
	EXPECT_NE(fAddon.ops->unmount, nullptr);
}

// The add-on's build switches are visible on a mounted volume: it reports the
// add-on's file-system name, not the shell's.
TEST_F(KelfsVolume, MountsAFreshImageAndUnmountsIt)
{
	ASSERT_STATUS(B_OK, Mount()) << fMessage;

	kernel::stat st;
	ASSERT_STATUS(B_OK, sys_rstat(true, -1, kMountPoint, &st, true));
	// Only the top four bits of the 16-bit mode count, so permissions do not matter: 0x41ED passes
	// as 0x4000.
	EXPECT_EQ(st.st_mode & 0xF000, 0x4000u);

	ASSERT_NE(fAddon.ops->rfsstat, nullptr);
	fs_info info{};
	// Called straight through the add-on's table with the cookie from Mount, not through a system
	// call.
	ASSERT_STATUS(B_OK, fAddon.ops->rfsstat(fVolume, &info));
	EXPECT_STREQ("kel", info.fsh_name);
	EXPECT_STREQ(kVolumeName, info.volume_name);
	EXPECT_GT(info.total_blocks, 0);
	EXPECT_GT(info.free_blocks, 0);

	// Fatal, since the second mount needs the mount point free again.
	ASSERT_STATUS(B_OK, unmount_addon_volume(kMountPoint));

	// What the unmount left behind mounts again.
	ASSERT_STATUS(B_OK, Mount()) << fMessage;
	EXPECT_STATUS(B_OK, sys_rstat(true, -1, kMountPoint, &st, true));
	EXPECT_STATUS(B_OK, unmount_addon_volume(kMountPoint));
}

TEST_F(KelfsVolume, ListsTheRootOfAFreshImage)
{
	ASSERT_STATUS(B_OK, Mount()) << fMessage;
	status_t status;
	std::vector<std::string> names = list_names(kMountPoint, &status);
	EXPECT_STATUS(B_OK, status);
	// Sorted so that the test does not depend on the order of the directory.
	std::sort(names.begin(), names.end());
	EXPECT_EQ(names, (std::vector<std::string>{".", ".."}));
	EXPECT_STATUS(B_OK, unmount_addon_volume(kMountPoint));
}

// ---- kelfs_host ---------------------------------------------------------------

std::string host_command(const std::string& arguments)
{
	return std::string(KELFS_HOST_PATH) + " " + arguments;
}

TEST(KelfsHost, ListsTheRootOfAnAddonsVolume)
{
	TempDir dir;
	// The arguments are ADDON and IMAGE; the test add-on's own path serves as both.
	run_result result = run_in(dir, host_command(std::string(TEST_ADDON_GOOD_PATH) + " "
		+ TEST_ADDON_GOOD_PATH));
	EXPECT_EQ(result.exit_code, 0) << result.err;
	EXPECT_EQ(result.out, "1 .\n1 ..\n2 hello\n");
	EXPECT_EQ(result.err, "");
}

TEST(KelfsHost, ListsSeveralDirectoriesUnderHeadings)
{
	TempDir dir;
	// With directories named, each listing comes under its own heading; "/" and "." give the same
	// entries.
	run_result result = run_in(dir, host_command(std::string(TEST_ADDON_GOOD_PATH) + " "
		+ TEST_ADDON_GOOD_PATH + " / ."));
	EXPECT_EQ(result.exit_code, 0) << result.err;
	EXPECT_EQ(result.out, "/:\n1 .\n1 ..\n2 hello\n.:\n1 .\n1 ..\n2 hello\n");
}

TEST(KelfsHost, FailuresAreReportedWithTheirStatus)
{
	TempDir dir;
	const std::string v1 = TEST_ADDON_VERSION1_PATH;
	const std::string good = TEST_ADDON_GOOD_PATH;
	// Only the start of the error output is compared. The prefixes ending in ": " leave open the
	// text that follows them.
	struct {
		std::string arguments;
		int exit_code;
		std::string err_prefix;
	} cases[] = {
		{"", 2, "usage: kelfs_host ADDON IMAGE [DIRECTORY ...]\n"},
		{v1, 2, "usage: kelfs_host ADDON IMAGE [DIRECTORY ...]\n"},
		{v1 + " " + v1, 1,
			"kelfs_host: add-on " + v1 + " has api_version 1, this kernel takes version 2\n"},
		{good + " /nonexistent/image", 1,
			"kelfs_host: could not mount /nonexistent/image on /kel: "},
		// The listing fails, the unmount still happens (else the status is 5).
		{good + " " + good + " nothing", 1, "kelfs_host: cannot list nothing: "},
	};
	for (const auto& failing : cases) {
		SCOPED_TRACE(failing.arguments);
		run_result result = run_in(dir, host_command(failing.arguments));
		EXPECT_EQ(result.exit_code, failing.exit_code);
		// Searching backwards from position 0 can match only at the very start, so this is a
		// prefix test: 0 when it matches, npos otherwise.
		EXPECT_EQ(result.err.rfind(failing.err_prefix, 0), 0u) << result.err;
	}
}

TEST(KelfsHost, MountsAndListsAKelfsImage)
{
	TempDir dir;
	std::string image = make_image(dir);
	ASSERT_FALSE(image.empty());
	run_result result = run_in(dir, host_command(std::string(KELFS_PATH) + " '" + image + "'"));
	EXPECT_EQ(result.exit_code, 0) << result.err;
	EXPECT_EQ(result.err, "");
	// A fresh root holds "." (the root itself) and ".." only.  The core's
	// traces ("kel: ...") share the standard output.
	std::istringstream lines(result.out);
	std::vector<std::string> names;
	for (std::string line; std::getline(lines, line);) {
		// The name is what follows the first space, so "1 .." gives "..". A line without a space
		// is kept whole, as npos + 1 wraps to 0, and would then fail the comparison.
		if (line.compare(0, 5, "kel: ") != 0)
			names.push_back(line.substr(line.find(' ') + 1));
	}
	std::sort(names.begin(), names.end());
	EXPECT_EQ(names, (std::vector<std::string>{".", ".."})) << result.out;
}

}  // namespace
