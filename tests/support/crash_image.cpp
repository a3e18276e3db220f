// kel_crash_image IMAGE: writes to IMAGE the medium a crash leaves right
// after a log entry was committed and before any of its blocks went home,
// for the end-to-end tests of read-only mounts.
//
// The volume (1024-byte blocks, 16 MiB) holds kept/one ("first"), synced and
// written home, and kept/late ("late"), whose data went home ahead of the
// commit (a commit first writes the data waiting in the cache) and whose
// creation is only in the log: the volume shows "late" only once its log is
// replayed.  Exit status 0, or 1 after saying what failed.
#include "core/kel.h"
#include "kernel/fsproto.h"
#include "kernel/syscalls.h"
#include "tests/support/FaultDevice.h"
#include "tests/support/VolumeHarness.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kel_test::FaultDevice;
using kel_test::VolumeHarness;

status_t write_file(const char* path, const char* text)
{
	int fd = sys_open(true, -1, path, OPEN_CREATE | OPEN_TRUNCATE | OPEN_WRITE_ONLY, 0644, false);
	if (fd < 0)
		return fd;
	const size_t length = strlen(text);
	ssize_t written = sys_write(true, fd, text, length);
	status_t closed = sys_close(true, fd);
	if (written < 0)
		return status_t(written);
	if (size_t(written) != length)
		return B_ERROR;
	return closed;
}

bool log_is_empty(const std::vector<uint8_t>& bytes)
{
	disk_super_block superBlock;
	memcpy(&superBlock, bytes.data(), sizeof(superBlock));
	return superBlock.log_start == superBlock.log_end;
}

// The writes up to and including the first super block write that leaves
// the log holding entries: the commit, before anything of it went home.
size_t commit_point(const FaultDevice& device)
{
	for (size_t i = 0; i < device.CountWrites(); i++) {
		FaultDevice::WriteRecord write = device.Write(i);
		if (write.offset == KEL_SUPER_BLOCK_OFFSET && write.bytes.size() >= sizeof(disk_super_block)
			&& !log_is_empty(write.bytes))
			return i + 1;
	}
	return 0;
}

int fail(const char* what, status_t status)
{
	fprintf(stderr, "kel_crash_image: %s: %s\n", what, status_text(status));
	return 1;
}

}  // namespace

int main(int argc, char** argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: %s IMAGE\n", argv[0]);
		return 2;
	}
	VolumeHarness harness("kel-crash-image");
	status_t status = harness.FormatAndMount(1024, 16384);
	if (status != B_OK)
		return fail("cannot make the volume", status);
	Volume* volume = harness.GetVolume();
	volume->Allocator().WaitForCounting();
	if ((status = sys_mkdir(true, -1, "/myfs/kept", 0755)) != B_OK
		|| (status = write_file("/myfs/kept/one", "first\n")) != B_OK
		|| (status = sys_sync()) != B_OK)
		return fail("cannot write the first file", status);

	FaultDevice device;
	if ((status = device.Attach(volume->Device())) != B_OK)
		return fail("cannot record the writes", status);
	if ((status = write_file("/myfs/kept/late", "late\n")) != B_OK
		|| (status = sys_sync()) != B_OK)
		return fail("cannot write the late file", status);
	device.Detach();
	if ((status = harness.Unmount()) != B_OK)
		return fail("cannot unmount", status);

	const size_t commit = commit_point(device);
	if (commit == 0)
		return fail("no write committed a log entry", B_ERROR);
	status = FaultDevice::SaveImage(device.CrashImage(commit), argv[1]);
	if (status != B_OK)
		return fail("cannot save the image", status);
	return 0;
}
