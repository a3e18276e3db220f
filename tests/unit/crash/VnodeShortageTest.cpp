// Creations that fail because the vnode layer has no record left for the new
// node.  The kernel emulation runs with a small vnode table; open files take
// every record; then each kind of creation is tried a few times.  Each try
// must answer the shortage, leave no name behind and give back every block
// it took (the node's own block above all): the volume checks clean and
// uses as many blocks as before, also after a remount.
#include "tests/unit/crash/CrashFixture.h"

#include "core/kel.h"
#include "kernel/fsproto.h"
#include "kernel/syscalls.h"
#include "kernel/vnode.h"
#include "platform/debug.h"
#include "tests/support/VolumeHarness.h"
#include "tests/support/status_assert.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kel_test {
namespace {

// Records of the small table: enough for the volume's own nodes and the
// start-up of the emulation, few enough to be taken by open files at once.
constexpr int64_t kRecords = 48;
constexpr int64_t kMemoryPerRecord = 32768;  // memsize per vnode record
constexpr int kTries = 3;

std::atomic<int> sStops{0};

void count_stop(const char* /*message*/)
{
	sStops++;
}

std::string P(const std::string& path)
{
	return "/myfs/" + path;
}

struct Creation {
	const char* what;
	std::function<status_t(const std::string&)> run;
};

status_t CreateFile(const std::string& name)
{
	int fd = sys_open(true, -1, P(name).c_str(), OPEN_CREATE | OPEN_WRITE_ONLY, 0644, false);
	if (fd < 0)
		return fd;
	return sys_close(true, fd);
}

const std::vector<Creation>& Creations()
{
	static const std::vector<Creation> creations = {
		{"create", CreateFile},
		{"mkdir", [](const std::string& name) {
			return sys_mkdir(true, -1, P(name).c_str(), 0755);
		}},
		{"symlink", [](const std::string& name) {
			return sys_symlink(true, std::string(250, 'l').c_str(), -1, P(name).c_str());
		}},
	};
	return creations;
}

class VnodeShortageTest : public ::testing::TestWithParam<int> {
protected:
	void SetUp() override
	{
		fMemory = memsize;
		memsize = kRecords * kMemoryPerRecord;
		sStops = 0;
		fHook = set_debugger_hook(count_stop);
		fHarness.reset(new VolumeHarness("kel-vnodes"));
	}

	void TearDown() override
	{
		for (int fd : fOpen)
			EXPECT_STATUS(B_OK, sys_close(true, fd));
		fHarness.reset();
		set_debugger_hook(fHook);
		memsize = fMemory;
	}

	// Opens new files, keeping them open, until no record is left: the
	// open that fails is a creation that ran out of records itself.
	void TakeEveryRecord()
	{
		for (int i = 0; i < 4 * kRecords; i++) {
			int fd = sys_open(true, -1, P("held" + std::to_string(i)).c_str(),
				OPEN_CREATE | OPEN_READ_ONLY, 0644, false);
			if (fd < 0) {
				ASSERT_STATUS(B_NO_MEMORY, fd);
				return;
			}
			fOpen.push_back(fd);
		}
		FAIL() << "the vnode table never ran out";
	}

	void CloseAll()
	{
		for (int fd : fOpen)
			EXPECT_STATUS(B_OK, sys_close(true, fd));
		fOpen.clear();
	}

	std::unique_ptr<VolumeHarness> fHarness;
	std::vector<int> fOpen;
	int64_t fMemory = 0;
	debugger_hook fHook = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Creations, VnodeShortageTest,
	::testing::Range(0, int(Creations().size())),
	[](const ::testing::TestParamInfo<int>& info) {
		return std::string(Creations()[size_t(info.param)].what);
	});

TEST_P(VnodeShortageTest, AFailedCreationGivesBackItsBlocks)
{
	const Creation& creation = Creations()[size_t(GetParam())];
	ASSERT_STATUS(B_OK, fHarness->FormatAndMount(1024, 4096));
	Volume* volume = fHarness->GetVolume();
	volume->Allocator().WaitForCounting();

	ASSERT_NO_FATAL_FAILURE(TakeEveryRecord());
	ASSERT_STATUS(B_OK, sys_sync());
	const off_t used = volume->UsedBlocks();
	const int stops = sStops;
	for (int i = 0; i < kTries; i++) {
		SCOPED_TRACE(::testing::Message() << creation.what << ", try " << i);
		EXPECT_STATUS(B_NO_MEMORY, creation.run("new" + std::to_string(i)));
		ASSERT_STATUS(B_OK, sys_sync());
		EXPECT_EQ(used, volume->UsedBlocks()) << "blocks stay taken";
	}
	EXPECT_LT(stops, sStops.load()) << "the vnode layer never ran out";

	CloseAll();
	for (int remounted = 0; remounted < 2; remounted++) {
		SCOPED_TRACE(remounted ? "after a remount" : "before a remount");
		EXPECT_EQ("", checker_problems());
		EXPECT_EQ(used, fHarness->GetVolume()->UsedBlocks());
		for (int i = 0; i < kTries; i++) {
			kernel::stat st{};
			EXPECT_STATUS(B_ENTRY_NOT_FOUND, sys_rstat(true, -1,
				P("new" + std::to_string(i)).c_str(), &st, false));
		}
		if (remounted == 0) {
			ASSERT_STATUS(B_OK, fHarness->Remount());
			fHarness->GetVolume()->Allocator().WaitForCounting();
		}
	}
	// The creations work again once records are free.
	EXPECT_STATUS(B_OK, creation.run("after"));
	EXPECT_EQ("", checker_problems());
}

}  // namespace
}  // namespace kel_test
