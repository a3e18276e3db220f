// Volume::Mount and Unmount around the allocator, on formatted images: a
// bitmap that cannot be read, a reserved area the bitmap does not mark,
// read-only mounts, run validation, a volume without indices and mounts that
// are refused.
#include "tests/unit/allocator/VolumeFixture.h"

#include "core/Inode.h"

#include "platform/posio.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ostream>
#include <vector>

namespace kel_test {
namespace {

// 40 groups of 8192 blocks with one bitmap block each (blocks 1..40), so that
// the last group's bitmap lies beyond the cache's read-ahead from block 1.
const ImageLayout kManyGroups = {1024, 13, 40 * 8192 - 100, 64};
const ImageLayout kSmall = {1024, 13, 20000, 64};

// Fails every read that touches [fFailStart, fFailEnd) of the device.
struct FailingReads {
	io_interposer interposer;
	off_t fFailStart;
	off_t fFailEnd;
	std::atomic<int> fFailed{0};

	static ssize_t Read(io_interposer* self, int fd, off_t pos, const struct iovec* vec,
		size_t count)
	{
		FailingReads* reads = static_cast<FailingReads*>(self->context);
		size_t length = 0;
		for (size_t i = 0; i < count; i++)
			length += vec[i].iov_len;
		if (pos < reads->fFailEnd && pos + off_t(length) > reads->fFailStart) {
			reads->fFailed++;
			return B_IO_ERROR;
		}
		return readv_pos_direct(fd, pos, vec, count);
	}

	FailingReads(off_t start, off_t end) : fFailStart(start), fFailEnd(end)
	{
		interposer.read = &FailingReads::Read;
		interposer.write = nullptr;
		interposer.flush = nullptr;
		interposer.context = this;
	}
};

// The descriptors the next few open() calls may get: the mount opens the
// device among other files, so the interposer watches all of them.
std::vector<int> next_descriptors(int count)
{
	std::vector<int> fds;
	for (int i = 0; i < count; i++)
		fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
	for (int fd : fds)
		close(fd);
	return fds;
}

class VolumeMountTest : public VolumeFixture {
protected:
	// An image whose log area is not marked in the bitmap and whose stored
	// used_blocks is wrong: a writable mount changes both.
	void BuildUnreservedImage()
	{
		ASSERT_NO_FATAL_FAILURE(Format(kSmall));
		ImageBuilder& builder = *fBuilder;
		block_run log = builder.SuperBlock().log_blocks;
		builder.MarkFree(log.start + 10, 20);
		builder.SuperBlock().used_blocks = builder.CountUsed() + 5;
		ASSERT_STATUS(B_OK, builder.WriteKeepingUsedBlocks(fImage.Path()));
	}

