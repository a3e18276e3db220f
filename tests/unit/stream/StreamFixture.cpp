/*
 * Builds a formatted image in a host file, mounts it at /myfs and lets tests drive the inodes on
 * it directly, without going through directory entries. FormatAndMount has to run before anything
 * that uses fVolume; the inodes made afterwards are kept in fInodes and must not be used after
 * Forget or TearDown. Each change runs under the inode's write lock in a transaction of its own,
 * and lasts only if Done succeeds. ExpectMatches closes the circle: it compares the file with an
 * in-memory model, then checks the block map against the allocator.
 */
#include "tests/unit/stream/StreamFixture.h"

#include "cache/cache.h"
#include "core/CachedBlock.h"
#include "core/kernel_interface.h"
#include "kernel/syscalls.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <fcntl.h>
#include <unistd.h>

namespace kel_test {

std::atomic<int>& stream_debugger_stops()
{
	static std::atomic<int> stops{0};
	return stops;
}

static void count_debugger_stop(const char* /*message*/)
{
	stream_debugger_stops()++;
}

// #pragma mark - stream_map, FileModel

std::vector<block_run> stream_map::DataRuns() const
{
	// Direct, indirect, double indirect is also the order of the file's contents, so the joined
	// list runs from the file's start to its end. The array blocks are left out because they hold
	// runs, not data.
	std::vector<block_run> runs(direct);
	runs.insert(runs.end(), indirect.begin(), indirect.end());
	runs.insert(runs.end(), double_indirect.begin(), double_indirect.end());
	return runs;
}

off_t stream_map::Blocks() const
{
	off_t blocks = 0;
	for (const block_run& run : DataRuns())
		blocks += run.length;
	// Array blocks take up space as well: data runs of 4 and 8 blocks with one array of 4 make 16.
	for (const block_run& run : arrays)
		blocks += run.length;
	return blocks;
}

void FileModel::Write(off_t pos, const std::vector<uint8_t>& data)
{
	// The model only grows, and a gap reads as zeros: 10 bytes written at 100 into a 50-byte model
	// give 110 bytes, with 50 to 99 zero.
	if (size_t(pos) + data.size() > fBytes.size())
		fBytes.resize(size_t(pos) + data.size(), 0);
	std::copy(data.begin(), data.end(), fBytes.begin() + pos);
}

// The same seed gives the same bytes each time, and a shorter pattern is a prefix of a longer one.
// Seed 0 starts at state 1, so its first byte is 0x41.
std::vector<uint8_t> pattern(size_t length, uint32_t seed)
{
	std::vector<uint8_t> bytes(length);
	uint32_t state = seed * 2654435761u + 1;
	for (size_t i = 0; i < length; i++) {
		state = state * 1103515245u + 12345u;
		// The top byte is taken because the low bits of such a generator repeat after very short
		// periods.
		bytes[i] = uint8_t(state >> 24);
	}
	return bytes;
}

// #pragma mark - set-up

StreamFixture::StreamFixture() : fImage("kel-stream") {}

void StreamFixture::SetUp()
{
	fPreviousHook = set_debugger_hook(count_debugger_stop);
	stream_debugger_stops() = 0;
}

void StreamFixture::TearDown()
{
	// The inodes were built on fVolume, so they have to go before the unmount. The layers below
	// then stop in the reverse order of their start.
	Forget();
	if (fVolume != nullptr) {
		EXPECT_STATUS(B_OK, Unmount());
	}
	if (fKernelStarted) {
		EXPECT_STATUS(B_OK, uninit_vnode_layer());
		EXPECT_STATUS(B_OK, shutdown_block_cache());
	}
	set_debugger_hook(fPreviousHook);
}

// A failed ASSERT returns from this function only; the calling test goes on unless it checks for a
// fatal failure itself.
void StreamFixture::FormatAndMount(uint32_t blockSize, off_t numBlocks)
{
	fBlockSize = blockSize;
	format_parameters parameters;
	parameters.block_size = blockSize;
	parameters.name = "stream test";
	parameters.time = 1700000000;
	ASSERT_STATUS(B_OK, fFormatted.Build(numBlocks, parameters));

	int fd = open(fImage.Path().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	ASSERT_GE(fd, 0);
	// Gives the file its full length at once; whatever WriteTo leaves unwritten reads as zeros.
	ASSERT_EQ(0, ftruncate(fd, numBlocks * blockSize));
	// The status is kept until the descriptor is closed, since a failing ASSERT would return past
	// the close.
	status_t status = fFormatted.WriteTo(fd);
	close(fd);
	ASSERT_STATUS(B_OK, status);

	ASSERT_STATUS(B_OK, init_block_cache(16384, 0));
	ASSERT_STATUS(B_OK, init_vnode_layer());
	// Set once both layers are up, because TearDown shuts down both on this flag.
	fKernelStarted = true;
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, "/myfs", 0));
	ASSERT_NE(nullptr, install_file_system(&fs_entry, "myfs", true, -1));
	ASSERT_STATUS(B_OK, Mount());
}

