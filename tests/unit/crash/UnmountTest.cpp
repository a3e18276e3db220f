// An unmount whose final writes fail answers the failure: the pending log
// entry, the blocks going home and the clean super block are what the
// unmount writes, and a caller that is told B_OK believes them durable.
#include "core/kel.h"
#include "kernel/fsproto.h"
#include "kernel/syscalls.h"
#include "tests/support/FaultDevice.h"
#include "tests/support/VolumeHarness.h"
#include "tests/support/status_assert.h"

#include <gtest/gtest.h>

#include <vector>

namespace kel_test {
namespace {

// The device fails from the first write of the unmount on, or from a later
// one of them.
TEST(UnmountTest, AFailedFinalWriteReachesTheCaller)
{
	for (size_t passing : {size_t(0), size_t(1), size_t(3)}) {
		SCOPED_TRACE(::testing::Message() << passing << " writes of the unmount pass");
		VolumeHarness harness("kel-unmount");
		ASSERT_STATUS(B_OK, harness.FormatAndMount(1024, 2048));
		harness.GetVolume()->Allocator().WaitForCounting();

		int fd = sys_open(true, -1, "/myfs/file", OPEN_CREATE | OPEN_WRITE_ONLY, 0644, false);
		ASSERT_GE(fd, 0);
		std::vector<uint8_t> data(5000, 0x5A);
		ASSERT_EQ(ssize_t(data.size()), sys_write(true, fd, data.data(), data.size()));
		ASSERT_STATUS(B_OK, sys_close(true, fd));

		FaultDevice device;
		ASSERT_STATUS(B_OK, device.Attach(harness.GetVolume()->Device()));
		device.CutAfter(passing, FaultDevice::Action::kFail);
		testing::internal::CaptureStdout();
		status_t status = harness.Unmount();
		testing::internal::GetCapturedStdout();
		device.Detach();
		EXPECT_NE(B_OK, status) << "the unmount answered success";
		EXPECT_EQ(nullptr, harness.GetVolume());
	}
}

}  // namespace
}  // namespace kel_test
