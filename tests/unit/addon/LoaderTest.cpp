// The loader: which add-ons it refuses, with which message, and that a
// refused add-on leaves nothing installed or mounted; and a small add-on
// mounted and listed through the host kernel.
#include "tests/unit/addon/HostKernel.h"

#include "kernel/fsproto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using kel_test::HostKernel;
using kel_test::list_names;

constexpr const char* kFsName = "testfs";
constexpr const char* kMountPoint = "/t";

struct refusal_case {
	const char* path;
	status_t status;
	std::string message;
};

std::vector<refusal_case> refusal_cases()
{
	const std::string v1 = TEST_ADDON_VERSION1_PATH;
	const std::string v3 = TEST_ADDON_VERSION3_PATH;
	const std::string noEntry = TEST_ADDON_NO_ENTRY_PATH;
	const std::string noVersion = TEST_ADDON_NO_VERSION_PATH;
	return {
		{TEST_ADDON_VERSION1_PATH, B_BAD_VALUE,
			"add-on " + v1 + " has api_version 1, this kernel takes version 2"},
		{TEST_ADDON_VERSION3_PATH, B_BAD_VALUE,
			"add-on " + v3 + " has api_version 3, this kernel takes version 2"},
		{TEST_ADDON_NO_ENTRY_PATH, B_ENTRY_NOT_FOUND,
			"add-on " + noEntry + " exports no fs_entry"},
		{TEST_ADDON_NO_VERSION_PATH, B_ENTRY_NOT_FOUND,
			"add-on " + noVersion + " exports no api_version"},
	};
}

using LoaderRefusal = HostKernel;

TEST_F(LoaderRefusal, WrongVersionOrMissingSymbolIsRefusedAndNothingIsMounted)
{
	for (const refusal_case& refused : refusal_cases()) {
		SCOPED_TRACE(refused.path);
		fAddon = kel_addon{reinterpret_cast<void*>(1), nullptr, 7, 7};
		EXPECT_STATUS(refused.status, mount_addon_image(refused.path, kFsName, refused.path,
			kMountPoint, 0, &fAddon, nullptr, fMessage, sizeof(fMessage)));
		EXPECT_EQ(refused.message, fMessage);
		EXPECT_EQ(fAddon.image, nullptr);
		EXPECT_EQ(fAddon.ops, nullptr);

		// Not installed: the name mounts nothing; and the mount point was
		// never made, so nothing can be mounted there either.
		kernel::stat st;
		EXPECT_STATUS(B_ENTRY_NOT_FOUND, sys_rstat(true, -1, kMountPoint, &st, true));
		EXPECT_NE(B_OK, mount_addon_volume(kFsName, refused.path, kMountPoint, 0, nullptr,
			nullptr, 0));
		EXPECT_STATUS(B_BAD_VALUE, sys_unmount(true, -1, kMountPoint));
		EXPECT_STATUS(B_OK, sys_rmdir(true, -1, kMountPoint));
	}
}

// Bound at load time: an add-on that needs a service the kernel lacks is
// refused before any of its code runs, and the message names the service.
TEST_F(LoaderRefusal, AddonNeedingAnUnknownServiceIsRefusedAtLoad)
{
	EXPECT_STATUS(B_ERROR, load_addon(TEST_ADDON_MISSING_SERVICE_PATH, &fAddon, fMessage,
		sizeof(fMessage)));
	std::string message = fMessage;
	EXPECT_EQ(message.rfind(std::string("cannot load add-on ") + TEST_ADDON_MISSING_SERVICE_PATH
		+ ": ", 0), 0u) << message;
	EXPECT_NE(message.find("kel_test_service_no_kernel_has"), std::string::npos) << message;
	EXPECT_EQ(fAddon.image, nullptr);
}

TEST_F(LoaderRefusal, MissingLibraryIsRefused)
{
	const char* path = "/nonexistent/kelfs.so";
	EXPECT_STATUS(B_ERROR, load_addon(path, &fAddon, fMessage, sizeof(fMessage)));
	EXPECT_EQ(std::string(fMessage).rfind("cannot load add-on /nonexistent/kelfs.so: ", 0), 0u)
		<< fMessage;
	EXPECT_STATUS(B_BAD_VALUE, load_addon(nullptr, &fAddon, fMessage, sizeof(fMessage)));
}