status_t StreamFixture::Mount()
{
	// sys_mount answers only a pointer, so the reason for a failure comes through errno. Clearing
	// it keeps out a stale value, and anything not negative becomes B_ERROR.
	errno = 0;
	void* cookie = sys_mount(true, "myfs", -1, "/myfs", fImage.Path().c_str(), 0, nullptr, 0);
	if (cookie == nullptr)
		return errno < 0 ? errno : B_ERROR;
	fVolume = static_cast<Volume*>(cookie);
	return B_OK;
}

status_t StreamFixture::Unmount()
{
	status_t status = sys_unmount(true, -1, "/myfs");
	// After a failed unmount fVolume stays set, so TearDown tries again.
	if (status == B_OK)
		fVolume = nullptr;
	return status;
}

// Allocates and fills an inode by hand. No entry is added to the root, although the root is
// recorded as the parent. Answers null if the allocation fails.
Inode* StreamFixture::NewInode(int32_t flags)
{
	Transaction transaction(fVolume, fVolume->ToBlock(fVolume->Root()));
	block_run root = fVolume->Root();
	block_run run;
	status_t status = fVolume->AllocateForInode(&transaction, &root, S_FILE | 0644, run);
	EXPECT_STATUS(B_OK, status);
	if (status != B_OK)
		return nullptr;

	Inode* inode = new Inode(fVolume, fVolume->ToVnode(run), true);
	kel_inode* node = inode->Node();
	node->magic1 = INODE_MAGIC;
	node->inode_num = run;
	node->mode = S_FILE | 0644;
	node->flags = INODE_IN_USE | flags;
	node->inode_size = int32_t(fVolume->InodeSize());
	node->parent = root;
	node->create_time = off_t(1700000000) << KEL_TIME_SHIFT;
	node->last_modified_time = node->create_time;
	EXPECT_STATUS(B_OK, inode->WriteBack(&transaction));
	EXPECT_STATUS(B_OK, inode->InitCheck(true));
	EXPECT_STATUS(B_OK, transaction.Done());

	fInodes.emplace_back(inode);
	return inode;
}

Inode* StreamFixture::OpenInode(off_t block)
{
	Inode* inode = new Inode(fVolume, fVolume->ToVnode(block));
	EXPECT_STATUS(B_OK, inode->InitCheck(true));
	fInodes.emplace_back(inode);
	return inode;
}

void StreamFixture::Forget()
{
	fInodes.clear();
}

// Fills the volume with alternating runs of `hole` and `keep` blocks, then frees the holes. Where
// the runs lie side by side, keep 1 and hole 3 leave free stretches of 3 blocks parted by single
// used ones.
void StreamFixture::Fragment(uint16_t keep, uint16_t hole)
{
	BlockAllocator& allocator = fVolume->Allocator();
	std::vector<block_run> holes;
	{
		Transaction transaction(fVolume, off_t(0));
		for (;;) {
			block_run run;
			if (allocator.AllocateBlocks(&transaction, 0, 0, hole, hole, run) != B_OK)
				break;
			// Recorded before the keep run is tried, so the last hole is freed even when no keep
			// run follows it.
			holes.push_back(run);
			if (allocator.AllocateBlocks(&transaction, 0, 0, keep, keep, run) != B_OK)
				break;
		}
		EXPECT_STATUS(B_OK, transaction.Done());
	}
	ASSERT_GT(holes.size(), 100u);

	Transaction transaction(fVolume, off_t(0));
	for (const block_run& run : holes)
		ASSERT_STATUS(B_OK, allocator.Free(&transaction, run));
	EXPECT_STATUS(B_OK, transaction.Done());
}