	// Waits for the count (it holds the allocator lock until it is done).
	void WaitForCount()
	{
		AllocationGroup info;
		ASSERT_STATUS(B_OK, fVolume->Allocator().GetGroupInfo(0, info));
	}
};

TEST_F(VolumeMountTest, BitmapReadErrorKeepsStoredUsedBlocksAndMakesReadOnly)
{
	ASSERT_NO_FATAL_FAILURE(Format(kManyGroups));
	ImageBuilder& builder = *fBuilder;
	builder.MarkUsed(5 * 8192, 3000);
	off_t stored = builder.CountUsed() + 100;
	builder.SuperBlock().used_blocks = stored;
	ASSERT_STATUS(B_OK, builder.WriteKeepingUsedBlocks(fImage.Path()));
	std::vector<uint8_t> before = fImage.Contents();

	// The bitmap block of the last group cannot be read.
	off_t lastBitmapBlock = 1 + (builder.NumGroups() - 1);
	FailingReads reads(lastBitmapBlock * 1024, (lastBitmapBlock + 1) * 1024);
	std::vector<int> fds = next_descriptors(8);
	for (int fd : fds)
		ASSERT_STATUS(B_OK, set_io_interposer(fd, &reads.interposer));

	testing::internal::CaptureStdout();
	status_t status = MountImage();
	if (status == B_OK) {
		EXPECT_NE(fds.end(), std::find(fds.begin(), fds.end(), fVolume->Device()));
		WaitForCount();
	}
	std::string output = testing::internal::GetCapturedStdout();
	ASSERT_STATUS(B_OK, status);

	EXPECT_GT(reads.fFailed.load(), 0);
	EXPECT_NE(B_OK, fVolume->Allocator().CountStatus());
	EXPECT_EQ(stored, fVolume->UsedBlocks());
	EXPECT_TRUE(fVolume->IsReadOnly());
	EXPECT_EQ(std::string::npos, output.find("correct is")) << output;

	Unmount();
	for (int fd : fds)
		ASSERT_STATUS(B_OK, set_io_interposer(fd, nullptr));
	EXPECT_TRUE(before == fImage.Contents()) << "the image was written";
}

TEST_F(VolumeMountTest, UnreservedAreaIsRepairedBeforeTheCount)
{
	ASSERT_NO_FATAL_FAILURE(BuildUnreservedImage());
	ImageBuilder& builder = *fBuilder;
	off_t correct = builder.CountUsed() + 20;

	testing::internal::CaptureStdout();
	status_t status = MountImage();
	if (status == B_OK)
		WaitForCount();
	std::string output = testing::internal::GetCapturedStdout();
	ASSERT_STATUS(B_OK, status);

	EXPECT_NE(std::string::npos,
		output.find("kel: space for block bitmap or log area was not reserved!\n"));
	EXPECT_EQ(correct, fVolume->UsedBlocks());
	EXPECT_STATUS(B_OK, fVolume->Allocator().IsRunAllocated(
		block_run::Run(0, 0, uint16_t(builder.ReservedBlocks()))));
	EXPECT_FALSE(fVolume->IsReadOnly());
	EXPECT_EQ(0, debugger_stops().load()) << "repairing set bits that were already set";

	Unmount();
	EXPECT_EQ(correct, builder.CountUsedInImage(fImage.Path()));
	EXPECT_EQ(correct, StoredUsedBlocks());
}

TEST_F(VolumeMountTest, ReadOnlyMountWritesNothing)
{
	ASSERT_NO_FATAL_FAILURE(BuildUnreservedImage());
	ImageBuilder& builder = *fBuilder;
	std::vector<uint8_t> before = fImage.Contents();

	ASSERT_STATUS(B_OK, MountImage(KEL_MOUNT_READ_ONLY));
	WaitForCount();
	EXPECT_TRUE(fVolume->IsReadOnly());
	EXPECT_STATUS(B_ERROR, fVolume->Allocator().IsRunAllocated(
		block_run::Run(0, 0, uint16_t(builder.ReservedBlocks()))));
	EXPECT_STATUS(B_READ_ONLY_DEVICE, fVolume->WriteSuperBlock());

	Unmount();
	EXPECT_TRUE(before == fImage.Contents()) << "the image was written";
}

TEST_F(VolumeMountTest, DeviceThatCannotBeWrittenMountsReadOnly)
{
	if (geteuid() == 0)
		GTEST_SKIP() << "root opens a read-only file for writing";

	ASSERT_NO_FATAL_FAILURE(BuildUnreservedImage());
	ASSERT_EQ(0, chmod(fImage.Path().c_str(), 0444));
	std::vector<uint8_t> before = fImage.Contents();

	ASSERT_STATUS(B_OK, MountImage());
	WaitForCount();
	EXPECT_TRUE(fVolume->IsReadOnly());
	Unmount();
	EXPECT_TRUE(before == fImage.Contents()) << "the image was written";
}

TEST_F(VolumeMountTest, UnmountRightAfterMountWaitsForTheCount)
{
	ASSERT_NO_FATAL_FAILURE(Format(kManyGroups));
	for (int i = 0; i < 8; i++) {
		SCOPED_TRACE(i);
		ASSERT_STATUS(B_OK, MountImage());
		// No allocator call: nothing waits for the count but Unmount.
		Unmount();
	}
	ASSERT_STATUS(B_OK, MountImage());
	WaitForCount();
	EXPECT_EQ(fBuilder->CountUsed(), fVolume->UsedBlocks());
	EXPECT_EQ(StoredUsedBlocks(), fVolume->UsedBlocks());
}

TEST_F(VolumeMountTest, RefusedMountsLeaveNothingBehind)
{
	struct Case {
		const char* what;
		void (*damage)(disk_super_block& superBlock);
		status_t expected;
	} cases[] = {
		{"bad magic", [](disk_super_block& sb) { sb.magic2 = 0; }, B_BAD_VALUE},
		{"num_ags off by one", [](disk_super_block& sb) { sb.num_ags++; }, B_BAD_VALUE},
		{"log outside group 0",
			[](disk_super_block& sb) { sb.log_blocks.allocation_group = 1; }, B_BAD_VALUE},
		// Block 0 holds no inode.
		{"no root directory", [](disk_super_block& sb) { sb.root_dir = block_run(); },
			B_BAD_VALUE},
		{"root run past the volume",
			[](disk_super_block& sb) { sb.root_dir = block_run::Run(sb.num_ags, 0, 1); },
			B_BAD_VALUE},
	};
	for (const Case& test : cases) {
		SCOPED_TRACE(test.what);
		ASSERT_NO_FATAL_FAILURE(Format(kSmall));
		test.damage(fBuilder->SuperBlock());
		ASSERT_STATUS(B_OK, fBuilder->WriteKeepingUsedBlocks(fImage.Path()));
		EXPECT_STATUS(test.expected, MountImage());
		EXPECT_EQ(nullptr, fVolume);
	}

	// A super block, a bitmap and a log but no nodes at all.
	{
		ImageBuilder bare(kSmall);
		ASSERT_STATUS(B_OK, bare.Write(fImage.Path()));
		testing::internal::CaptureStdout();
		status_t status = MountImage();
		std::string output = testing::internal::GetCapturedStdout();
		EXPECT_STATUS(B_BAD_VALUE, status);
		EXPECT_NE(std::string::npos,
			output.find("kel: could not create root node: new_vnode() failed!\n")) << output;
	}

	// A file too short for the super block.
	int fd = open(fImage.Path().c_str(), O_RDWR | O_TRUNC);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(100, write(fd, std::vector<char>(100, 0).data(), 100));
	close(fd);
	EXPECT_STATUS(B_IO_ERROR, MountImage());

	Volume absent(1);
	EXPECT_STATUS(B_ENTRY_NOT_FOUND, absent.Mount((fImage.Path() + "-absent").c_str(), 0));

	// The failures released the device from the cache: a good image mounts.
	ASSERT_NO_FATAL_FAILURE(Format(kSmall));
	EXPECT_STATUS(B_OK, MountImage());
}

// Whether a lock of `kind` could be taken on the image now, on a descriptor of
// its own (as another program would); it is let go at once.
bool can_lock(const std::string& path, int kind)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool locked = flock(fd, kind | LOCK_NB) == 0;
	close(fd);
	return locked;
}

// Another program's lock on the image: a writer (LOCK_EX) or a reader
// (LOCK_SH).  One writer at a time; readers may share the image with each
// other, and a reader may look at an image a writer holds (it cannot harm
// it), but a writer never joins anyone.
TEST_F(VolumeMountTest, ImageLockAdmitsOneWriter)
{
	struct Case {
		const char* what;
		int held;            // the other program's lock, 0 for none
		uint32_t flags;      // of this mount
		status_t expected;
		bool locked;         // this mount holds its own lock
	} cases[] = {
		{"writer alone", 0, 0, B_OK, true},
		{"writer after a writer", LOCK_EX, 0, B_BUSY, false},
		{"writer after a reader", LOCK_SH, 0, B_BUSY, false},
		{"reader after a reader", LOCK_SH, KEL_MOUNT_READ_ONLY, B_OK, true},
		{"reader after a writer", LOCK_EX, KEL_MOUNT_READ_ONLY, B_OK, false},
	};
	ASSERT_NO_FATAL_FAILURE(Format(kSmall));
	for (const Case& test : cases) {
		SCOPED_TRACE(test.what);
		int other = open(fImage.Path().c_str(), O_RDONLY | O_CLOEXEC);
		ASSERT_GE(other, 0);
		if (test.held != 0) {
			ASSERT_EQ(0, flock(other, test.held | LOCK_NB));
		}
		std::vector<uint8_t> before = fImage.Contents();

		testing::internal::CaptureStdout();
		status_t status = MountImage(test.flags);
		std::string output = testing::internal::GetCapturedStdout();
		EXPECT_STATUS(test.expected, status);
		if (test.expected == B_BUSY) {
			EXPECT_NE(std::string::npos, output.find(fImage.Path() + " is in use by another "
				"program")) << output;
			EXPECT_TRUE(before == fImage.Contents()) << "a refused mount wrote the image";
		}
		// A reader that goes on without the lock says so.
		EXPECT_EQ(status == B_OK && !test.locked,
			output.find(fImage.Path() + " is being written by another program")
				!= std::string::npos) << output;
		// With the other program gone, what is held is this mount's: a
		// writer keeps everyone out, a reader keeps writers out.
		close(other);
		if (status == B_OK) {
			WaitForCount();
			EXPECT_EQ(test.locked, fVolume->HoldsDeviceLock());
			EXPECT_EQ(!test.locked, can_lock(fImage.Path(), LOCK_EX));
			EXPECT_EQ(!test.locked || test.flags != 0, can_lock(fImage.Path(), LOCK_SH));
			Unmount();
		}
		// Nothing is left locked behind a mount, refused or ended.
		EXPECT_TRUE(can_lock(fImage.Path(), LOCK_EX));
	}
}

// A host that marks the volume in use and ends without unmounting after its
// last commit leaves it dirty with an empty log.  The next host's orderly
// unmount marks it clean, even when it changed nothing (no log entry
// completes to do it).
TEST_F(VolumeMountTest, UnmountAfterMarkInUseLeavesTheVolumeClean)
{
	ASSERT_NO_FATAL_FAILURE(Format(kSmall));
	fBuilder->SuperBlock().flags = SUPER_BLOCK_DIRTY;
	ASSERT_STATUS(B_OK, fBuilder->WriteKeepingUsedBlocks(fImage.Path()));
	ASSERT_EQ(SUPER_BLOCK_DIRTY, StoredSuperBlock().flags);

	ASSERT_STATUS(B_OK, MountImage());
	WaitForCount();
	EXPECT_TRUE(fVolume->MountedUnclean());
	ASSERT_STATUS(B_OK, fVolume->MarkInUse());
	Unmount();
	const disk_super_block stored = StoredSuperBlock();
	EXPECT_EQ(SUPER_BLOCK_CLEAN, stored.flags);
	EXPECT_EQ(stored.log_start, stored.log_end);
}

TEST_F(VolumeMountTest, VolumeWithoutIndicesMountsReadOnly)
{
	// An all-zero indices run names block 0: a node object is made of it,
	// which fails its check, so the volume is not trusted for writing.
	ASSERT_NO_FATAL_FAILURE(Format(kSmall));
	fBuilder->SuperBlock().indices = block_run();
	ASSERT_STATUS(B_OK, fBuilder->Write(fImage.Path()));

	testing::internal::CaptureStdout();
	status_t status = MountImage();
	std::string output = testing::internal::GetCapturedStdout();
	ASSERT_STATUS(B_OK, status);
	EXPECT_NE(std::string::npos, output.find("kel: kel: volume doesn't have indices!\n"))
		<< output;
	EXPECT_EQ(nullptr, fVolume->IndicesNode());
	ASSERT_NE(nullptr, fVolume->RootNode());
	EXPECT_TRUE(fVolume->RootNode()->IsDirectory());
	EXPECT_TRUE(fVolume->IsReadOnly());
}

// #pragma mark - runs

struct RunCase {
	const char* what;
	block_run run;
	bool valid;
};

void PrintTo(const RunCase& test, std::ostream* stream)
{
	*stream << test.what << " (" << test.run.allocation_group << ", " << test.run.start << ", "
		<< test.run.length << ")";
}

class ValidateBlockRunTest : public VolumeFixture,
	public ::testing::WithParamInterface<RunCase> {};

TEST_P(ValidateBlockRunTest, RefusesRunsOutsideTheDataArea)
{
	ASSERT_NO_FATAL_FAILURE(Format(kSmall));
	ASSERT_STATUS(B_OK, MountImage());

	const RunCase& test = GetParam();
	EXPECT_STATUS(test.valid ? B_OK : B_ERROR, fVolume->ValidateBlockRun(test.run));
	EXPECT_EQ(!test.valid, fVolume->IsReadOnly());
	EXPECT_EQ(test.valid ? 0 : 1, debugger_stops().load());
}

INSTANTIATE_TEST_SUITE_P(Runs, ValidateBlockRunTest, ::testing::Values(
	RunCase{"data run", block_run::Run(1, 0, 100), true},
	RunCase{"first block after the log", block_run::Run(0, 68, 1), true},
	RunCase{"last block of the volume", block_run::Run(2, 3615, 1), true},
	RunCase{"group num_ags", block_run::Run(3, 0, 1), false},
	RunCase{"length 0", block_run::Run(1, 0, 0), false},
	RunCase{"the super block", block_run::Run(0, 0, 1), false},
	RunCase{"the last log block", block_run::Run(0, 67, 1), false},
	RunCase{"past num_blocks in the last group", block_run::Run(2, 3610, 10), false},
	RunCase{"past the end of a group", block_run::Run(1, 8190, 4), false}),
	[](const ::testing::TestParamInfo<RunCase>& info) { return CaseName(info.param.what); });

TEST_F(VolumeMountTest, UniqueIDsCountFromZero)
{
	ASSERT_NO_FATAL_FAILURE(Format(kSmall));
	ASSERT_STATUS(B_OK, MountImage());
	for (uint32_t expected = 0; expected < 4; expected++)
		EXPECT_EQ(expected, fVolume->GetUniqueID());
}

}  // namespace
}  // namespace kel_test
