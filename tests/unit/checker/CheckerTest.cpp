// The consistency checker driven through its control commands on a mounted
// volume: a clean volume, damaged images (each damage reported with its error
// bits and repaired when asked for), doubly used runs that are moved or left,
// removed nodes that are still open, stale and missing index entries and a
// check beside concurrent changes.
#include "tests/unit/entry/EntryFixture.h"

#include "core/Index.h"
#include "core/Journal.h"
#include "core/Vnode.h"
#include "core/kel_control.h"
#include "kernel/syscalls.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

namespace kel_test {
namespace {

struct node_report {
	std::string name;
	vnode_id id;
	uint32_t mode;
	uint32_t errors;
	status_t status;
};

struct check_run {
	status_t start = B_ERROR;
	status_t end = B_ERROR;    // the result of the last next step
	status_t stop = B_ERROR;
	check_control control{};
	std::vector<node_report> nodes;

	uint32_t AllErrors() const
	{
		uint32_t errors = 0;
		for (const node_report& node : nodes)
			errors |= node.errors;
		return errors;
	}
	const node_report* FindId(vnode_id id) const
	{
		for (const node_report& node : nodes) {
			if (node.id == id)
				return &node;
		}
		return nullptr;
	}
	const node_report* Find(const std::string& name) const
	{
		for (const node_report& node : nodes) {
			if (node.name == name)
				return &node;
		}
		return nullptr;
	}
};

class CheckerTest : public EntryFixture {
protected:
	// The whole ioctl sequence on the volume's root, as the shell runs it.
	check_run Check(uint32_t flags = 0, size_t maxNodes = 100000)
	{
		check_run run;
		int fd = sys_open(true, -1, "/myfs/.", OPEN_READ_ONLY, 0, false);
		EXPECT_GE(fd, 0);
		if (fd < 0)
			return run;
		run.control.flags = flags;
		run.start = sys_ioctl(true, fd, IOCTL_CHECK_START, &run.control, sizeof(run.control));
		if (run.start == B_OK) {
			while ((run.end = sys_ioctl(true, fd, IOCTL_CHECK_NEXT, &run.control,
						sizeof(run.control))) == B_OK
				&& run.nodes.size() < maxNodes) {
				run.nodes.push_back({run.control.name, run.control.inode, run.control.mode,
					run.control.errors, run.control.status});
			}
			run.stop = sys_ioctl(true, fd, IOCTL_CHECK_STOP, &run.control, sizeof(run.control));
		}
		EXPECT_STATUS(B_OK, sys_close(true, fd));
		return run;
	}

	void ExpectClean(const check_run& run)
	{
		EXPECT_STATUS(B_OK, run.start);
		EXPECT_STATUS(B_ENTRY_NOT_FOUND, run.end);
		EXPECT_STATUS(B_OK, run.stop);
		EXPECT_STATUS(B_ENTRY_NOT_FOUND, run.control.status);
		for (const node_report& node : run.nodes) {
			EXPECT_EQ(0u, node.errors) << node.name;
			EXPECT_STATUS(B_OK, node.status) << node.name;
		}
		EXPECT_EQ(0u, run.control.stats.missing);
		EXPECT_EQ(0u, run.control.stats.already_set);
		EXPECT_EQ(0u, run.control.stats.freed);
	}

	// Bitmap bits on the image (nothing mounted).
	bool BitmapBit(off_t block)
	{
		disk_super_block superBlock = StoredSuperBlock();
		off_t group = block >> superBlock.ag_shift;
		off_t bit = block & ((off_t(1) << superBlock.ag_shift) - 1);
		off_t bitmapBlock = 1 + group * superBlock.blocks_per_ag + bit / (kBlockSize * 8);
		std::vector<uint8_t> data = ReadBlock(bitmapBlock);
		uint32_t inBlock = uint32_t(bit % (kBlockSize * 8));
		return (data[inBlock / 8] & (1u << (inBlock % 8))) != 0;
	}
	void SetBitmapBit(off_t block, bool set)
	{
		disk_super_block superBlock = StoredSuperBlock();
		off_t group = block >> superBlock.ag_shift;
		off_t bit = block & ((off_t(1) << superBlock.ag_shift) - 1);
		off_t bitmapBlock = 1 + group * superBlock.blocks_per_ag + bit / (kBlockSize * 8);
		std::vector<uint8_t> data = ReadBlock(bitmapBlock);
		uint32_t inBlock = uint32_t(bit % (kBlockSize * 8));
		if (set)
			data[inBlock / 8] |= uint8_t(1u << (inBlock % 8));
		else
			data[inBlock / 8] &= uint8_t(~(1u << (inBlock % 8)));
		WriteBlock(bitmapBlock, data);
	}

	kel_inode StoredInode(off_t block)
	{
		std::vector<uint8_t> data = ReadBlock(block);
		kel_inode node;
		memcpy(&node, data.data(), sizeof(node));
		return node;
	}
	void StoreInode(off_t block, const kel_inode& node)
	{
		std::vector<uint8_t> data = ReadBlock(block);
		memcpy(data.data(), &node, sizeof(node));
		WriteBlock(block, data);
	}

	// A small tree of every kind of node: files with data, a directory, a
	// short and a long symbolic link, small attributes and one attribute
	// big enough for an attribute inode.
	void Populate()
	{
		ASSERT_STATUS(B_OK, WriteFile("one", Pattern(5000, 1)));
		ASSERT_STATUS(B_OK, WriteFile("two", Pattern(12000, 2)));
		ASSERT_STATUS(B_OK, sys_mkdir(true, -1, "/myfs/dir", 0755));
		ASSERT_STATUS(B_OK, WriteFile("dir/three", Pattern(3000, 3)));
		ASSERT_STATUS(B_OK, sys_symlink(true, "one", -1, "/myfs/short"));
		std::string longTarget;
		for (int i = 0; i < 30; i++)
			longTarget += "abcdefgh/";
		ASSERT_STATUS(B_OK, sys_symlink(true, longTarget.c_str(), -1, "/myfs/long"));

		int fd = sys_open(true, -1, "/myfs/one", OPEN_READ_WRITE, 0, false);
		ASSERT_GE(fd, 0);
		std::vector<uint8_t> small = Pattern(20, 4);
		std::vector<uint8_t> big = Pattern(3000, 5);
		EXPECT_EQ(ssize_t(small.size()), sys_write_attr(true, fd, "small", KEL_STRING_TYPE,
			small.data(), small.size(), 0));
		EXPECT_EQ(ssize_t(big.size()), sys_write_attr(true, fd, "big", KEL_STRING_TYPE,
			big.data(), big.size(), 0));
		EXPECT_STATUS(B_OK, sys_close(true, fd));
	}

	std::map<std::string, std::vector<uint8_t>> Contents(const std::vector<std::string>& names)
	{
		std::map<std::string, std::vector<uint8_t>> contents;
		for (const std::string& name : names)
			contents[name] = ReadFile(name);
		return contents;
	}

	status_t WriteAttribute(const std::string& file, const char* name,
		const std::vector<uint8_t>& value)
	{
		int fd = sys_open(true, -1, P(file).c_str(), OPEN_READ_WRITE, 0, false);
		if (fd < 0)
			return fd;
		ssize_t written = sys_write_attr(true, fd, name, KEL_STRING_TYPE, value.data(),
			value.size(), 0);
		status_t closed = sys_close(true, fd);
		if (written < 0)
			return status_t(written);
		return written == ssize_t(value.size()) ? closed : B_IO_ERROR;
	}
	// The value of an attribute; empty when it cannot be read.
	std::vector<uint8_t> ReadAttribute(const std::string& file, const char* name)
	{
		std::vector<uint8_t> value(4096);
		int fd = sys_open(true, -1, P(file).c_str(), OPEN_READ_ONLY, 0, false);
		if (fd < 0)
			return {};
		ssize_t got = sys_read_attr(true, fd, name, KEL_STRING_TYPE, value.data(),
			value.size(), 0);
		EXPECT_STATUS(B_OK, sys_close(true, fd));
		value.resize(got > 0 ? size_t(got) : 0);
		return value;
	}
	// The block of the node that holds an attribute; 0 when it lives in the
	// file's inode or does not exist.
	off_t AttributeBlock(const std::string& file, const char* name)
	{
		Inode* inode = Get(file);
		if (inode == nullptr)
			return 0;
		Inode* attribute;
		off_t block = 0;
		if (inode->GetAttribute(name, &attribute) == B_OK) {
			block = attribute->BlockNumber();
			inode->ReleaseAttribute(attribute);
		}
		Put(inode);
		return block;
	}