// #pragma mark - operations

status_t StreamFixture::SetSize(Inode* inode, off_t size)
{
	WriteLocked locked(inode->Lock());
	Transaction transaction(fVolume, inode->BlockNumber());
	status_t status = inode->SetFileSize(&transaction, size);
	if (status == B_OK)
		status = transaction.Done();
	return status;
}

status_t StreamFixture::Write(Inode* inode, off_t pos, const std::vector<uint8_t>& data,
	size_t* written)
{
	WriteLocked locked(inode->Lock());
	// Left unstarted here: WriteAt gets it to start if needed, and IsStarted below tells whether
	// there is anything to commit.
	Transaction transaction;
	size_t length = data.size();
	status_t status = inode->WriteAt(&transaction, pos, data.data(), &length);
	if (written != nullptr)
		*written = length;
	// A short write keeps what it wrote, as the write entry point does; a
	// failed one is undone with its transaction.
	if (status == B_OK && transaction.IsStarted()) {
		status = inode->WriteBack(&transaction);
		if (status == B_OK)
			status = transaction.Done();
	}
	// A short write is committed yet reported as an error: with 8192 bytes asked and 4096 written,
	// *written is 4096 and the status B_IO_ERROR.
	if (status == B_OK && length != data.size())
		status = B_IO_ERROR;
	return status;
}

status_t StreamFixture::TrimInode(Inode* inode)
{
	WriteLocked locked(inode->Lock());
	Transaction transaction(fVolume, inode->BlockNumber());
	status_t status = inode->Trim(&transaction);
	if (status == B_OK)
		status = transaction.Done();
	return status;
}

std::vector<uint8_t> StreamFixture::ReadAll(Inode* inode, size_t chunk)
{
	ReadLocked locked(inode->Lock());
	std::vector<uint8_t> bytes(size_t(inode->Size()));
	if (chunk == 0)
		chunk = bytes.size() + 1;
	size_t done = 0;
	while (done < bytes.size()) {
		size_t length = std::min(chunk, bytes.size() - done);
		status_t status = inode->ReadAt(off_t(done), bytes.data() + done, &length);
		EXPECT_STATUS(B_OK, status);
		// A read of zero bytes would loop forever. The result is cut to what was read, so a caller
		// comparing sizes notices too.
		if (status != B_OK || length == 0) {
			ADD_FAILURE() << "read stopped at " << done << " of " << bytes.size();
			bytes.resize(done);
			break;
		}
		done += length;
	}
	return bytes;
}

// #pragma mark - map checks

stream_map StreamFixture::Map(Inode* inode)
{
	stream_map map;
	const data_stream& data = inode->Node()->data;
	const uint32_t runsPerBlock = fBlockSize / sizeof(block_run);

	for (const block_run& run : data.direct) {
		if (run.IsZero())
			break;
		map.direct.push_back(run);
	}

	CachedBlock cached(fVolume);
	if (!data.indirect.IsZero()) {
		map.arrays.push_back(data.indirect);
		for (uint32_t block = 0; block < data.indirect.length; block++) {
			const block_run* array = reinterpret_cast<const block_run*>(
				cached.SetTo(fVolume->ToBlock(data.indirect) + block));
			EXPECT_NE(nullptr, array);
			if (array == nullptr)
				break;
			for (uint32_t i = 0; i < runsPerBlock && !array[i].IsZero(); i++)
				map.indirect.push_back(array[i]);
		}
	}

	if (!data.double_indirect.IsZero()) {
		map.arrays.push_back(data.double_indirect);
		// The second-level runs are copied out first, because the same CachedBlock is set to other
		// blocks while they are walked.
		std::vector<block_run> seconds;
		for (uint32_t block = 0; block < data.double_indirect.length; block++) {
			const block_run* array = reinterpret_cast<const block_run*>(
				cached.SetTo(fVolume->ToBlock(data.double_indirect) + block));
			EXPECT_NE(nullptr, array);
			if (array == nullptr)
				break;
			bool end = false;
			for (uint32_t i = 0; i < runsPerBlock; i++) {
				if (array[i].IsZero()) {
					end = true;
					break;
				}
				seconds.push_back(array[i]);
			}
			if (end)
				break;
		}
		for (const block_run& second : seconds) {
			map.arrays.push_back(second);
			// A zero run ends this second-level array only; the next one is still read.
			bool end = false;
			for (uint32_t block = 0; block < second.length && !end; block++) {
				const block_run* array = reinterpret_cast<const block_run*>(
					cached.SetTo(fVolume->ToBlock(second) + block));
				EXPECT_NE(nullptr, array);
				if (array == nullptr)
					break;
				for (uint32_t i = 0; i < runsPerBlock; i++) {
					if (array[i].IsZero()) {
						end = true;
						break;
					}
					map.double_indirect.push_back(array[i]);
				}
			}
		}
	}
	return map;
}

