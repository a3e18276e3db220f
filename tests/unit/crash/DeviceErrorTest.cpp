// Operations whose writes fail.  A volume with files (data and a small
// attribute), a directory and a link is saved as an image.  For each
// operation of the table, a run on a copy records how many writes the
// operation and the sync after it make and what the volume shows after it;
// then, for every N of them, a copy is mounted, the device fails from its
// Nth write on, and the operation and the sync run.  The failure must reach
// the caller (the operation or the sync answers an error), and the image,
// mounted again on a working device, must check clean and show either the
// state from before the operation, with every byte of the files unchanged,
// or the state after it: never a part of it.
#include "tests/unit/crash/CrashFixture.h"

#include "core/kel.h"
#include "kernel/fsproto.h"
#include "kernel/syscalls.h"
#include "tests/support/CrashScratch.h"
#include "tests/support/FaultDevice.h"
#include "tests/support/VolumeHarness.h"
#include "tests/support/status_assert.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace kel_test {
namespace {

constexpr int kFiles = 4;

std::string P(const std::string& path)
{
	return "/myfs/" + path;
}

std::vector<uint8_t> Pattern(size_t size, uint32_t seed)
{
	return pattern_bytes(size, seed, 5u);
}

status_t WriteFile(const std::string& path, const std::vector<uint8_t>& data, int mode)
{
	return write_whole(path, data, mode, B_IO_ERROR);
}

std::string LongName(int i)
{
	std::string name = "renamed" + std::to_string(i) + "-";
	name.resize(200, 'x');
	return name;
}

struct Operation {
	const char* what;
	std::function<status_t()> run;
};

const std::vector<Operation>& Operations()
{
	static const std::vector<Operation> operations = {
		{"create", [] { return WriteFile("new", {}, OPEN_CREATE | OPEN_WRITE_ONLY); }},
		{"mkdir", [] { return sys_mkdir(true, -1, P("dir/sub").c_str(), 0755); }},
		{"symlink", [] {
			return sys_symlink(true, std::string(250, 't').c_str(), -1, P("longlink").c_str());
		}},
		{"rename to a long name",
			[] { return sys_rename(true, -1, P("f1").c_str(), -1, P(LongName(1)).c_str()); }},
		{"rename over an existing file",
			[] { return sys_rename(true, -1, P("f2").c_str(), -1, P("dir/f3").c_str()); }},
		{"remove", [] { return sys_unlink(true, -1, P("f0").c_str()); }},
		{"append", [] {
			return WriteFile("f0", Pattern(9000, 9), OPEN_WRITE_ONLY | OPEN_APPEND);
		}},
		{"truncate growth", [] {
			kernel::stat st{};
			st.st_size = 300000;
			return sys_wstat(true, -1, P("f1").c_str(), &st, WSTAT_SIZE, false);
		}},
		{"attribute replace",
			[] { return write_note("f0", std::string(3000, 'n')); }},
		{"attribute set in one step",
			[] { return set_note("f0", std::string(3000, 's')); }},
	};
	return operations;
}

std::vector<uint8_t> ReadImage(const std::string& path)
{
	std::ifstream in(path, std::ios::binary);
	return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
		std::istreambuf_iterator<char>());
}

struct Snapshot {
	VisibleState state;
	std::vector<std::vector<uint8_t>> files;  // "f<i>", empty when absent
};

Snapshot Take()
{
	Snapshot snapshot;
	std::string problem;
	snapshot.state = read_visible_state(&problem);
	EXPECT_EQ("", problem);
	for (int i = 0; i < kFiles; i++) {
		bool ok = false;
		snapshot.files.push_back(read_file("f" + std::to_string(i), &ok));
	}
	return snapshot;
}

class DeviceErrorTest : public ::testing::TestWithParam<int> {
protected:
	// Mounts a fresh copy of the saved image.
	void MountCopy()
	{
		ASSERT_STATUS(B_OK, FaultDevice::SaveImage(fBaseline, fCopy.Path().c_str()));
		ASSERT_STATUS(B_OK, fHarness.Mount(fCopy.Path()));
		fHarness.GetVolume()->Allocator().WaitForCounting();
	}

	VolumeHarness fHarness{"kel-device-error"};
	ScratchFile fCopy{"kel-device-error"};
	std::vector<uint8_t> fBaseline;
};

