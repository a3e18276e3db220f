/*
 * Brings up the emulated kernel around each test, writes a formatter-made volume into the
 * fixture's image file, and mounts and unmounts it through the system call layer. SetUp must
 * succeed first. Format then fills the image, MountImage sets the fVolume pointer that the other
 * helpers use, and Unmount clears it. Debugger stops go to one process-wide counter, which SetUp
 * resets for each test.
 */
#include "tests/unit/allocator/VolumeFixture.h"

#include "core/kernel_interface.h"
#include "kernel/syscalls.h"
#include "platform/posio.h"
#include "tools/Formatter.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace kel_test {

namespace {

constexpr const char* kMountPoint = "/kel";
constexpr const char* kFileSystem = "kel";

void count_debugger_stop(const char* /*message*/)
{
	debugger_stops()++;
}

}  // namespace

std::atomic<int>& debugger_stops()
{
	static std::atomic<int> stops{0};
	return stops;
}

std::string CaseName(const char* description)
{
	std::string name;
	bool upper = true;
	for (const char* c = description; *c != '\0'; c++) {
		if (!isalnum(static_cast<unsigned char>(*c))) {
			upper = true;
			// A skipped character only arms the next capital, so "length 0" gives "Length0".
			continue;
		}
		name += upper ? char(toupper(static_cast<unsigned char>(*c))) : *c;
		upper = false;
	}
	return name;
}

void VolumeFixture::SetUp()
{
	fPreviousHook = set_debugger_hook(count_debugger_stop);
	debugger_stops() = 0;
	ASSERT_STATUS(B_OK, init_block_cache(4096, 0));
	ASSERT_STATUS(B_OK, init_vnode_layer());
	// Set before the mount point and file system are made, so TearDown still stops both layers if
	// either step fails.
	fKernelStarted = true;
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, kMountPoint, 0));
	ASSERT_NE(nullptr, install_file_system(&fs_entry, kFileSystem, true, -1));
}

void VolumeFixture::TearDown()
{
	// Comes first because a mounted volume still needs both layers, which then go down in reverse
	// order of SetUp.
	Unmount();
	if (fKernelStarted) {
		EXPECT_STATUS(B_OK, uninit_vnode_layer());
		EXPECT_STATUS(B_OK, shutdown_block_cache());
	}
	set_debugger_hook(fPreviousHook);
}

void VolumeFixture::Format(const ImageLayout& layout)
{
	format_parameters parameters;
	parameters.block_size = layout.block_size;
	parameters.name = "allocator test";
	parameters.ag_shift = layout.ag_shift;
	parameters.log_length = layout.log_length;
	VolumeImage volume;
	ASSERT_STATUS(B_OK, volume.Build(layout.num_blocks, parameters));

	int fd = open(fImage.Path().c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
	ASSERT_GE(fd, 0) << strerror(errno);
	// The truncated file is extended to its full size, 20000 blocks of 1024 bytes making 20480000,
	// so blocks left unwritten read as zeros.
	status_t status = ftruncate(fd, layout.num_blocks * off_t(layout.block_size)) == 0
		? volume.WriteTo(fd) : status_from_errno(errno);
	close(fd);
	ASSERT_STATUS(B_OK, status);

	fBuilder.reset(new ImageBuilder(layout));
	ASSERT_STATUS(B_OK, fBuilder->Load(fImage.Path()));
	// The layout asked for is the layout made: the tests' block numbers
	// depend on it.
	const disk_super_block& superBlock = fBuilder->SuperBlock();
	ASSERT_EQ(layout.block_size, superBlock.block_size);
	ASSERT_EQ(int32_t(layout.ag_shift), superBlock.ag_shift);
	ASSERT_EQ(layout.num_blocks, superBlock.num_blocks);
	ASSERT_EQ(layout.log_length, superBlock.log_blocks.length);
}

status_t VolumeFixture::MountImage(uint32_t flags)
{
	if (fVolume != nullptr)
		return B_BUSY;
	// Cleared so that an older error is not taken for this mount's; a value that is not negative
	// becomes B_ERROR.
	errno = 0;
	void* cookie = sys_mount(true, kFileSystem, -1, kMountPoint, fImage.Path().c_str(), flags,
		nullptr, 0);
	if (cookie == nullptr)
		return errno < 0 ? errno : B_ERROR;
	fVolume = static_cast<Volume*>(cookie);
	return B_OK;
}

void VolumeFixture::Unmount()
{
	if (fVolume == nullptr)
		return;
	EXPECT_STATUS(B_OK, sys_unmount(true, -1, kMountPoint));
	// Cleared even if the unmount failed, so TearDown does not try again.
	fVolume = nullptr;
}

disk_super_block VolumeFixture::StoredSuperBlock() const
{
	// Stays zeroed if the open fails.
	disk_super_block superBlock = {};
	int fd = open(fImage.Path().c_str(), O_RDONLY | O_CLOEXEC);
	EXPECT_GE(fd, 0);
	if (fd >= 0) {
		EXPECT_EQ(ssize_t(sizeof(superBlock)),
			read_pos(fd, KEL_SUPER_BLOCK_OFFSET, &superBlock, sizeof(superBlock)));
		close(fd);
	}
	return superBlock;
}

}  // namespace kel_test