stream_map StreamFixture::CheckMap(Inode* inode)
{
	stream_map map = Map(inode);
	const data_stream& data = inode->Node()->data;
	const uint32_t shift = fVolume->BlockShift();

	auto bytes = [shift](const std::vector<block_run>& runs) {
		off_t sum = 0;
		for (const block_run& run : runs)
			sum += off_t(run.length) << shift;
		return sum;
	};

	// The ranges are cumulative ends in bytes. With max_direct_range 40960 and max_indirect_range
	// 106496, the indirect runs must add up to 65536.
	EXPECT_EQ(data.max_direct_range, bytes(map.direct));
	if (data.max_indirect_range != 0)
		EXPECT_EQ(data.max_indirect_range - data.max_direct_range, bytes(map.indirect));
	else
		EXPECT_TRUE(data.indirect.IsZero());
	if (data.max_double_indirect_range != 0) {
		EXPECT_EQ(data.max_double_indirect_range - data.max_indirect_range,
			bytes(map.double_indirect));
	} else {
		EXPECT_TRUE(data.double_indirect.IsZero());
	}
	for (const block_run& run : map.double_indirect)
		EXPECT_EQ(kDoubleIndirectRunBlocks, run.length);
	for (const block_run& run : map.arrays)
		EXPECT_EQ(kArrayBlocks, run.length);

	// An unused range is 0, so the largest is the end of the mapped space. The size may lie below
	// it, as blocks can be allocated beyond the end of the file.
	const off_t end = std::max({data.max_direct_range, data.max_indirect_range,
		data.max_double_indirect_range});
	EXPECT_LE(data.size, end);

	std::set<off_t> blocks;
	std::vector<block_run> all = map.DataRuns();
	all.insert(all.end(), map.arrays.begin(), map.arrays.end());
	for (const block_run& run : all) {
		EXPECT_TRUE(fVolume->IsValidBlockRun(run));
		EXPECT_STATUS(B_OK, fVolume->Allocator().IsRunAllocated(run));
		for (uint32_t i = 0; i < run.length; i++) {
			// insert answers false for a block already seen, in this run or another. Leaving the
			// loop there reports an overlapping run once, not once per block.
			if (!blocks.insert(fVolume->ToBlock(run) + i).second) {
				ADD_FAILURE() << "block " << fVolume->ToBlock(run) + i << " listed twice";
				break;
			}
		}
	}
	return map;
}

void StreamFixture::ExpectMatches(Inode* inode, const FileModel& model)
{
	ASSERT_EQ(model.Size(), inode->Size());
	// An odd chunk makes most reads start inside a block: 20000 bytes are read as 7777, 7777 and
	// 4446.
	std::vector<uint8_t> contents = ReadAll(inode, 7777);
	ASSERT_EQ(model.Bytes().size(), contents.size());
	size_t mismatch = 0;
	// The equal sizes asserted above make indexing both sides valid; identical contents leave
	// mismatch at the full size.
	while (mismatch < contents.size() && contents[mismatch] == model.Bytes()[mismatch])
		mismatch++;
	EXPECT_EQ(contents.size(), mismatch) << "first differing byte at " << mismatch;
	CheckMap(inode);
}

off_t StreamFixture::UsedBlocks()
{
	// The group statistics are read under the allocator lock, after the count
	// at mount.
	AllocationGroup info;
	EXPECT_STATUS(B_OK, fVolume->Allocator().GetGroupInfo(0, info));
	return fVolume->UsedBlocks();
}

}  // namespace kel_test
