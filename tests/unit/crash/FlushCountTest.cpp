// How often the volume flushes the device.  Metadata changes wait in the
// journal until someone needs them durable: without an fsync or a sync they
// cause no flush at all, an fsync of one node causes the flushes its commit
// needs (two for a log entry, one for a node whose changes are all durable
// already),
// writes no other file's dirty data, and what it promised survives a power
// cut right after it returned.
#include "tests/unit/crash/CrashFixture.h"

#include "core/Inode.h"
#include "core/kernel_interface.h"
#include "kernel/fsproto.h"
#include "kernel/syscalls.h"
#include "tests/support/CrashScratch.h"
#include "tests/support/FaultDevice.h"
#include "tests/support/VolumeHarness.h"
#include "tests/support/status_assert.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace kel_test {
namespace {

constexpr uint32_t kBlockSize = 1024;
constexpr off_t kVolumeBlocks = 4096;
constexpr size_t kOldSize = 4096;
constexpr size_t kOtherSize = 8192;
constexpr int kCreateMode = OPEN_CREATE | OPEN_TRUNCATE | OPEN_WRITE_ONLY;

std::string P(const std::string& path)
{
	return path.empty() ? "/myfs" : "/myfs/" + path;
}

std::vector<uint8_t> Pattern(size_t size, uint32_t seed)
{
	return pattern_bytes(size, seed, 11u);
}

// The node of `path`, held for the caller, who puts it.
status_t GetNode(const std::string& path, kernel::stat* st, void** node)
{
	status_t status = sys_rstat(true, -1, P(path).c_str(), st, false);
	if (status != B_OK)
		return status;
	return get_vnode(st->st_dev, st->st_ino, node);
}

// What a program's fsync (or fsyncdir) of `path` does.
status_t Fsync(Volume* volume, const std::string& path)
{
	kernel::stat st{};
	void* node = nullptr;
	status_t status = GetNode(path, &st, &node);
	if (status != B_OK)
		return status;
	status = kel_fsync(volume, node);
	status_t put = put_vnode(st.st_dev, st.st_ino);
	return status != B_OK ? status : put;
}

status_t CreateEmpty(const std::string& path)
{
	int fd = sys_open(true, -1, P(path).c_str(), OPEN_CREATE | OPEN_WRITE_ONLY, 0644, false);
	if (fd < 0)
		return fd;
	return sys_close(true, fd);
}

// The device blocks that hold the first `size` bytes of `path`.
std::vector<off_t> DataBlocks(Volume* volume, const std::string& path, size_t size)
{
	std::vector<off_t> blocks;
	kernel::stat st{};
	void* node = nullptr;
	if (GetNode(path, &st, &node) != B_OK)
		return blocks;
	Inode* inode = static_cast<Inode*>(node);
	for (off_t pos = 0; pos < off_t(size); pos += kBlockSize) {
		block_run run;
		off_t offset;
		if (inode->FindBlockRun(pos, run, offset) == B_OK)
			blocks.push_back(volume->ToBlock(run) + (pos - offset) / kBlockSize);
	}
	EXPECT_EQ(B_OK, put_vnode(st.st_dev, st.st_ino));
	return blocks;
}

bool Touches(const FaultDevice::WriteRecord& write, off_t block)
{
	const off_t first = write.offset / kBlockSize;
	const off_t end = (write.offset + off_t(write.bytes.size()) + kBlockSize - 1) / kBlockSize;
	return block >= first && block < end;
}

// A volume with the directory "d", the file "old" (kOldSize bytes) and the
// file "other" (kOtherSize bytes), all durable; then "other" is overwritten
// in place and kept open, so that its blocks are dirty in the cache and
// belong to no log entry.
class FlushCountTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_STATUS(B_OK, fHarness.FormatAndMount(kBlockSize, kVolumeBlocks));
		fVolume = fHarness.GetVolume();
		fVolume->Allocator().WaitForCounting();
		ASSERT_STATUS(B_OK, sys_mkdir(true, -1, P("d").c_str(), 0755));
		ASSERT_STATUS(B_OK, write_whole("old", Pattern(kOldSize, 1), kCreateMode, B_ERROR));
		ASSERT_STATUS(B_OK, write_whole("other", Pattern(kOtherSize, 2), kCreateMode, B_ERROR));
		ASSERT_STATUS(B_OK, sys_sync());