// A message buffer too small for the text gets a terminated prefix of it.
TEST_F(LoaderRefusal, MessageIsCutToItsBuffer)
{
	char small[12];
	memset(small, 'x', sizeof(small));
	EXPECT_STATUS(B_ENTRY_NOT_FOUND, load_addon(TEST_ADDON_NO_ENTRY_PATH, &fAddon, small,
		sizeof(small)));
	std::string full = std::string("add-on ") + TEST_ADDON_NO_ENTRY_PATH + " exports no fs_entry";
	EXPECT_EQ(full.substr(0, sizeof(small) - 1), small);
}

using LoadedAddon = HostKernel;

TEST_F(LoadedAddon, ReadsTheTableAndTheVersionByName)
{
	ASSERT_STATUS(B_OK, load_addon(TEST_ADDON_GOOD_PATH, &fAddon, fMessage, sizeof(fMessage)))
		<< fMessage;
	EXPECT_NE(fAddon.image, nullptr);
	EXPECT_EQ(fAddon.version, B_CUR_FS_API_VERSION);
	ASSERT_NE(fAddon.ops, nullptr);
	EXPECT_NE(fAddon.ops->mount, nullptr);
	EXPECT_NE(fAddon.ops->readdir, nullptr);
	EXPECT_EQ(fAddon.ops->create, nullptr);
}

// The add-on's mount calls new_vnode, and its walk get_vnode: they reach the
// host kernel's vnode table, or the kernel would not find the root it is
// handed.
TEST_F(LoadedAddon, MountsListsAndUnmountsThroughTheHostKernel)
{
	ASSERT_STATUS(B_OK, mount_addon_image(TEST_ADDON_GOOD_PATH, kFsName, TEST_ADDON_GOOD_PATH,
		kMountPoint, 0, &fAddon, nullptr, fMessage, sizeof(fMessage)))
		<< fMessage;

	status_t status;
	std::vector<std::string> names = list_names(kMountPoint, &status);
	EXPECT_STATUS(B_OK, status);
	EXPECT_EQ(names, (std::vector<std::string>{".", "..", "hello"}));

	kernel::stat st;
	ASSERT_STATUS(B_OK, sys_rstat(true, -1, "/t/hello", &st, true));
	EXPECT_EQ(st.st_ino, 2);
	EXPECT_EQ(st.st_mode & 0xF000, 0x8000u);

	// Busy while referenced, then gone.
	int fd = sys_opendir(true, -1, kMountPoint, false);
	ASSERT_GE(fd, 0);
	EXPECT_STATUS(B_BUSY, unmount_addon_volume(kMountPoint));
	EXPECT_STATUS(B_OK, sys_closedir(true, fd));
	EXPECT_STATUS(B_OK, unmount_addon_volume(kMountPoint));
	EXPECT_STATUS(B_ENTRY_NOT_FOUND, sys_rstat(true, -1, "/t/hello", &st, true));

	// Installed once, mountable again.
	EXPECT_STATUS(B_OK, mount_addon_volume(kFsName, TEST_ADDON_GOOD_PATH, kMountPoint, 0,
		nullptr, fMessage, sizeof(fMessage)))
		<< fMessage;
	EXPECT_STATUS(B_OK, sys_rstat(true, -1, "/t/hello", &st, true));
	EXPECT_STATUS(B_OK, unmount_addon_volume(kMountPoint));
}

TEST_F(LoadedAddon, FailedMountLeavesTheAddonLoadedAndNothingMounted)
{
	ASSERT_STATUS(B_OK, load_addon(TEST_ADDON_GOOD_PATH, &fAddon, fMessage, sizeof(fMessage)));
	ASSERT_STATUS(B_OK, install_addon(&fAddon, kFsName, fMessage, sizeof(fMessage)));
	const char* device = "/nonexistent/image";
	status_t status = mount_addon_volume(kFsName, device, kMountPoint, 0, nullptr, fMessage,
		sizeof(fMessage));
	EXPECT_NE(status, B_OK);
	EXPECT_EQ(std::string(fMessage).rfind("could not mount /nonexistent/image on /t: ", 0), 0u)
		<< fMessage;
	EXPECT_STATUS(B_BAD_VALUE, sys_unmount(true, -1, kMountPoint));
}

TEST_F(LoadedAddon, InstallNeedsALoadedAddon)
{
	kel_addon empty{};
	EXPECT_STATUS(B_BAD_VALUE, install_addon(&empty, kFsName, fMessage, sizeof(fMessage)));
	EXPECT_STREQ("no loaded add-on to install", fMessage);
}

}  // namespace