	// The first direct run of a file, from its inode.
	block_run FirstRun(const std::string& name)
	{
		Inode* inode = Get(name);
		block_run run = inode != nullptr ? inode->Node()->data.direct[0] : block_run();
		if (inode != nullptr)
			Put(inode);
		return run;
	}
};

TEST_F(CheckerTest, CleanVolumeReportsEveryNodeWithoutErrors)
{
	Populate();
	if (HasFatalFailure())
		return;

	for (uint32_t flags : {0u, CHECK_FIX_BITMAP, CHECK_FIX_BITMAP | CHECK_REMOVE_WRONG_TYPES}) {
		SCOPED_TRACE(flags);
		off_t used = fVolume->UsedBlocks();
		check_run run = Check(flags);
		ExpectClean(run);
		for (const char* name : {"one", "two", "dir", "three", "short", "long", "big", "size",
				"last_modified", "name"}) {
			EXPECT_NE(nullptr, run.Find(name)) << name;
		}
		// A clean volume is left as it is; asking for a fix keeps the flag.
		EXPECT_EQ(flags, run.control.flags);
		EXPECT_EQ(used, fVolume->UsedBlocks());
	}
	EXPECT_FALSE(fVolume->Allocator().IsChecking());
}

TEST_F(CheckerTest, ControlRecordOfTheWrongSizeOrStateIsRefused)
{
	int fd = sys_open(true, -1, "/myfs/.", OPEN_READ_ONLY, 0, false);
	ASSERT_GE(fd, 0);
	check_control control{};
	EXPECT_STATUS(B_BAD_VALUE,
		sys_ioctl(true, fd, IOCTL_CHECK_START, &control, sizeof(control) - 1));
	EXPECT_STATUS(B_BAD_VALUE, sys_ioctl(true, fd, IOCTL_CHECK_START, nullptr, sizeof(control)));
	EXPECT_STATUS(B_ERROR, sys_ioctl(true, fd, IOCTL_CHECK_STOP, &control, sizeof(control)));
	EXPECT_FALSE(fVolume->Allocator().IsChecking());

	ASSERT_STATUS(B_OK, sys_ioctl(true, fd, IOCTL_CHECK_START, &control, sizeof(control)));
	check_control second{};
	EXPECT_STATUS(B_BUSY, sys_ioctl(true, fd, IOCTL_CHECK_START, &second, sizeof(second)));
	EXPECT_STATUS(B_OK, sys_ioctl(true, fd, IOCTL_CHECK_NEXT, &control, sizeof(control)));

	// Stopping early writes nothing and says so.
	fflush(stdout);
	testing::internal::CaptureStdout();
	EXPECT_STATUS(B_OK, sys_ioctl(true, fd, IOCTL_CHECK_STOP, &control, sizeof(control)));
	fflush(stdout);
	std::string output = testing::internal::GetCapturedStdout();
	EXPECT_NE(std::string::npos, output.find("BlockAllocator::CheckNextNode() didn't run through"));
	EXPECT_FALSE(fVolume->Allocator().IsChecking());
	EXPECT_STATUS(B_OK, sys_close(true, fd));
}

TEST_F(CheckerTest, ClosingTheDescriptorStopsARunningCheck)
{
	int fd = sys_open(true, -1, "/myfs/.", OPEN_READ_ONLY, 0, false);
	ASSERT_GE(fd, 0);
	check_control control{};
	ASSERT_STATUS(B_OK, sys_ioctl(true, fd, IOCTL_CHECK_START, &control, sizeof(control)));
	EXPECT_TRUE(fVolume->Allocator().IsChecking());
	EXPECT_STATUS(B_OK, sys_close(true, fd));
	EXPECT_FALSE(fVolume->Allocator().IsChecking());
	ExpectClean(Check());
}

// Each damage is made to the unmounted image, reported by a check that does
// not fix, left in place (with every block of "victim" still allocated) by
// one that rewrites the bitmap but removes nothing, repaired by one that does
// both, and gone at the next check; file contents read the same before and
// after the repair.
struct damage_case {
	const char* label;
	uint32_t expected_errors;  // the bits on the damaged node
	const char* node;          // the node that reports them (null: any node)
	bool attribute_directory;  // the node is the attribute directory of "victim"
	bool missing;
	bool already_set;
	bool freed;
	bool big_lost;       // the repair drops the attribute "big" of "victim"
	bool fix_refused;    // a bitmap rewrite alone is refused
};

TEST_F(CheckerTest, DamagedImagesAreReportedAndRepaired)
{
	const damage_case cases[] = {
		{"bit cleared for a used block", CHECK_MISSING_BLOCKS, "two", false, true, false, false,
			false, false},
		{"bit set for a free block", 0, nullptr, false, false, false, true, false, false},
		{"block claimed by two files", CHECK_BLOCKS_ALREADY_SET, nullptr, false, false, true,
			true, false, false},
		// The value of an attribute goes through the log; so does its copy.
		{"attribute claims a block of a file", CHECK_BLOCKS_ALREADY_SET, "big", false, false,
			true, true, false, false},
		// A node of the wrong type that is left keeps its blocks: nothing is
		// counted as free until it is removed.
		{"attribute in a plain directory", CHECK_WRONG_TYPE, "victim", false, false, false,
			false, false, false},
		// The node says it is a plain file, so its missing name is reported
		// as well.
		{"attribute of the wrong type", CHECK_WRONG_TYPE | CHECK_NAMES_DIFFER, "big", false,
			false, false, false, true, false},
		// The directory is walked as the plain directory it claims to be, so
		// "big" is an attribute in a plain directory as well.
		{"attribute directory made a directory", CHECK_WRONG_TYPE, nullptr, true, false,
			false, false, true, false},
		// A file cannot be walked: the attribute it lists is not reached.
		{"attribute directory made a file", CHECK_WRONG_TYPE, nullptr, true, false, false,
			true, true, true},
	};
	for (const damage_case& damage : cases) {
		SCOPED_TRACE(damage.label);
		if (fVolume == nullptr) {
			ASSERT_STATUS(B_OK, Mount());
		}
		// A fresh tree per case: every case removes what it made.
		ASSERT_STATUS(B_OK, WriteFile("one", Pattern(5000, 11)));
		ASSERT_STATUS(B_OK, WriteFile("two", Pattern(70000, 12)));
		ASSERT_STATUS(B_OK, WriteFile("victim", Pattern(2000, 13)));
		block_run oneRun = FirstRun("one");
		block_run twoRun = FirstRun("two");
		off_t oneBlock = Ino("one");
		off_t victimBlock = Ino("victim");
		// "victim" carries a small attribute in its inode and one too big
		// for it, which lives in a node of its attribute directory.
		std::vector<uint8_t> smallValue = Pattern(20, 14);
		std::vector<uint8_t> bigValue = Pattern(3000, 15);
		ASSERT_STATUS(B_OK, WriteAttribute("victim", "small", smallValue));
		ASSERT_STATUS(B_OK, WriteAttribute("victim", "big", bigValue));
		off_t bigBlock = AttributeBlock("victim", "big");
		ASSERT_NE(0, bigBlock);
		block_run victimRun = FirstRun("victim");
		Inode* victimNode = Get("victim");
		ASSERT_NE(nullptr, victimNode);
		off_t attributesBlock = BlockOf(victimNode->Attributes());
		Put(victimNode);
		ASSERT_STATUS(B_OK, Unmount());

		std::string label = damage.label;
		if (label == "bit cleared for a used block") {
			SetBitmapBit(BlockOf(twoRun) + 1, false);
		} else if (label == "bit set for a free block") {
			ASSERT_FALSE(BitmapBit(FreeBlock()));
			SetBitmapBit(FreeBlock(), true);
		} else if (label == "block claimed by two files") {
			// "one" (5 blocks) is pointed into the run of "two".
			kel_inode node = StoredInode(oneBlock);
			block_run shared = twoRun;
			shared.length = oneRun.length;
			node.data.direct[0] = shared;
			StoreInode(oneBlock, node);
		} else if (label == "attribute claims a block of a file") {
			// "big" (walked after "two") is pointed into the run of "two".
			kel_inode node = StoredInode(bigBlock);
			block_run shared = twoRun;
			ASSERT_LE(node.data.direct[0].length, shared.length);
			shared.length = node.data.direct[0].length;
			node.data.direct[0] = shared;
			StoreInode(bigBlock, node);
		} else if (label == "attribute in a plain directory") {
			kel_inode node = StoredInode(victimBlock);
			node.mode |= S_ATTRIBUTE;
			StoreInode(victimBlock, node);
		} else if (label == "attribute of the wrong type") {
			// The attribute's node says it is a plain file.
			kel_inode node = StoredInode(bigBlock);
			ASSERT_NE(0u, uint32_t(node.mode) & S_ATTRIBUTE);
			node.mode = (node.mode & ~int32_t(S_ATTRIBUTE)) | S_FILE;
			StoreInode(bigBlock, node);
		} else {
			kel_inode node = StoredInode(attributesBlock);
			ASSERT_NE(0u, uint32_t(node.mode) & S_ATTRIBUTE_DIRECTORY);
			int32_t type = label == "attribute directory made a file" ? S_FILE : S_DIRECTORY;
			node.mode = (node.mode & ~int32_t(S_ATTRIBUTE_DIRECTORY)) | type;
			StoreInode(attributesBlock, node);
		}
		ASSERT_STATUS(B_OK, Mount());

		std::vector<std::string> kept = {"one", "two"};
		const bool victimStays = label != "attribute in a plain directory";
		if (victimStays)
			kept.push_back("victim");
		std::map<std::string, std::vector<uint8_t>> before = Contents(kept);
		std::vector<uint8_t> bigBefore = damage.big_lost ? bigValue
			: ReadAttribute("victim", "big");

		check_run found = Check();
		EXPECT_STATUS(B_ENTRY_NOT_FOUND, found.end);
		if (damage.node != nullptr || damage.attribute_directory) {
			const node_report* report = damage.attribute_directory
				? found.FindId(fVolume->ToVnode(attributesBlock)) : found.Find(damage.node);
			ASSERT_NE(nullptr, report);
			EXPECT_EQ(damage.expected_errors, report->errors);
			if ((damage.expected_errors & CHECK_WRONG_TYPE) != 0) {
				EXPECT_STATUS(B_ERROR, report->status);
			}
		} else {
			EXPECT_EQ(damage.expected_errors, found.AllErrors());
		}
		EXPECT_EQ(damage.missing, found.control.stats.missing != 0);
		EXPECT_EQ(damage.already_set, found.control.stats.already_set != 0);
		EXPECT_EQ(damage.freed, found.control.stats.freed != 0);

		// Without the fix flag nothing changes.
		check_run again = Check();
		EXPECT_EQ(found.control.stats.missing, again.control.stats.missing);
		EXPECT_EQ(found.control.stats.freed, again.control.stats.freed);

		// A bitmap rewrite that removes nothing leaves every block of the
		// victim allocated: its data, its attributes and their directory.
		if ((damage.expected_errors & CHECK_WRONG_TYPE) != 0) {
			check_run rewritten = Check(CHECK_FIX_BITMAP);
			EXPECT_EQ(damage.fix_refused, (rewritten.control.flags & CHECK_FIX_BITMAP) == 0);
			EXPECT_EQ(damage.expected_errors, rewritten.AllErrors() & damage.expected_errors);
			ASSERT_STATUS(B_OK, Unmount());
			for (off_t block : {victimBlock, BlockOf(victimRun), attributesBlock, bigBlock}) {
				EXPECT_TRUE(BitmapBit(block)) << block;
			}
			ASSERT_STATUS(B_OK, Mount());
		}

		check_run fixed = Check(CHECK_FIX_BITMAP | CHECK_REMOVE_WRONG_TYPES);
		EXPECT_NE(0u, fixed.control.flags & CHECK_FIX_BITMAP) << "the repair was refused";
		ExpectClean(Check());

		// After a remount, too: the repair reached the log and the disk.
		ASSERT_STATUS(B_OK, Remount());
		ExpectClean(Check());
		EXPECT_EQ(before, Contents(kept));
		if (victimStays) {
			// The small attribute is untouched; the big one survives unless
			// its node was the damaged one, which the repair removed.
			EXPECT_EQ(smallValue, ReadAttribute("victim", "small"));
			if (damage.big_lost) {
				EXPECT_TRUE(ReadAttribute("victim", "big").empty());
				// Its directory went with it (left empty, or detached).
				Inode* victim = Get("victim");
				ASSERT_NE(nullptr, victim);
				EXPECT_TRUE(victim->Attributes().IsZero());
				Put(victim);
				// and the file takes attributes again.
				ASSERT_STATUS(B_OK, WriteAttribute("victim", "big", bigValue));
				ExpectClean(Check());
			}
			EXPECT_EQ(bigBefore, ReadAttribute("victim", "big"));
		}

		// The repaired files can change without touching each other.
		ASSERT_STATUS(B_OK, WriteFile("two", Pattern(9000, 99)));
		EXPECT_EQ(before["one"], ReadFile("one"));
		if (victimStays) {
			EXPECT_EQ(bigBefore, ReadAttribute("victim", "big"));
		}
		ExpectClean(Check());

		EXPECT_STATUS(B_OK, sys_unlink(true, -1, "/myfs/one"));
		EXPECT_STATUS(B_OK, sys_unlink(true, -1, "/myfs/two"));
		if (victimStays) {
			EXPECT_STATUS(B_OK, sys_unlink(true, -1, "/myfs/victim"));
		} else {
			// The repair may have taken the victim; the check below is what counts.
			ignore_status(sys_unlink(true, -1, "/myfs/victim"));
		}
		ExpectClean(Check());
	}
}

// The free space is cut into holes of kHole blocks (the length of an
// indirect array, so that one fits), so that a file written now gets runs of
// that length, most of them named by its indirect array.  Answers the runs
// that cut it; the caller frees them.
constexpr uint16_t kHole = 4;

std::vector<block_run> FragmentFreeSpace(Volume* volume)
{
	BlockAllocator& allocator = volume->Allocator();
	std::vector<block_run> holes;
	std::vector<block_run> kept;
	// Blocks whose free is not committed yet are not handed out; they would
	// stay one unfragmented range.
	EXPECT_STATUS(B_OK, volume->Sync());
	Transaction transaction(volume, off_t(0));
	for (;;) {
		block_run run;
		if (allocator.AllocateBlocks(&transaction, 0, 0, kHole, kHole, run) != B_OK)
			break;
		holes.push_back(run);
		if (allocator.AllocateBlocks(&transaction, 0, 0, 1, 1, run) != B_OK)
			break;
		kept.push_back(run);
	}
	for (const block_run& run : holes)
		EXPECT_STATUS(B_OK, allocator.Free(&transaction, run));
	EXPECT_STATUS(B_OK, transaction.Done());
	// The holes are handed out once their free is committed.
	EXPECT_STATUS(B_OK, volume->Sync());
	return kept;
}

void FreeRuns(Volume* volume, const std::vector<block_run>& runs)
{
	Transaction transaction(volume, off_t(0));
	for (const block_run& run : runs)
		EXPECT_STATUS(B_OK, volume->Allocator().Free(&transaction, run));
	EXPECT_STATUS(B_OK, transaction.Done());
}

// A directory of the wrong type that cannot be removed (it is not empty)
// stays linked, so a repair keeps every block it reaches.
TEST_F(CheckerTest, WrongTypeDirectoryThatCannotBeRemovedKeepsItsBlocks)
{
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, "/myfs/dir", 0755));
	ASSERT_STATUS(B_OK, WriteFile("dir/inside", Pattern(3000, 28)));
	ASSERT_STATUS(B_OK, WriteFile("other", Pattern(3000, 29)));
	off_t dirBlock = Ino("dir");
	off_t insideBlock = Ino("dir/inside");
	block_run insideRun = FirstRun("dir/inside");
	ASSERT_STATUS(B_OK, Unmount());
	kel_inode node = StoredInode(dirBlock);
	node.mode |= S_ATTRIBUTE;
	StoreInode(dirBlock, node);
	ASSERT_STATUS(B_OK, Mount());

