// Crash images of a removal followed by new data.  A file (or a directory
// with a tree of several nodes) is written and made durable, then removed,
// then a new file B is written and fsynced, which sends B's data home
// outside the log; finally a sync commits everything.  Every write of that
// run is a cut point.  A removal that is not yet committed when the device
// is cut must bring the old node back intact: its blocks must not have been
// handed to B (nor written) before the log entry that frees them was on the
// disk.  On every cut the checker finds the volume clean, the removed node is
// either absent or holds exactly its old bytes (a directory: its entries and
// a tree that passes the tree checks, holding the entries not yet removed),
// B holds its bytes on every cut from its fsync's last flush on (a block the
// removal freed that the log still holds as metadata would be written over
// B's data by the replay), and once the final sync returned the removal is
// there.
#include "tests/unit/crash/CrashFixture.h"

#include "core/kel.h"
#include "core/kernel_interface.h"
#include "kernel/fsproto.h"
#include "kernel/syscalls.h"
#include "tests/support/CrashScratch.h"
#include "tests/support/FaultDevice.h"
#include "tests/support/VolumeHarness.h"
#include "tests/support/status_assert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace kel_test {
namespace {

constexpr uint32_t kBlockSize = 1024;
constexpr off_t kVolumeBlocks = 2048;
constexpr size_t kFileSize = 40 * 1024;
constexpr int kDirectoryEntries = 48;

std::string P(const std::string& path)
{
	return "/myfs/" + path;
}

std::vector<uint8_t> Pattern(size_t size, uint32_t seed)
{
	return pattern_bytes(size, seed, 7u);
}

// Writes `data` to a new file and fsyncs it: the data goes home, the log
// entry of the creation need not.
status_t WriteAndFsync(Volume* volume, const std::string& path, const std::vector<uint8_t>& data)
{
	int fd = sys_open(true, -1, P(path).c_str(), OPEN_CREATE | OPEN_TRUNCATE | OPEN_WRITE_ONLY,
		0644, false);
	if (fd < 0)
		return fd;
	ssize_t written = sys_write(true, fd, data.data(), data.size());
	kernel::stat st{};
	status_t status = sys_rstat(true, -1, P(path).c_str(), &st, false);
	void* node = nullptr;
	if (status == B_OK)
		status = get_vnode(st.st_dev, st.st_ino, &node);
	if (status == B_OK) {
		status = kel_fsync(volume, node);
		status_t put = put_vnode(st.st_dev, st.st_ino);
		if (status == B_OK)
			status = put;
	}
	status_t closed = sys_close(true, fd);
	if (written != ssize_t(data.size()))
		return written < 0 ? status_t(written) : B_ERROR;
	return status != B_OK ? status : closed;
}

std::string EntryName(int i)
{
	char name[80];
	snprintf(name, sizeof(name), "entry-%03d-with-a-long-name-so-that-the-tree-needs-nodes", i);
	return name;
}

// (a directory rather than a file, the removal synced before B is written)
class FreedBlockReuseTest : public ::testing::TestWithParam<std::tuple<bool, bool>> {
protected:
	VolumeHarness fHarness{"kel-reuse"};
};

INSTANTIATE_TEST_SUITE_P(Removed, FreedBlockReuseTest,
	::testing::Combine(::testing::Bool(), ::testing::Bool()),
	[](const ::testing::TestParamInfo<std::tuple<bool, bool>>& info) {
		return std::string(std::get<0>(info.param) ? "Directory" : "File")
			+ (std::get<1>(info.param) ? "SyncedRemoval" : "");
	});

TEST_P(FreedBlockReuseTest, EveryCutShowsTheRemovedNodeWholeOrNotAtAll)
{
	const bool directory = std::get<0>(GetParam());
	const bool syncRemoval = std::get<1>(GetParam());
	const std::vector<uint8_t> oldData = Pattern(kFileSize, 1);
	const std::vector<uint8_t> newData = Pattern(kFileSize, 2);

	ASSERT_STATUS(B_OK, fHarness.FormatAndMount(kBlockSize, kVolumeBlocks));
	Volume* volume = fHarness.GetVolume();
	volume->Allocator().WaitForCounting();

	if (directory) {
		ASSERT_STATUS(B_OK, sys_mkdir(true, -1, P("a").c_str(), 0755));
		for (int i = 0; i < kDirectoryEntries; i++)
			ASSERT_STATUS(B_OK, sys_mkdir(true, -1, P("a/" + EntryName(i)).c_str(), 0755));
	} else
		ASSERT_STATUS(B_OK, WriteAndFsync(volume, "a", oldData));
	ASSERT_STATUS(B_OK, sys_sync());

	FaultDevice device;
	ASSERT_STATUS(B_OK, device.Attach(volume->Device()));
	if (directory) {
		for (int i = 0; i < kDirectoryEntries; i++)
			ASSERT_STATUS(B_OK, sys_rmdir(true, -1, P("a/" + EntryName(i)).c_str()));
		ASSERT_STATUS(B_OK, sys_rmdir(true, -1, P("a").c_str()));
	} else
		ASSERT_STATUS(B_OK, sys_unlink(true, -1, P("a").c_str()));
	// A committed removal whose entry is still in the log: B must not get
	// the blocks that entry holds as the old node's metadata.
	if (syncRemoval) {
		ASSERT_STATUS(B_OK, sys_sync());
	}
	ASSERT_STATUS(B_OK, WriteAndFsync(volume, "b", newData));
	// From the fsync's last flush on, b holds its bytes on every cut: no
	// replay may write an old node's blocks over the data it got.
	ASSERT_FALSE(device.FlushPoints().empty());
	const size_t bSynced = device.FlushPoints().back();
	ASSERT_STATUS(B_OK, sys_sync());
	device.Detach();
	ASSERT_STATUS(B_OK, fHarness.Unmount());

	const size_t totalWrites = device.CountWrites();
	ASSERT_GT(totalWrites, 0u);
	ScratchFile crashImage("kel-reuse");
	ASSERT_FALSE(crashImage.Path().empty());
	size_t removedCuts = 0;
	size_t keptCuts = 0;
	for (size_t cut = 0; cut <= totalWrites; cut++) {
		SCOPED_TRACE(::testing::Message() << "cut after " << cut << " of " << totalWrites
			<< " writes");
		ASSERT_STATUS(B_OK, FaultDevice::SaveImage(device.CrashImage(cut),
			crashImage.Path().c_str()));
		fflush(stdout);
		::testing::internal::CaptureStdout();
		status_t status = fHarness.Mount(crashImage.Path());
		if (status == B_OK)
			fHarness.GetVolume()->Allocator().WaitForCounting();
		std::string output = ::testing::internal::GetCapturedStdout();
		ASSERT_STATUS(B_OK, status) << output;

		EXPECT_EQ("", checker_problems());
		std::string problem;
		VisibleState state = read_visible_state(&problem);
		EXPECT_EQ("", problem) << describe_state(state);
		EXPECT_EQ("", check_volume_trees(fHarness.GetVolume(), state)) << describe_state(state);

		bool present = state.count("a") != 0;
		(present ? keptCuts : removedCuts)++;
		if (present && directory) {
			std::set<std::string> entries;
			for (const auto& entry : state) {
				if (entry.first.compare(0, 2, "a/") == 0)
					entries.insert(entry.first.substr(2));
			}
			// The entries go one by one, each removal a transaction of
			// its own: what is left are the last ones, each whole.
			std::set<std::string> left;
			for (int i = kDirectoryEntries - int(entries.size()); i < kDirectoryEntries; i++)
				left.insert(EntryName(i));
			EXPECT_EQ(left, entries) << describe_state(state);
		} else if (present) {
			bool ok = false;
			EXPECT_TRUE(read_file("a", &ok) == oldData && ok)
				<< "the removed file came back with other bytes";
		}
		if (cut >= bSynced) {
			bool ok = false;
			EXPECT_TRUE(read_file("b", &ok) == newData && ok) << "b lost its synced bytes";
		}
		if (cut == totalWrites) {
			EXPECT_FALSE(present);
		}
		ASSERT_STATUS(B_OK, fHarness.Unmount());
		if (HasFatalFailure())
			return;
	}
	// Both outcomes of the removal must have been seen, or the run shows
	// nothing about the window between them.
	EXPECT_GT(removedCuts, 0u);
	EXPECT_GT(keptCuts, 0u);

}

// Writes `data` to `path` in pieces until the volume is full; the bytes
// written.
size_t FillFile(const std::string& path, const std::vector<uint8_t>& data)
{
	int fd = sys_open(true, -1, P(path).c_str(), OPEN_CREATE | OPEN_TRUNCATE | OPEN_WRITE_ONLY,
		0644, false);
	if (fd < 0)
		return 0;
	size_t total = 0;
	for (size_t offset = 0; offset < data.size(); offset += 4096) {
		ssize_t written = sys_write(true, fd, data.data() + offset, 4096);
		if (written <= 0)
			break;
		total += size_t(written);
	}
	EXPECT_EQ(B_OK, sys_close(true, fd));
	return total;
}

// Blocks that a removal frees are not available before its log entry is
// committed; on a full volume the next writer must have the entry committed
// rather than be answered ENOSPC.  With and without a sync between the
// filling and the removal.
TEST(FreedBlockReuse, AFullVolumeTakesBackWhatARemovalFreed)
{
	for (bool syncFirst : {false, true}) {
		SCOPED_TRACE(syncFirst ? "synced before the removal" : "no sync");
		VolumeHarness harness("kel-reuse-full");
		ASSERT_STATUS(B_OK, harness.FormatAndMount(kBlockSize, kVolumeBlocks));
		Volume* volume = harness.GetVolume();
		volume->Allocator().WaitForCounting();

		const std::vector<uint8_t> data = Pattern(size_t(kVolumeBlocks) * kBlockSize, 3);
		size_t filled = FillFile("big", data);
		ASSERT_GT(filled, size_t(kVolumeBlocks / 2) * kBlockSize);
		ASSERT_LT(volume->FreeBlocks(), 16);
		if (syncFirst) {
			ASSERT_STATUS(B_OK, sys_sync());
		}
		off_t freeBefore = volume->FreeBlocks();
		ASSERT_STATUS(B_OK, sys_unlink(true, -1, P("big").c_str()));
		EXPECT_GE(volume->FreeBlocks(), freeBefore + off_t(filled / kBlockSize))
			<< "the free count leaves out what the removal freed";

		EXPECT_EQ(filled, FillFile("again", data));
		bool ok = false;
		std::vector<uint8_t> back = read_file("again", &ok);
		EXPECT_TRUE(ok && back.size() == filled
			&& std::equal(back.begin(), back.end(), data.begin()));
		EXPECT_EQ("", checker_problems());
		ASSERT_STATUS(B_OK, harness.Unmount());
	}
}

}  // namespace
}  // namespace kel_test