		fOtherFD = sys_open(true, -1, P("other").c_str(), OPEN_WRITE_ONLY, 0, false);
		ASSERT_GE(fOtherFD, 0);
		const std::vector<uint8_t> dirty = Pattern(kOtherSize, 3);
		ASSERT_EQ(ssize_t(kOtherSize), sys_write(true, fOtherFD, dirty.data(), dirty.size()));
		fOtherBlocks = DataBlocks(fVolume, "other", kOtherSize);
		ASSERT_EQ(kOtherSize / kBlockSize, fOtherBlocks.size());
		ASSERT_STATUS(B_OK, fDevice.Attach(fVolume->Device()));
	}

	void TearDown() override
	{
		fDevice.Detach();
		if (fOtherFD >= 0) {
			EXPECT_EQ(B_OK, sys_close(true, fOtherFD));
		}
	}

	// No recorded write reached a block of "other".
	void ExpectOtherUntouched()
	{
		for (size_t i = 0; i < fDevice.CountWrites(); i++) {
			FaultDevice::WriteRecord write = fDevice.Write(i);
			for (off_t block : fOtherBlocks)
				EXPECT_FALSE(Touches(write, block)) << "write " << i << " wrote other's block "
					<< block << ", dirty data no fsync asked for";
		}
	}

	// Mounts the medium as a power cut right now leaves it (only what the
	// last flush made durable) and answers what it shows.
	VisibleState StateAfterPowerCut(std::string* problems)
	{
		std::vector<size_t> flushes = fDevice.FlushPoints();
		std::vector<uint8_t> image = fDevice.CrashImage(flushes.empty() ? 0 : flushes.back());
		fDevice.Detach();
		EXPECT_EQ(B_OK, sys_close(true, fOtherFD));
		fOtherFD = -1;
		EXPECT_STATUS(B_OK, fHarness.Unmount());

		EXPECT_STATUS(B_OK, FaultDevice::SaveImage(image, fCrashImage.Path().c_str()));
		EXPECT_STATUS(B_OK, fHarness.Mount(fCrashImage.Path()));
		fHarness.GetVolume()->Allocator().WaitForCounting();
		VisibleState state = read_visible_state(problems);
		*problems += checker_problems();
		return state;
	}

	VolumeHarness fHarness{"kel-flushes"};
	ScratchFile fCrashImage{"kel-flushes-cut"};
	Volume* fVolume = nullptr;
	FaultDevice fDevice;
	int fOtherFD = -1;
	std::vector<off_t> fOtherBlocks;
};

TEST_F(FlushCountTest, MetadataChangesWithoutFsyncFlushNothingUntilASync)
{
	for (int i = 0; i < 8; i++) {
		const std::string name = "d/f" + std::to_string(i);
		ASSERT_STATUS(B_OK, write_whole(name, Pattern(512, 10 + uint32_t(i)), kCreateMode, B_ERROR));
		ASSERT_STATUS(B_OK, sys_rename(true, -1, P(name).c_str(), -1, P(name + "r").c_str()));
		ASSERT_STATUS(B_OK, sys_mkdir(true, -1, P("d/s" + std::to_string(i)).c_str(), 0755));
	}
	for (int i = 0; i < 4; i++)
		ASSERT_STATUS(B_OK, sys_unlink(true, -1, P("d/f" + std::to_string(i) + "r").c_str()));
	EXPECT_EQ(0u, fDevice.CountFlushes());
	EXPECT_EQ(0u, fDevice.CountWrites());

	// The sync writes the dirty data and commits all of it in one entry (two
	// flushes); the entry frees blocks, so the sync gives back the log too
	// (two more), and the removed files' blocks can be had again.
	ASSERT_STATUS(B_OK, sys_sync());
	EXPECT_EQ(4u, fDevice.CountFlushes());
	EXPECT_EQ(0, fVolume->Allocator().PendingFreeBlocks());
	const size_t writes = fDevice.CountWrites();

	// Nothing changed since: a sync (the daemon's timer) does nothing.
	ASSERT_STATUS(B_OK, sys_sync());
	EXPECT_EQ(4u, fDevice.CountFlushes());
	EXPECT_EQ(writes, fDevice.CountWrites());
}

struct FsyncCase {
	const char* name;
	std::function<status_t()> change;
	const char* synced;    // the node whose fsync follows the change ("" the root)
	size_t flushes;
	std::function<void(const VisibleState&)> expect;  // after a power cut
};