	check_run run = Check(CHECK_FIX_BITMAP | CHECK_REMOVE_WRONG_TYPES);
	const node_report* report = run.Find("dir");
	ASSERT_NE(nullptr, report);
	EXPECT_EQ(CHECK_WRONG_TYPE, report->errors);
	EXPECT_STATUS(B_DIRECTORY_NOT_EMPTY, report->status);
	EXPECT_NE(nullptr, run.Find("inside")) << "the directory was not walked";
	EXPECT_EQ(0u, run.control.stats.freed);

	ASSERT_STATUS(B_OK, Unmount());
	for (off_t block : {dirBlock, insideBlock, BlockOf(insideRun)}) {
		EXPECT_TRUE(BitmapBit(block)) << block;
	}
	ASSERT_STATUS(B_OK, Mount());
	EXPECT_EQ(Pattern(3000, 29), ReadFile("other"));
}

// A data run named by an indirect array (or by an array of the double-
// indirect level) and claimed by another file as well is given blocks of its
// own; the array entry is rewritten, the arrays stay where they are.
TEST_F(CheckerTest, SharedRunOfAnIndirectArrayIsMoved)
{
	const struct {
		const char* label;
		uint32_t runs;  // the fragmented file's data runs
		bool doubleIndirect;
	} cases[] = {
		{"indirect", 30, false},
		// The direct runs and a full indirect array take 12 + 512 runs.
		{"double indirect", 540, true},
	};
	for (const auto& level : cases) {
		SCOPED_TRACE(level.label);
		// "a_plain" comes first in the walk, so the fragmented file is the
		// one that finds the block taken.
		ASSERT_STATUS(B_OK, WriteFile("a_plain", Pattern(2 * kBlockSize, 21)));
		ASSERT_STATUS(B_OK, WriteFile("frag", {}));
		std::vector<block_run> kept = FragmentFreeSpace(fVolume);
		std::vector<uint8_t> fragData = Pattern(level.runs * kHole * kBlockSize, 22);
		ASSERT_STATUS(B_OK, WriteFile("frag", fragData));
		FreeRuns(fVolume, kept);
		ExpectClean(Check());

		Inode* frag = Get("frag");
		ASSERT_NE(nullptr, frag);
		data_stream stream = frag->Node()->data;
		Put(frag);
		block_run top = level.doubleIndirect ? stream.double_indirect : stream.indirect;
		ASSERT_FALSE(top.IsZero()) << "the file did not get the array";
		off_t plainBlock = Ino("a_plain");
		ASSERT_STATUS(B_OK, Unmount());

		// The first data run the array names, through the inner array on
		// the double-indirect level.
		block_run named;
		std::vector<uint8_t> array = ReadBlock(BlockOf(top));
		memcpy(&named, array.data(), sizeof(named));
		if (level.doubleIndirect) {
			array = ReadBlock(BlockOf(named));
			memcpy(&named, array.data(), sizeof(named));
		}
		ASSERT_EQ(kHole, named.length);
		kel_inode plain = StoredInode(plainBlock);
		uint16_t plainLength = plain.data.direct[0].length;
		ASSERT_LE(plainLength, named.length);
		// The small file now points into that run.
		plain.data.direct[0] = named;
		plain.data.direct[0].length = plainLength;
		StoreInode(plainBlock, plain);
		ASSERT_STATUS(B_OK, Mount());
		std::vector<uint8_t> plainData = ReadFile("a_plain");

		check_run found = Check();
		const node_report* report = found.Find("frag");
		ASSERT_NE(nullptr, report);
		EXPECT_EQ(CHECK_BLOCKS_ALREADY_SET, report->errors);
		EXPECT_EQ(plainLength, found.control.stats.already_set);

		check_run fixed = Check(CHECK_FIX_BITMAP);
		EXPECT_NE(0u, fixed.control.flags & CHECK_FIX_BITMAP);
		ExpectClean(Check());
		ASSERT_STATUS(B_OK, Remount());
		ExpectClean(Check());

		EXPECT_EQ(fragData, ReadFile("frag"));
		EXPECT_EQ(plainData, ReadFile("a_plain"));
		frag = Get("frag");
		ASSERT_NE(nullptr, frag);
		EXPECT_EQ(stream.indirect, frag->Node()->data.indirect) << "the arrays stay";
		EXPECT_EQ(stream.double_indirect, frag->Node()->data.double_indirect);
		Put(frag);
		// The two files no longer share anything.
		ASSERT_STATUS(B_OK, WriteFile("a_plain", Pattern(2 * kBlockSize, 23)));
		EXPECT_EQ(fragData, ReadFile("frag"));
		ExpectClean(Check());

		EXPECT_STATUS(B_OK, sys_unlink(true, -1, "/myfs/a_plain"));
		EXPECT_STATUS(B_OK, sys_unlink(true, -1, "/myfs/frag"));
		ExpectClean(Check());
	}
}