INSTANTIATE_TEST_SUITE_P(Operations, DeviceErrorTest,
	::testing::Range(0, int(Operations().size())),
	[](const ::testing::TestParamInfo<int>& info) {
		std::string name = Operations()[size_t(info.param)].what;
		for (char& c : name) {
			if (c == ' ')
				c = '_';
		}
		return name;
	});

TEST_P(DeviceErrorTest, AFailedWriteLeavesTheOperationWholeOrAbsent)
{
	const Operation& operation = Operations()[size_t(GetParam())];
	ASSERT_FALSE(fCopy.Path().empty());
	ASSERT_STATUS(B_OK, fHarness.FormatAndMount(1024, 2048));
	fHarness.GetVolume()->Allocator().WaitForCounting();
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, P("dir").c_str(), 0755));
	for (int i = 0; i < kFiles; i++) {
		std::string name = "f" + std::to_string(i);
		ASSERT_STATUS(B_OK, WriteFile(name, Pattern(2500, uint32_t(i)),
			OPEN_CREATE | OPEN_WRITE_ONLY));
		ASSERT_STATUS(B_OK, write_note(name, "note " + name));
	}
	ASSERT_STATUS(B_OK, WriteFile("dir/f3", Pattern(100, 7), OPEN_CREATE | OPEN_WRITE_ONLY));
	ASSERT_STATUS(B_OK, sys_symlink(true, "f0", -1, P("link").c_str()));
	ASSERT_STATUS(B_OK, fHarness.Unmount());
	fBaseline = ReadImage(fHarness.Path());
	ASSERT_FALSE(fBaseline.empty());

	// The run without faults: its writes and its outcome.
	ASSERT_NO_FATAL_FAILURE(MountCopy());
	const Snapshot before = Take();
	FaultDevice recorder;
	ASSERT_STATUS(B_OK, recorder.Attach(fHarness.GetVolume()->Device()));
	ASSERT_STATUS(B_OK, operation.run());
	ASSERT_STATUS(B_OK, sys_sync());
	const size_t writes = recorder.CountWrites();
	recorder.Detach();
	const Snapshot after = Take();
	ASSERT_TRUE(before.state != after.state) << "the operation shows nothing";
	ASSERT_STATUS(B_OK, fHarness.Unmount());
	ASSERT_GT(writes, 0u);

	size_t sawBefore = 0;
	for (size_t failing = 0; failing < writes; failing++) {
		SCOPED_TRACE(::testing::Message() << operation.what << ": writes fail from the "
			<< failing << "th of " << writes);
		ASSERT_NO_FATAL_FAILURE(MountCopy());
		FaultDevice device;
		ASSERT_STATUS(B_OK, device.Attach(fHarness.GetVolume()->Device()));
		device.CutAfter(failing, FaultDevice::Action::kFail);
		fflush(stdout);
		testing::internal::CaptureStdout();
		status_t status = operation.run();
		status_t synced = sys_sync();
		device.Detach();
		status_t unmounted = fHarness.Unmount();
		testing::internal::GetCapturedStdout();
		EXPECT_TRUE(status != B_OK || synced != B_OK || unmounted != B_OK)
			<< "every step answered success";

		testing::internal::CaptureStdout();
		status_t mounted = fHarness.Mount(fCopy.Path());
		if (mounted == B_OK)
			fHarness.GetVolume()->Allocator().WaitForCounting();
		std::string output = testing::internal::GetCapturedStdout();
		ASSERT_STATUS(B_OK, mounted) << output;
		EXPECT_EQ("", checker_problems());
		Snapshot now = Take();
		EXPECT_EQ("", check_volume_trees(fHarness.GetVolume(), now.state));
		if (now.state == before.state) {
			sawBefore++;
			EXPECT_TRUE(now.files == before.files) << "bytes of the files changed";
		} else {
			EXPECT_TRUE(now.state == after.state) << "a part of the operation:\n"
				<< describe_state(now.state) << "before:\n" << describe_state(before.state)
				<< "after:\n" << describe_state(after.state);
		}
		ASSERT_STATUS(B_OK, fHarness.Unmount());
		if (HasFatalFailure())
			return;
	}
	printf("[  figures ] %s: %zu writes, %zu of the failing runs show the state before\n",
		operation.what, writes, sawBefore);
	EXPECT_GT(sawBefore, 0u);
}

}  // namespace
}  // namespace kel_test