// Test names show the case, not the bytes of the record.
void PrintTo(const FsyncCase& test, std::ostream* os)
{
	*os << test.name;
}

class FsyncFlushTest : public FlushCountTest,
	public ::testing::WithParamInterface<FsyncCase> {
};

// Appends to "old" through a descriptor that stays open across the fsync.
status_t AppendAndFsync(Volume* volume)
{
	int fd = sys_open(true, -1, P("old").c_str(), OPEN_WRITE_ONLY | OPEN_APPEND, 0, false);
	if (fd < 0)
		return fd;
	const std::vector<uint8_t> more = Pattern(kOldSize, 4);
	ssize_t written = sys_write(true, fd, more.data(), more.size());
	status_t status = written == ssize_t(more.size()) ? Fsync(volume, "old") : B_ERROR;
	status_t closed = sys_close(true, fd);
	return status != B_OK ? status : closed;
}

TEST_P(FsyncFlushTest, AnFsyncFlushesWhatItsCommitNeedsAndKeepsItsPromise)
{
	const FsyncCase& test = GetParam();
	ASSERT_STATUS(B_OK, test.change());
	EXPECT_EQ(0u, fDevice.CountFlushes()) << "the change alone flushed";
	ASSERT_STATUS(B_OK, Fsync(fVolume, test.synced));
	EXPECT_EQ(test.flushes, fDevice.CountFlushes());
	ExpectOtherUntouched();

	std::string problems;
	VisibleState state = StateAfterPowerCut(&problems);
	EXPECT_EQ("", problems) << describe_state(state);
	test.expect(state);
}

std::vector<FsyncCase> Cases()
{
	auto has = [](const char* path) {
		return [path](const VisibleState& state) {
			EXPECT_EQ(1u, state.count(path)) << path << " is lost\n" << describe_state(state);
		};
	};
	return {
		{"create", [] { return CreateEmpty("d/new"); }, "d/new", 2, has("d/new")},
		{"mkdir_fsyncdir", [] { return sys_mkdir(true, -1, P("d/sub").c_str(), 0755); }, "d",
			2, has("d/sub")},
		{"rename_fsyncdir",
			[] { return sys_rename(true, -1, P("old").c_str(), -1, P("d/moved").c_str()); },
			"d", 2,
			[](const VisibleState& state) {
				EXPECT_EQ(0u, state.count("old")) << describe_state(state);
				EXPECT_EQ(1u, state.count("d/moved")) << describe_state(state);
			}},
		{"remove_fsyncdir", [] { return sys_unlink(true, -1, P("old").c_str()); }, "", 2,
			[](const VisibleState& state) {
				EXPECT_EQ(0u, state.count("old")) << describe_state(state);
			}},
		{"unchanged", [] { return B_OK; }, "old", 1, has("old")},
	};
}

INSTANTIATE_TEST_SUITE_P(Changes, FsyncFlushTest, ::testing::ValuesIn(Cases()),
	[](const ::testing::TestParamInfo<FsyncCase>& info) { return info.param.name; });

// The write itself is the change, and the fsync runs while the file is open.
TEST_F(FlushCountTest, AWriteAndFsyncFlushesTwiceAndKeepsTheBytes)
{
	ASSERT_STATUS(B_OK, AppendAndFsync(fVolume));
	// The close after the fsync trims the preallocation: a transaction, no flush.
	EXPECT_EQ(2u, fDevice.CountFlushes());
	ExpectOtherUntouched();

	std::string problems;
	VisibleState state = StateAfterPowerCut(&problems);
	EXPECT_EQ("", problems) << describe_state(state);
	ASSERT_EQ(1u, state.count("old"));
	EXPECT_EQ(off_t(2 * kOldSize), state["old"].size);
	bool ok = false;
	std::vector<uint8_t> expected = Pattern(kOldSize, 1);
	std::vector<uint8_t> more = Pattern(kOldSize, 4);
	expected.insert(expected.end(), more.begin(), more.end());
	EXPECT_TRUE(read_file("old", &ok) == expected && ok);
	// "other" was only overwritten in cache: the cut keeps its durable bytes.
	EXPECT_TRUE(read_file("other", &ok) == Pattern(kOtherSize, 2) && ok);
}

}  // namespace
}  // namespace kel_test