// Blocks of a tree that another node claims as well cannot be moved: the
// tree keeps its header pinned.  The repair leaves them, says so, and a
// rewritten bitmap keeps them allocated; the next check reports them again.
TEST_F(CheckerTest, SharedTreeBlockIsReportedAndLeft)
{
	ASSERT_STATUS(B_OK, WriteFile("a_plain", Pattern(700, 24)));
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, "/myfs/dir", 0755));
	ASSERT_STATUS(B_OK, WriteFile("dir/inside", Pattern(3000, 25)));
	Inode* dir = Get("dir");
	ASSERT_NE(nullptr, dir);
	block_run tree = dir->Node()->data.direct[0];
	vnode_id dirID = dir->ID();
	Put(dir);
	off_t plainBlock = Ino("a_plain");
	ASSERT_STATUS(B_OK, Unmount());

	kel_inode plain = StoredInode(plainBlock);
	block_run shared = tree;
	shared.length = plain.data.direct[0].length;
	plain.data.direct[0] = shared;
	StoreInode(plainBlock, plain);
	ASSERT_STATUS(B_OK, Mount());

	for (uint32_t flags : {0u, CHECK_FIX_BITMAP | CHECK_REMOVE_WRONG_TYPES}) {
		SCOPED_TRACE(flags);
		fflush(stdout);
		testing::internal::CaptureStdout();
		check_run run = Check(flags);
		fflush(stdout);
		std::string output = testing::internal::GetCapturedStdout();
		const node_report* report = run.Find("dir");
		ASSERT_NE(nullptr, report);
		EXPECT_EQ(CHECK_BLOCKS_ALREADY_SET, report->errors);
		EXPECT_NE(0u, run.control.stats.already_set);
		EXPECT_EQ(flags != 0, output.find("is used by another node too and is left as it is")
			!= std::string::npos) << output;
	}

	ASSERT_STATUS(B_OK, Unmount());
	EXPECT_TRUE(BitmapBit(BlockOf(tree)));

	// The offline repair says what it left, and how to go on.
	std::string command = std::string(KELFSCK_PATH) + " -y " + fImage.Path() + " 2>&1";
	FILE* pipe = popen(command.c_str(), "r");
	ASSERT_NE(nullptr, pipe);
	std::string report;
	char buffer[512];
	while (fgets(buffer, sizeof(buffer), pipe) != nullptr)
		report += buffer;
	int status = pclose(pipe);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(4, WEXITSTATUS(status)) << report;
	EXPECT_NE(std::string::npos, report.find("dir (inode " + std::to_string(dirID)
		+ "): has blocks already set")) << report;
	EXPECT_NE(std::string::npos, report.find("blocks are still used by two nodes")) << report;

	ASSERT_STATUS(B_OK, Mount());
	EXPECT_EQ(Pattern(3000, 25), ReadFile("dir/inside"));
}

TEST_F(CheckerTest, StaleSizeIndexEntryIsFound)
{
	ASSERT_STATUS(B_OK, WriteFile("file", Pattern(4000, 7)));
	Inode* inode = Get("file");
	ASSERT_NE(nullptr, inode);
	{
		// What a crash while the file was open leaves: the entry under an
		// older size.
		Index index(fVolume);
		ASSERT_STATUS(B_OK, index.SetTo("size"));
		BPlusTree* tree;
		ASSERT_STATUS(B_OK, index.Node()->GetTree(&tree));
		Transaction transaction(fVolume, index.Node()->BlockNumber());
		uint8_t key[8];
		kel_store<int64_t>(key, inode->Size());
		ASSERT_STATUS(B_OK, tree->Remove(&transaction, key, sizeof(key), inode->ID()));
		kel_store<int64_t>(key, 17);
		ASSERT_STATUS(B_OK, tree->Insert(&transaction, key, sizeof(key), inode->ID()));
		EXPECT_STATUS(B_OK, transaction.Done());
	}
	vnode_id id = inode->ID();
	int64_t size = inode->Size();
	Put(inode);

	check_run found = Check();
	const node_report* index = found.Find("size");
	const node_report* file = found.Find("file");
	ASSERT_NE(nullptr, index);
	ASSERT_NE(nullptr, file);
	EXPECT_EQ(CHECK_INDEX_MISMATCH, index->errors);
	EXPECT_EQ(CHECK_INDEX_MISMATCH, file->errors);
	int64_t stale = 17;
	EXPECT_TRUE(IndexHolds("size", &stale, sizeof(stale), id));

	Check(CHECK_FIX_BITMAP);
	EXPECT_FALSE(IndexHolds("size", &stale, sizeof(stale), id));
	EXPECT_TRUE(IndexHolds("size", &size, sizeof(size), id));
	ExpectClean(Check());
	EXPECT_EQ(Pattern(4000, 7), ReadFile("file"));
}

// The "name" index against the nodes' own names: an entry under a name the
// node does not have is stale, a node without its entry is missing from it;
// both are corrected when fixing is asked for.
TEST_F(CheckerTest, NameIndexEntriesAreComparedWithTheNames)
{
	ASSERT_STATUS(B_OK, WriteFile("file", Pattern(1000, 26)));
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, "/myfs/dir", 0755));
	ASSERT_STATUS(B_OK, WriteFile("dir/kept", Pattern(1000, 27)));
	vnode_id fileID = Ino("file");
	vnode_id dirID = Ino("dir");
	{
		// "file" is entered under a name it does not have, "dir" not at all.
		Index index(fVolume);
		ASSERT_STATUS(B_OK, index.SetTo("name"));
		BPlusTree* tree;
		ASSERT_STATUS(B_OK, index.Node()->GetTree(&tree));
		Transaction transaction(fVolume, index.Node()->BlockNumber());
		ASSERT_STATUS(B_OK, tree->Remove(&transaction, reinterpret_cast<const uint8_t*>("file"),
			4, fileID));
		ASSERT_STATUS(B_OK, tree->Insert(&transaction, reinterpret_cast<const uint8_t*>("ghost"),
			5, fileID));
		ASSERT_STATUS(B_OK, tree->Remove(&transaction, reinterpret_cast<const uint8_t*>("dir"),
			3, dirID));
		EXPECT_STATUS(B_OK, transaction.Done());
	}

	check_run found = Check();
	for (const char* name : {"name", "file", "dir"}) {
		SCOPED_TRACE(name);
		const node_report* report = found.Find(name);
		ASSERT_NE(nullptr, report);
		EXPECT_EQ(CHECK_INDEX_MISMATCH, report->errors);
		EXPECT_STATUS(B_ERROR, report->status);
	}
	const node_report* kept = found.Find("kept");
	ASSERT_NE(nullptr, kept);
	EXPECT_EQ(0u, kept->errors);
	EXPECT_TRUE(IndexHolds("name", "ghost", 5, fileID));

	check_run fixed = Check(CHECK_FIX_BITMAP);
	const node_report* dir = fixed.Find("dir");
	ASSERT_NE(nullptr, dir);
	EXPECT_EQ(CHECK_INDEX_MISMATCH, dir->errors);
	EXPECT_STATUS(B_OK, dir->status);
	EXPECT_FALSE(IndexHolds("name", "ghost", 5, fileID));
	EXPECT_TRUE(IndexHolds("name", "file", 4, fileID));
	EXPECT_TRUE(IndexHolds("name", "dir", 3, dirID));
	ExpectClean(Check());
	ASSERT_STATUS(B_OK, Remount());
	ExpectClean(Check());
	EXPECT_EQ(Pattern(1000, 26), ReadFile("file"));
}

TEST_F(CheckerTest, OpenFileBeingWrittenIsNotAStaleIndexEntry)
{
	int fd = sys_open(true, -1, "/myfs/growing", OPEN_CREATE | OPEN_READ_WRITE, 0644, false);
	ASSERT_GE(fd, 0);
	std::vector<uint8_t> data = Pattern(7000, 8);
	ASSERT_EQ(ssize_t(data.size()), sys_write(true, fd, data.data(), data.size()));
	// The size key moves at close; meanwhile the index is not wrong.
	check_run run = Check(CHECK_FIX_BITMAP);
	ExpectClean(run);
	EXPECT_STATUS(B_OK, sys_close(true, fd));
	ExpectClean(Check());
	int64_t size = int64_t(data.size());
	EXPECT_TRUE(IndexHolds("size", &size, sizeof(size), Ino("growing")));
}

TEST_F(CheckerTest, RemovedButOpenFileKeepsItsBlocks)
{
	std::vector<uint8_t> data = Pattern(20000, 9);
	ASSERT_STATUS(B_OK, WriteFile("doomed", data));
	int fd = sys_open(true, -1, "/myfs/doomed", OPEN_READ_ONLY, 0, false);
	ASSERT_GE(fd, 0);
	ASSERT_STATUS(B_OK, sys_unlink(true, -1, "/myfs/doomed"));

	check_run run = Check(CHECK_FIX_BITMAP);
	ExpectClean(run);
	EXPECT_TRUE(std::any_of(run.nodes.begin(), run.nodes.end(),
		[](const node_report& node) { return node.name == "doomed"; }));

	// Files written now must not land on the open file's blocks.
	ASSERT_STATUS(B_OK, WriteFile("newcomer", Pattern(20000, 10)));
	std::vector<uint8_t> got(data.size());
	ASSERT_EQ(ssize_t(got.size()), sys_read(true, fd, got.data(), got.size()));
	EXPECT_EQ(data, got);
	EXPECT_STATUS(B_OK, sys_close(true, fd));
	ExpectClean(Check());
	EXPECT_EQ(Pattern(20000, 10), ReadFile("newcomer"));
}

// Changes on other threads while checks run: no deadlock, no repair that
// frees what was allocated meanwhile, and a clean volume at the end.  The
// check meets entries whose nodes an unlink has just removed and a create
// is reusing the blocks of.
TEST_F(CheckerTest, CheckRunsBesideConcurrentChanges)
{
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, "/myfs/busy", 0755));
	std::atomic<bool> stop{false};
	std::atomic<int> failures{0};
	std::vector<std::thread> writers;
	for (int t = 0; t < 2; t++) {
		writers.emplace_back([this, t, &stop, &failures] {
			for (int i = 0; !stop.load() && i < 400; i++) {
				std::string name = "busy/f" + std::to_string(t) + "_" + std::to_string(i % 8);
				if (WriteFile(name, Pattern(size_t(1000 + 700 * (i % 5)), uint32_t(i))) != B_OK)
					failures++;
				// Races the other threads, which may have taken the name already.
				if (i % 3 == 0)
					ignore_status(sys_unlink(true, -1, P(name).c_str()));
			}
		});
	}
	for (int round = 0; round < 6; round++) {
		check_run run = Check(round % 2 == 0 ? 0 : CHECK_FIX_BITMAP);
		EXPECT_STATUS(B_OK, run.start);
		EXPECT_STATUS(B_OK, run.stop);
	}
	stop = true;
	for (std::thread& writer : writers)
		writer.join();
	EXPECT_EQ(0, failures.load());

	ExpectClean(Check());
	for (int t = 0; t < 2; t++) {
		for (int i = 0; i < 8; i++) {
			std::string name = "busy/f" + std::to_string(t) + "_" + std::to_string(i);
			kernel::stat st{};
			if (sys_rstat(true, -1, P(name).c_str(), &st, false) == B_OK) {
				EXPECT_EQ(size_t(st.st_size), ReadFile(name).size());
			}
		}
	}
}

// #pragma mark - what a walk must survive and repair

// Changes the tree of a directory (a path) or of an index (its name, with
// `index` set) in one transaction, as damage on the disk would leave it.
void ChangeTree(Volume* volume, Inode* node, const std::function<void(Transaction&, BPlusTree*)>&
	change)
{
	BPlusTree* tree;
	ASSERT_STATUS(B_OK, node->GetTree(&tree));
	Transaction transaction(volume, node->BlockNumber());
	ASSERT_TRUE(transaction.IsStarted());
	change(transaction, tree);
	EXPECT_STATUS(B_OK, transaction.Done());
}

const uint8_t* Key(const char* text)
{
	return reinterpret_cast<const uint8_t*>(text);
}

class CheckerRepairTest : public CheckerTest {
protected:
	void ChangeDirectory(const std::string& path,
		const std::function<void(Transaction&, BPlusTree*)>& change)
	{
		Inode* inode = Get(path);
		ASSERT_NE(nullptr, inode);
		ChangeTree(fVolume, inode, change);
		Put(inode);
	}
	void ChangeIndex(const char* name, const std::function<void(Transaction&, BPlusTree*)>& change)
	{
		Index index(fVolume);
		ASSERT_STATUS(B_OK, index.SetTo(name));
		ChangeTree(fVolume, index.Node(), change);
	}
	void MakeIndex(const char* name, uint32_t type)
	{
		Transaction transaction(fVolume, fVolume->Root().start);
		Index index(fVolume);
		ASSERT_STATUS(B_OK, index.Create(&transaction, name, type));
		EXPECT_STATUS(B_OK, transaction.Done());
	}
	status_t WriteTyped(const std::string& file, const char* name, uint32_t type,
		const std::vector<uint8_t>& value)
	{
		int fd = sys_open(true, -1, P(file).c_str(), OPEN_READ_WRITE, 0, false);
		if (fd < 0)
			return fd;
		ssize_t written = sys_write_attr(true, fd, name, int(type), value.data(), value.size(), 0);
		status_t closed = sys_close(true, fd);
		return written == ssize_t(value.size()) ? closed : B_IO_ERROR;
	}

	// The first walk ends within a bound and reports the damage; the repair
	// leaves a volume that two more checks, one after a remount, call clean.
	check_run CheckRepairAndRecheck(uint32_t expected, const std::string& where)
	{
		check_run found = Check(0, 10000);
		EXPECT_STATUS(B_ENTRY_NOT_FOUND, found.end) << "the walk did not end";
		EXPECT_LT(found.nodes.size(), 1000u);
		EXPECT_EQ(expected, found.AllErrors() & expected);
		// A directory is reported when it is entered and again, with what
		// its listing showed, at its end.
		uint32_t errors = 0;
		for (const node_report& node : found.nodes) {
			if (node.name == where)
				errors |= node.errors;
		}
		EXPECT_NE(0u, errors & expected) << where << " was not reported";
		check_run fixed = Check(CHECK_FIX_BITMAP | CHECK_REMOVE_WRONG_TYPES, 10000);
		EXPECT_STATUS(B_ENTRY_NOT_FOUND, fixed.end);
		ExpectClean(Check());
		EXPECT_STATUS(B_OK, Remount());
		ExpectClean(Check());
		return found;
	}

	// Swaps two neighbouring keys of one length (with their values) in the
	// root node of the tree kept by the node at `inodeBlock`, on the image:
	// every entry still names its node, but the order a search relies on is
	// broken.
	void SwapKeysOnDisk(off_t inodeBlock)
	{
		kel_inode inode = StoredInode(inodeBlock);
		off_t stream = BlockOf(inode.data.direct[0]);
		std::vector<uint8_t> head = ReadBlock(stream);
		bplustree_header header;
		memcpy(&header, head.data(), sizeof(header));
		ASSERT_EQ(0, header.root_node_pointer % kBlockSize);
		off_t block = stream + header.root_node_pointer / kBlockSize;
		ASSERT_LT(block, stream + inode.data.direct[0].length);
		std::vector<uint8_t> data = ReadBlock(block);
		bplustree_node* node = reinterpret_cast<bplustree_node*>(data.data());
		ASSERT_TRUE(node->IsLeaf());
		for (int32_t i = node->all_key_count - 2; i >= 0; i--) {
			uint16_t first = 0;
			uint16_t second = 0;
			const uint8_t* a = node->KeyAt(i, &first);
			const uint8_t* b = node->KeyAt(i + 1, &second);
			if (first != second || first < 2 || a[0] == '.')
				continue;
			std::vector<uint8_t> keep(a, a + first);
			memmove(const_cast<uint8_t*>(a), b, first);
			memcpy(const_cast<uint8_t*>(b), keep.data(), first);
			int64_t value = node->ValueAt(i);
			node->SetValueAt(i, node->ValueAt(i + 1));
			node->SetValueAt(i + 1, value);
			WriteBlock(block, data);
			return;
		}
		FAIL() << "no two neighbouring keys of one length";
	}
};

// One changed byte in the key of "." or ".." makes an entry that names the
// directory itself or its parent: a walk that followed it would never end.
// The check ends, reports the entry and the missing dot entry; the repair
// takes the entry away and puts the dot entry back.
TEST_F(CheckerRepairTest, DirectoryCycleThroughADotEntryEnds)
{
	const struct {
		const char* label;
		const char* dot;
		const char* changed;
		bool parent;  // the entry names the parent, not the directory
	} kCases[] = {
		{"\".\" became \"/\"", ".", "/", false},
		{"\"..\" became \".0\"", "..", ".0", true},
	};
	for (const auto& c : kCases) {
		SCOPED_TRACE(c.label);
		ASSERT_STATUS(B_OK, sys_mkdir(true, -1, "/myfs/dir", 0755));
		ASSERT_STATUS(B_OK, sys_mkdir(true, -1, "/myfs/dir/sub", 0755));
		ASSERT_STATUS(B_OK, WriteFile("dir/sub/file", Pattern(2000, 30)));
		const vnode_id target = c.parent ? Ino("dir") : Ino("dir/sub");
		ChangeDirectory("dir/sub", [&](Transaction& transaction, BPlusTree* tree) {
			ASSERT_STATUS(B_OK, tree->Remove(&transaction, c.dot, target));
			ASSERT_STATUS(B_OK, tree->Insert(&transaction, c.changed, target));
		});

		check_run found = CheckRepairAndRecheck(CHECK_LINKED_TWICE | CHECK_BAD_TREE, c.changed);
		EXPECT_NE(nullptr, found.Find("sub"));
		vnode_id listed = -1;
		Inode* sub = Get("dir/sub");
		ASSERT_NE(nullptr, sub);
		BPlusTree* tree;
		ASSERT_STATUS(B_OK, sub->GetTree(&tree));
		EXPECT_STATUS(B_OK, tree->Find(Key(c.dot), uint16_t(strlen(c.dot)), &listed));
		EXPECT_EQ(target, listed);
		EXPECT_STATUS(B_ENTRY_NOT_FOUND, tree->Find(Key(c.changed), uint16_t(strlen(c.changed)),
			nullptr));
		Put(sub);
		EXPECT_EQ(Pattern(2000, 30), ReadFile("dir/sub/file"));

		ASSERT_STATUS(B_OK, sys_unlink(true, -1, "/myfs/dir/sub/file"));
		ASSERT_STATUS(B_OK, sys_rmdir(true, -1, "/myfs/dir/sub"));
		ASSERT_STATUS(B_OK, sys_rmdir(true, -1, "/myfs/dir"));
		ExpectClean(Check());
	}
}

// A directory whose tree cannot be opened (a crash brought it back with
// another file's data as its header) can be neither read nor removed: the
// check says so, and the repair takes it out of its parent; its blocks and
// its index entries go.
TEST_F(CheckerRepairTest, DirectoryWithAnUnreadableTreeIsTakenOut)
{
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, "/myfs/broken", 0755));
	ASSERT_STATUS(B_OK, WriteFile("broken/inside", Pattern(3000, 31)));
	ASSERT_STATUS(B_OK, WriteFile("kept", Pattern(3000, 32)));
	const vnode_id broken = Ino("broken");
	ASSERT_STATUS(B_OK, Unmount());
	const off_t tree = BlockOf(StoredInode(broken).data.direct[0]);
	WriteBlock(tree, Pattern(kBlockSize, 33));
	ASSERT_STATUS(B_OK, Mount());

	check_run found = CheckRepairAndRecheck(CHECK_COULD_NOT_OPEN, "broken");
	ASSERT_NE(nullptr, found.Find("broken"));
	EXPECT_STATUS(B_ERROR, found.Find("broken")->status);
	kernel::stat st{};
	EXPECT_NE(B_OK, sys_rstat(true, -1, "/myfs/broken", &st, false));
	EXPECT_FALSE(IndexHolds("name", "broken", 6, broken));
	EXPECT_EQ(Pattern(3000, 32), ReadFile("kept"));
	ASSERT_STATUS(B_OK, Unmount());
	EXPECT_FALSE(BitmapBit(broken));
	EXPECT_FALSE(BitmapBit(tree));
	ASSERT_STATUS(B_OK, Mount());
}

// What a crash leaves of a node that was removed while open: its entry is
// gone, the node and its blocks stay allocated, and its entries in every
// index stay behind - until a new file reuses the block and a query answers
// with it.  The check names each such entry; the repair frees the node
// entirely.
TEST_F(CheckerRepairTest, OrphanOfACrashIsFreedWithEveryIndexEntry)
{
	MakeIndex("prio", KEL_INT32_TYPE);
	MakeIndex("tag", KEL_STRING_TYPE);
	ASSERT_STATUS(B_OK, WriteFile("orphan", Pattern(6000, 34)));
	ASSERT_STATUS(B_OK, WriteTyped("orphan", "prio", KEL_INT32_TYPE, {5, 0, 0, 0}));
	ASSERT_STATUS(B_OK, WriteTyped("orphan", "tag", KEL_STRING_TYPE,
		std::vector<uint8_t>(3000, 'x')));
	ASSERT_STATUS(B_OK, WriteFile("other", Pattern(100, 35)));
	ASSERT_STATUS(B_OK, WriteTyped("other", "prio", KEL_INT32_TYPE, {6, 0, 0, 0}));
	const vnode_id orphan = Ino("orphan");
	const off_t attribute = AttributeBlock("orphan", "tag");
	ASSERT_NE(0, attribute);
	int64_t size = 6000;
	const int32_t prio = 5;
	ASSERT_TRUE(IndexHolds("size", &size, sizeof(size), orphan));
	ASSERT_TRUE(IndexHolds("prio", &prio, sizeof(prio), orphan));
	ChangeDirectory("", [&](Transaction& transaction, BPlusTree* tree) {
		ASSERT_STATUS(B_OK, tree->Remove(&transaction, "orphan", orphan));
	});
	ASSERT_STATUS(B_OK, Remount());

	check_run found = Check();
	for (const char* index : {"name", "size", "last_modified", "prio", "tag"}) {
		const node_report* report = found.Find(index);
		ASSERT_NE(nullptr, report) << index;
		EXPECT_EQ(CHECK_INDEX_MISMATCH, report->errors) << index;
	}
	const node_report* other = found.Find("other");
	ASSERT_NE(nullptr, other);
	EXPECT_EQ(0u, other->errors);

	Check(CHECK_FIX_BITMAP);
	ExpectClean(Check());
	EXPECT_FALSE(IndexHolds("name", "orphan", 6, orphan));
	EXPECT_FALSE(IndexHolds("size", &size, sizeof(size), orphan));
	EXPECT_FALSE(IndexHolds("prio", &prio, sizeof(prio), orphan));
	const int32_t otherPrio = 6;
	EXPECT_TRUE(IndexHolds("prio", &otherPrio, sizeof(otherPrio), Ino("other")));
	ASSERT_STATUS(B_OK, Unmount());
	EXPECT_FALSE(BitmapBit(orphan));
	EXPECT_FALSE(BitmapBit(attribute));
	ASSERT_STATUS(B_OK, Mount());
	ExpectClean(Check());
}

// An attribute index against the attributes: an entry under a value the
// node does not have, a node whose entry is missing, and a key of the wrong
// length for the index's type.
TEST_F(CheckerRepairTest, AttributeIndexEntriesAreComparedWithTheAttributes)
{
	MakeIndex("prio", KEL_INT32_TYPE);
	ASSERT_STATUS(B_OK, WriteFile("a", Pattern(10, 36)));
	ASSERT_STATUS(B_OK, WriteFile("b", Pattern(10, 37)));
	ASSERT_STATUS(B_OK, WriteTyped("a", "prio", KEL_INT32_TYPE, {5, 0, 0, 0}));
	const vnode_id a = Ino("a");
	const vnode_id b = Ino("b");
	const int32_t five = 5;
	const int32_t nine = 9;
	const uint8_t shortKey[2] = {1, 0};
	ChangeIndex("prio", [&](Transaction& transaction, BPlusTree* tree) {
		ASSERT_STATUS(B_OK, tree->Remove(&transaction, reinterpret_cast<const uint8_t*>(&five),
			4, a));
		ASSERT_STATUS(B_OK, tree->Insert(&transaction, reinterpret_cast<const uint8_t*>(&nine),
			4, a));
		ASSERT_STATUS(B_OK, tree->Insert(&transaction, shortKey, 2, b));
	});

	check_run found = CheckRepairAndRecheck(CHECK_INDEX_MISMATCH | CHECK_BAD_TREE, "prio");
	ASSERT_NE(nullptr, found.Find("prio"));
	ASSERT_NE(nullptr, found.Find("a"));
	EXPECT_EQ(CHECK_INDEX_MISMATCH | CHECK_BAD_TREE, found.Find("prio")->errors);
	EXPECT_EQ(CHECK_INDEX_MISMATCH, found.Find("a")->errors);
	EXPECT_TRUE(IndexHolds("prio", &five, sizeof(five), a));
	EXPECT_FALSE(IndexHolds("prio", &nine, sizeof(nine), a));
	EXPECT_FALSE(IndexHolds("prio", shortKey, sizeof(shortKey), b));
}

// Two swapped keys inside a tree node: every entry still names its node,
// but a lookup of one of them fails.  The check finds the order broken; the
// repair sorts the node.
TEST_F(CheckerRepairTest, SwappedKeysAreFoundAndSorted)
{
	for (int i = 0; i < 12; i++)
		ASSERT_STATUS(B_OK, WriteFile("dir-" + std::to_string(10 + i), Pattern(10, 38)));
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, "/myfs/d", 0755));
	for (int i = 0; i < 12; i++)
		ASSERT_STATUS(B_OK, WriteFile("d/k" + std::to_string(10 + i), Pattern(10, 39)));
	const vnode_id directory = Ino("d");
	off_t nameIndex;
	{
		Index index(fVolume);
		ASSERT_STATUS(B_OK, index.SetTo("name"));
		nameIndex = index.Node()->BlockNumber();
	}
	const struct {
		const char* label;
		off_t node;
		const char* reported;
	} kCases[] = {
		{"directory", directory, "d"},
		{"name index", nameIndex, "name"},
	};
	for (const auto& c : kCases) {
		SCOPED_TRACE(c.label);
		ASSERT_STATUS(B_OK, Unmount());
		SwapKeysOnDisk(c.node);
		ASSERT_STATUS(B_OK, Mount());
		CheckRepairAndRecheck(CHECK_BAD_TREE, c.reported);
		for (int i = 0; i < 12; i++) {
			EXPECT_GT(Ino("d/k" + std::to_string(10 + i)), 0) << i;
			std::string name = "dir-" + std::to_string(10 + i);
			EXPECT_TRUE(IndexHolds("name", name.c_str(), uint16_t(name.size()), Ino(name)));
		}
	}
}

// A node names as its parent a directory other than the one that lists it.
TEST_F(CheckerRepairTest, ParentOfANodeIsTheDirectoryThatNamesIt)
{
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, "/myfs/dir", 0755));
	ASSERT_STATUS(B_OK, WriteFile("dir/file", Pattern(100, 40)));
	const vnode_id file = Ino("dir/file");
	const vnode_id dir = Ino("dir");
	ASSERT_STATUS(B_OK, Unmount());
	kel_inode node = StoredInode(file);
	node.parent = StoredInode(dir).parent;  // the root
	StoreInode(file, node);
	ASSERT_STATUS(B_OK, Mount());

	CheckRepairAndRecheck(CHECK_WRONG_PARENT, "file");
	Inode* inode = Get("dir/file");
	ASSERT_NE(nullptr, inode);
	EXPECT_EQ(dir, fVolume->ToVnode(inode->Parent()));
	Put(inode);
}

// Runs kelfsck with `arguments` on the image; the exit status, the report in
// `report`.
int RunKelfsck(const std::string& arguments, const std::string& image, std::string* report)
{
	std::string command = std::string(KELFSCK_PATH) + " " + arguments + " " + image + " 2>&1";
	FILE* pipe = popen(command.c_str(), "r");
	if (pipe == nullptr)
		return -1;
	report->clear();
	char buffer[512];
	while (fgets(buffer, sizeof(buffer), pipe) != nullptr)
		*report += buffer;
	int status = pclose(pipe);
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A stray entry of the indices root that names a file: the repair takes the
// entry away and leaves the file, which its directory still names.
TEST_F(CheckerRepairTest, StrayIndicesEntryIsRemovedWithoutTheFile)
{
	ASSERT_STATUS(B_OK, WriteFile("plain", Pattern(100, 41)));
	const vnode_id plain = Ino("plain");
	ChangeTree(fVolume, fVolume->IndicesNode(), [&](Transaction& transaction, BPlusTree* tree) {
		ASSERT_STATUS(B_OK, tree->Insert(&transaction, "bogus", plain));
	});
	ASSERT_STATUS(B_OK, Unmount());

	std::string report;
	EXPECT_EQ(1, RunKelfsck("-y", fImage.Path(), &report)) << report;
	EXPECT_EQ(0, RunKelfsck("-n", fImage.Path(), &report)) << report;
	ASSERT_STATUS(B_OK, Mount());
	EXPECT_EQ(Pattern(100, 41), ReadFile("plain"));
	ExpectClean(Check());
}

// A repair that the volume refuses to write (it went read-only during the
// check: here a damaged key of a directory that a lookup trips over) is an
// operational error with its reason, never "errors corrected".
TEST_F(CheckerRepairTest, RepairTheVolumeCouldNotWriteIsAnOperationalError)
{
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, "/myfs/d", 0755));
	for (int i = 0; i < 12; i++)
		ASSERT_STATUS(B_OK, WriteFile("d/file-" + std::to_string(10 + i), Pattern(10, 42)));
	const off_t directory = Ino("d");
	ASSERT_STATUS(B_OK, Unmount());
	kel_inode inode = StoredInode(directory);
	const off_t stream = BlockOf(inode.data.direct[0]);
	std::vector<uint8_t> head = ReadBlock(stream);
	bplustree_header header;
	memcpy(&header, head.data(), sizeof(header));
	const off_t block = stream + header.root_node_pointer / kBlockSize;
	std::vector<uint8_t> data = ReadBlock(block);
	bplustree_node* node = reinterpret_cast<bplustree_node*>(data.data());
	ASSERT_TRUE(node->IsLeaf());
	ASSERT_GT(node->all_key_count, 8);
	node->KeyLengths()[node->all_key_count / 2] = 0xFF00;
	WriteBlock(block, data);
	SetBitmapBit(kNumBlocks - 2, true);

	std::string report;
	const int status = RunKelfsck("-y", fImage.Path(), &report);
	EXPECT_NE(std::string::npos, report.find("went read-only")) << report;
	EXPECT_EQ(8, status) << report;
	EXPECT_EQ(std::string::npos, report.find("errors corrected")) << report;
}

// A damaged key of a directory entry: the node and the "name" index still
// agree on the name, so the repair gives the entry that name back.
TEST_F(CheckerRepairTest, EntryWhoseKeyLostItsNameIsRenamedBack)
{
	ASSERT_STATUS(B_OK, WriteFile("file", Pattern(500, 43)));
	const vnode_id file = Ino("file");
	ChangeDirectory("", [&](Transaction& transaction, BPlusTree* tree) {
		ASSERT_STATUS(B_OK, tree->Remove(&transaction, "file", file));
		ASSERT_STATUS(B_OK, tree->Insert(&transaction, "fjle", file));
	});
	CheckRepairAndRecheck(CHECK_NAMES_DIFFER, "fjle");
	EXPECT_EQ(file, Ino("file"));
	EXPECT_EQ(Pattern(500, 43), ReadFile("file"));
}

// A damaged name in a node: another name, or a name record that runs past
// the node's block (so the node has no name at all).  Its directory's entry
// and the "name" index still agree on the name, so the repair gives the node
// that name back (the index is left as it is), dropping what of the node's
// attribute area cannot be read.
TEST_F(CheckerRepairTest, NodeWhoseNameWasDamagedGetsItsEntrysNameBack)
{
	const struct {
		const char* label;
		const char* file;
		std::function<void(Transaction&, Inode*)> damage;
	} kCases[] = {
		{"another name", "file", [](Transaction& transaction, Inode* inode) {
			ASSERT_STATUS(B_OK, inode->SetName(&transaction, "fjle"));
		}},
		{"a record past the block", "second", [](Transaction&, Inode* inode) {
			SimpleLocker locker(inode->SmallDataLock());
			small_data* item = nullptr;
			ASSERT_STATUS(B_OK, inode->GetNextSmallData(&item));
			item->data_size = 0xFFFF;
		}},
	};
	for (const auto& c : kCases) {
		SCOPED_TRACE(c.label);
		ASSERT_STATUS(B_OK, WriteFile(c.file, Pattern(500, 44)));
		const vnode_id id = Ino(c.file);
		Inode* inode = Get(c.file);
		ASSERT_NE(nullptr, inode);
		{
			Transaction transaction(fVolume, inode->BlockNumber());
			ASSERT_TRUE(transaction.IsStarted());
			ASSERT_STATUS(B_OK, inode->WriteBack(&transaction));
			c.damage(transaction, inode);
			ASSERT_STATUS(B_OK, inode->WriteBack(&transaction));
			ASSERT_STATUS(B_OK, transaction.Done());
		}
		Put(inode);
		ASSERT_STATUS(B_OK, Unmount());
		ASSERT_STATUS(B_OK, Mount());

		CheckRepairAndRecheck(CHECK_NAMES_DIFFER, c.file);
		inode = Get(c.file);
		ASSERT_NE(nullptr, inode);
		{
			SimpleLocker locker(inode->SmallDataLock());
			EXPECT_STREQ(c.file, inode->Name());
		}
		EXPECT_EQ(id, inode->ID());
		Put(inode);
		const std::string name = c.file;
		EXPECT_TRUE(IndexHolds("name", name.c_str(), uint16_t(name.size()), id));
		EXPECT_FALSE(IndexHolds("name", "fjle", 4, id));
		EXPECT_EQ(Pattern(500, 44), ReadFile(c.file));
	}
}

// A stream whose ranges or runs were damaged: ranges that disagree with the
// runs are written anew; a run outside the volume ends the stream there (what
// lies past it cannot be read in its place) and its size follows.
TEST_F(CheckerRepairTest, StreamRangesAndRunsOutsideTheVolumeAreRepaired)
{
	const struct {
		const char* label;
		std::function<void(data_stream&)> damage;
		off_t size;  // after the repair
	} kCases[] = {
		{"direct range too short", [](data_stream& d) { d.max_direct_range -= kBlockSize; },
			6000},
		{"size past the runs", [](data_stream& d) { d.size = d.max_direct_range * 4; }, -1},
		{"first run outside the volume", [](data_stream& d) {
			d.direct[0].allocation_group = 99;
		}, 0},
	};
	for (const auto& c : kCases) {
		SCOPED_TRACE(c.label);
		ASSERT_STATUS(B_OK, WriteFile("file", Pattern(6000, 44)));
		const vnode_id file = Ino("file");
		ASSERT_STATUS(B_OK, Unmount());
		kel_inode node = StoredInode(file);
		const off_t allocated = node.data.max_direct_range;
		c.damage(node.data);
		StoreInode(file, node);
		ASSERT_STATUS(B_OK, Mount());

		CheckRepairAndRecheck(CHECK_INVALID_RUN, "file");
		const off_t expected = c.size >= 0 ? c.size : allocated;
		std::vector<uint8_t> data = ReadFile("file");
		ASSERT_EQ(size_t(expected), data.size());
		std::vector<uint8_t> pattern = Pattern(6000, 44);
		pattern.resize(size_t(expected));
		if (expected <= 6000) {
			EXPECT_EQ(pattern, data);
		}
		int64_t size = expected;
		EXPECT_TRUE(IndexHolds("size", &size, sizeof(size), file));
		ASSERT_STATUS(B_OK, sys_unlink(true, -1, "/myfs/file"));
		ExpectClean(Check());
	}
}

}  // namespace
}  // namespace kel_test
