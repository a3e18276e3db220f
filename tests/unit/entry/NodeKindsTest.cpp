// FIFOs, sockets and device nodes; directory and truncation times; the space
// a node reports.
#include "tests/unit/entry/EntryFixture.h"

#include "core/kel_control.h"
#include "core/kernel_interface_entry.h"
#include "kernel/syscalls.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <thread>

namespace kel_test {
namespace {

class NodeKindsTest : public EntryFixture {
protected:
	status_t MakeNode(const std::string& directory, const char* name, int32_t mode,
		uint64_t device = 0)
	{
		int fd = sys_open(true, -1, P(directory).c_str(), OPEN_READ_ONLY, 0, false);
		if (fd < 0)
			return fd;
		make_node_request request{};
		request.name = name;
		request.mode = mode;
		request.device = device;
		status_t status = sys_ioctl(true, fd, IOCTL_MAKE_NODE, &request, sizeof(request));
		EXPECT_STATUS(B_OK, sys_close(true, fd));
		return status;
	}

	// The attribute names the listing of `name` shows.
	std::vector<std::string> AttributeNames(const std::string& name)
	{
		std::vector<std::string> names;
		Inode* inode = Get(name);
		void* cookie = nullptr;
		EXPECT_STATUS(B_OK, fs_entry.open_attrdir(fVolume, inode, &cookie));
		char buffer[sizeof(kernel::dirent) + B_FILE_NAME_LENGTH];
		kernel::dirent* entry = reinterpret_cast<kernel::dirent*>(buffer);
		long count = 1;
		while (cookie != nullptr
			&& fs_entry.read_attrdir(fVolume, inode, cookie, &count, entry, sizeof(buffer)) == B_OK
			&& count == 1)
			names.push_back(entry->d_name);
		if (cookie != nullptr)
			fs_entry.free_attrdircookie(fVolume, inode, cookie);
		Put(inode);
		return names;
	}

	// Runs the checker over the whole volume; true when it found nothing.
	bool CheckIsClean()
	{
		int fd = sys_open(true, -1, "/myfs/.", OPEN_READ_ONLY, 0, false);
		EXPECT_GE(fd, 0);
		check_control control{};
		bool clean = sys_ioctl(true, fd, IOCTL_CHECK_START, &control, sizeof(control)) == B_OK;
		int nodes = 0;
		while (clean && sys_ioctl(true, fd, IOCTL_CHECK_NEXT, &control, sizeof(control)) == B_OK) {
			nodes++;
			EXPECT_EQ(0u, control.errors) << control.name;
			clean = control.errors == 0;
		}
		EXPECT_STATUS(B_OK, sys_ioctl(true, fd, IOCTL_CHECK_STOP, &control, sizeof(control)));
		EXPECT_STATUS(B_OK, sys_close(true, fd));
		return clean && nodes > 0 && control.stats.missing == 0 && control.stats.already_set == 0
			&& control.stats.freed == 0;
	}

	// Sets the node's modification time back to `seconds`.
	void SetModified(const std::string& name, int64_t seconds)
	{
		kernel::stat st{};
		st.st_mtime = seconds;
		ASSERT_STATUS(B_OK, sys_wstat(true, -1, P(name).c_str(), &st, WSTAT_MTIME, false));
		ASSERT_EQ(seconds, Stat(name).st_mtime);
	}
};

constexpr uint64_t kDevice = (uint64_t(8) << 32) | 17;

struct special_case {
	const char* name;
	int32_t type;
	uint64_t device;  // what stat reports
};

const special_case kSpecials[] = {
	{"fifo", S_FIFO, 0},
	{"socket", S_SOCKET, 0},
	{"char", S_CHAR_DEVICE, kDevice},
	{"block", S_BLOCK_DEVICE, kDevice + 1},
};

// Each kind keeps its type, mode and device number across a remount, holds no
// data, is no container, and goes away without a trace.
TEST_F(NodeKindsTest, SpecialNodesAreStoredWithTheirTypeAndDevice)
{
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, P("d").c_str(), 0755));
	for (const special_case& test : kSpecials)
		ASSERT_STATUS(B_OK, MakeNode("d", test.name, test.type | 0640, test.device));
	ASSERT_STATUS(B_OK, Remount());

	for (const special_case& test : kSpecials) {
		SCOPED_TRACE(test.name);
		const std::string name = std::string("d/") + test.name;
		kernel::stat st = Stat(name);
		EXPECT_EQ(uint32_t(test.type | 0640), st.st_mode);
		EXPECT_EQ(test.device, st.st_rdev);
		EXPECT_EQ(0, st.st_size);
		// The inode block only.
		EXPECT_EQ(off_t(kBlockSize / 512), st.st_blocks);

		Inode* inode = Get(name);
		EXPECT_TRUE(inode->IsSpecial());
		EXPECT_FALSE(inode->IsContainer());
		EXPECT_FALSE(inode->IsDirectory());
		EXPECT_FALSE(inode->IsFile());
		EXPECT_FALSE(inode->InTimeIndex());
		Put(inode);

		// An open works (the host kernel handles the node), data do not.
		int fd = sys_open(true, -1, P(name).c_str(), OPEN_READ_WRITE, 0, false);
		ASSERT_GE(fd, 0);
		uint8_t byte = 1;
		EXPECT_LT(sys_write(true, fd, &byte, 1), 0);
		EXPECT_LT(sys_read(true, fd, &byte, 1), 0);
		EXPECT_STATUS(B_OK, sys_close(true, fd));
		EXPECT_EQ(0, Stat(name).st_size);
	}
	EXPECT_TRUE(CheckIsClean());

	for (const special_case& test : kSpecials)
		EXPECT_STATUS(B_OK, sys_unlink(true, -1, P(std::string("d/") + test.name).c_str()));
	EXPECT_STATUS(B_OK, sys_rmdir(true, -1, P("d").c_str()));
	// The checker finds every block the nodes had given back.
	EXPECT_TRUE(CheckIsClean());
}

TEST_F(NodeKindsTest, DeviceNumberIsHiddenFromUsers)
{
	ASSERT_STATUS(B_OK, MakeNode("", "dev", S_CHAR_DEVICE | 0600, kDevice));
	EXPECT_TRUE(AttributeNames("dev").empty());

	int fd = sys_open(true, -1, P("dev").c_str(), OPEN_READ_ONLY, 0, false);
	ASSERT_GE(fd, 0);
	uint64_t value = 0;
	EXPECT_LT(sys_read_attr(true, fd, KEL_DEVICE_ENTRY_NAME, int(KEL_UINT64_TYPE), &value,
		sizeof(value), 0), 0);
	EXPECT_EQ(0u, value);
	attr_info info{};
	Inode* inode = Get("dev");
	EXPECT_STATUS(B_ENTRY_NOT_FOUND, fs_entry.stat_attr(fVolume, inode, KEL_DEVICE_ENTRY_NAME,
		&info));
	Put(inode);
	value = 99;
	EXPECT_LT(sys_write_attr(true, fd, KEL_DEVICE_ENTRY_NAME, int(KEL_UINT64_TYPE), &value,
		sizeof(value), 0), 0);
	EXPECT_LT(sys_remove_attr(true, fd, KEL_DEVICE_ENTRY_NAME), 0);
	EXPECT_STATUS(B_OK, sys_close(true, fd));
	EXPECT_EQ(kDevice, Stat("dev").st_rdev);
}

TEST_F(NodeKindsTest, MakingANodeRefusesWhatIsNoSpecialNodeOrTaken)
{
	ASSERT_STATUS(B_OK, WriteFile("taken", {}));
	EXPECT_STATUS(B_FILE_EXISTS, MakeNode("", "taken", S_FIFO | 0644));
	const int32_t others[] = {S_FILE | 0644, S_DIRECTORY | 0755, S_SYMLINK | 0777,
		S_ATTRIBUTE | S_FIFO, 0x3000 | 0644};
	for (int32_t mode : others) {
		SCOPED_TRACE(mode);
		EXPECT_STATUS(B_BAD_VALUE, MakeNode("", "other", mode));
		kernel::stat st;
		EXPECT_STATUS(B_ENTRY_NOT_FOUND, sys_rstat(true, -1, P("other").c_str(), &st, false));
	}
	EXPECT_STATUS(B_BAD_TYPE, MakeNode("taken", "inside", S_FIFO | 0644));
}

// Every change of a directory's entries moves its modification time, in the
// change's own transaction; an open of an existing name does not.
TEST_F(NodeKindsTest, DirectoryTimeMovesWithItsEntries)
{
	constexpr int64_t kOld = 1000000000;
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, P("a").c_str(), 0755));
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, P("b").c_str(), 0755));
	ASSERT_STATUS(B_OK, WriteFile("a/existing", {}));

	struct change {
		const char* what;
		std::vector<const char*> moved;  // the directories whose time moves
		std::function<status_t()> run;
	};
	const std::vector<change> changes = {
		{"create", {"a"}, [&] { return WriteFile("a/f", {1}); }},
		{"mkdir", {"a"}, [&] { return sys_mkdir(true, -1, P("a/sub").c_str(), 0755); }},
		{"symlink", {"a"}, [&] { return sys_symlink(true, "f", -1, P("a/l").c_str()); }},
		{"mknod", {"a"}, [&] { return MakeNode("a", "p", S_FIFO | 0644); }},
		{"rename in place", {"a"},
			[&] { return sys_rename(true, -1, P("a/f").c_str(), -1, P("a/g").c_str()); }},
		{"rename across", {"a", "b"},
			[&] { return sys_rename(true, -1, P("a/g").c_str(), -1, P("b/g").c_str()); }},
		{"unlink", {"b"}, [&] { return sys_unlink(true, -1, P("b/g").c_str()); }},
		{"rmdir", {"a"}, [&] { return sys_rmdir(true, -1, P("a/sub").c_str()); }},
		{"open existing", {}, [&] {
			int fd = sys_open(true, -1, P("a/existing").c_str(), OPEN_CREATE | OPEN_READ_WRITE,
				0644, false);
			return fd < 0 ? status_t(fd) : sys_close(true, fd);
		}},
	};
	for (const change& test : changes) {
		SCOPED_TRACE(test.what);
		SetModified("a", kOld);
		SetModified("b", kOld);
		const int64_t before = int64_t(time(nullptr));
		ASSERT_STATUS(B_OK, test.run());
		for (const char* directory : {"a", "b"}) {
			const bool moves = std::find_if(test.moved.begin(), test.moved.end(),
				[&](const char* d) { return strcmp(d, directory) == 0; }) != test.moved.end();
			const int64_t now = Stat(directory).st_mtime;
			if (moves) {
				EXPECT_GE(now, before) << directory;
			} else {
				EXPECT_EQ(kOld, now) << directory;
			}
		}
	}
	// Directories stay out of the time index; the files' entries still agree.
	EXPECT_TRUE(CheckIsClean());
}

TEST_F(NodeKindsTest, TruncatingOpenMovesTheFileTime)
{
	constexpr int64_t kOld = 1000000000;
	ASSERT_STATUS(B_OK, WriteFile("f", Pattern(5000, 1)));
	SetModified("f", kOld);
	const int64_t before = int64_t(time(nullptr));
	int fd = sys_open(true, -1, P("f").c_str(), OPEN_WRITE_ONLY | OPEN_TRUNCATE, 0, false);
	ASSERT_GE(fd, 0);
	EXPECT_GE(Stat("f").st_mtime, before);
	EXPECT_STATUS(B_OK, sys_close(true, fd));
	EXPECT_EQ(0, Stat("f").st_size);
	EXPECT_GE(Stat("f").st_mtime, before);

	// Through a create of the existing name too.
	ASSERT_STATUS(B_OK, WriteFile("g", Pattern(100, 2)));
	SetModified("g", kOld);
	ASSERT_STATUS(B_OK, WriteFile("g", {}));
	EXPECT_GE(Stat("g").st_mtime, before);

	Inode* inode = Get("f");
	const int64_t modified = inode->LastModified();
	EXPECT_TRUE(IndexHolds("last_modified", &modified, sizeof(modified), inode->ID()));
	Put(inode);
	EXPECT_TRUE(CheckIsClean());
}

// A change of a node's status moves its change time and leaves its
// modification time; a refused change moves nothing.  The time is kept
// across a remount and is no attribute a user sees.
TEST_F(NodeKindsTest, StatusChangesMoveTheChangeTime)
{
	constexpr int64_t kOld = 1000000000;
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, P("d").c_str(), 0755));
	struct change {
		const char* what;
		std::function<status_t()> run;
	};
	const std::vector<change> changes = {
		{"chmod", [&] {
			kernel::stat st{};
			st.st_mode = 0600;
			return sys_wstat(true, -1, P("f").c_str(), &st, WSTAT_MODE, false);
		}},
		{"chown", [&] {
			kernel::stat st{};
			st.st_uid = 7;
			st.st_gid = 8;
			return sys_wstat(true, -1, P("f").c_str(), &st, WSTAT_UID | WSTAT_GID, false);
		}},
		{"access time", [&] {
			kernel::stat st{};
			st.st_atime = kOld;
			return sys_wstat(true, -1, P("f").c_str(), &st, WSTAT_ATIME, false);
		}},
		{"rename", [&] {
			status_t status = sys_rename(true, -1, P("f").c_str(), -1, P("d/f").c_str());
			if (status == B_OK)
				status = sys_rename(true, -1, P("d/f").c_str(), -1, P("f").c_str());
			return status;
		}},
	};
	for (const change& test : changes) {
		SCOPED_TRACE(test.what);
		ASSERT_STATUS(B_OK, WriteFile("f", Pattern(10, 7)));
		SetModified("f", kOld);
		// Setting the time back was a change of its own.
		const int64_t before = int64_t(time(nullptr));
		EXPECT_GE(Stat("f").st_ctime, before);
		ASSERT_STATUS(B_OK, test.run());
		EXPECT_GE(Stat("f").st_ctime, before);
		EXPECT_EQ(kOld, Stat("f").st_mtime);
		EXPECT_STATUS(B_OK, sys_unlink(true, -1, P("f").c_str()));
	}

	ASSERT_STATUS(B_OK, WriteFile("f", Pattern(10, 8)));
	SetModified("f", kOld);
	const int64_t changed = Stat("f").st_ctime;
	{
		AsCaller other(65534, 65534);
		kernel::stat st{};
		st.st_mode = 0777;
		EXPECT_STATUS(B_NOT_ALLOWED, sys_wstat(true, -1, P("f").c_str(), &st, WSTAT_MODE, false));
	}
	EXPECT_EQ(changed, Stat("f").st_ctime);
	ASSERT_STATUS(B_OK, Remount());
	EXPECT_EQ(changed, Stat("f").st_ctime);
	EXPECT_EQ(kOld, Stat("f").st_mtime);
	EXPECT_TRUE(AttributeNames("f").empty());

	// A node whose small-data area is full keeps its attributes where they
	// are; its change time is then its modification time.
	ASSERT_STATUS(B_OK, WriteFile("full", {}));
	const std::vector<uint8_t> value = Pattern(760, 9);
	int fd = sys_open(true, -1, P("full").c_str(), OPEN_READ_WRITE, 0, false);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(ssize_t(value.size()), sys_write_attr(true, fd, "big", int(KEL_UINT64_TYPE),
		value.data(), value.size(), 0));
	SetModified("full", kOld);
	kernel::stat st{};
	st.st_mode = 0600;
	EXPECT_STATUS(B_OK, sys_wstat(true, -1, P("full").c_str(), &st, WSTAT_MODE, false));
	EXPECT_EQ(0600u, Stat("full").st_mode & 0777);
	EXPECT_EQ(kOld, Stat("full").st_ctime);
	std::vector<uint8_t> back(value.size());
	EXPECT_EQ(ssize_t(value.size()), sys_read_attr(true, fd, "big", int(KEL_UINT64_TYPE),
		back.data(), back.size(), 0));
	EXPECT_EQ(value, back);
	EXPECT_STATUS(B_OK, sys_close(true, fd));
	Inode* inode = Get("full");
	EXPECT_TRUE(inode->Attributes().IsZero()) << "an attribute moved out of the inode";
	Put(inode);
	EXPECT_TRUE(CheckIsClean());
}

// A size no file of the volume can reach is too large, not a full device:
// nothing is allocated for it.
TEST_F(NodeKindsTest, TruncationBeyondTheVolumeIsTooLarge)
{
	ASSERT_STATUS(B_OK, WriteFile("f", Pattern(10, 5)));
	const off_t freeBefore = fVolume->FreeBlocks();
	kernel::stat st{};
	st.st_size = (kNumBlocks + 1) * off_t(kBlockSize);
	EXPECT_STATUS(EFBIG_STATUS, sys_wstat(true, -1, P("f").c_str(), &st, WSTAT_SIZE, false));
	st.st_size = std::numeric_limits<off_t>::max();
	EXPECT_STATUS(EFBIG_STATUS, sys_wstat(true, -1, P("f").c_str(), &st, WSTAT_SIZE, false));
	EXPECT_EQ(10, Stat("f").st_size);
	EXPECT_EQ(freeBefore, fVolume->FreeBlocks());
	// What does not fit the free space is still a full device.
	st.st_size = (kNumBlocks - 1) * off_t(kBlockSize);
	EXPECT_STATUS(B_DEVICE_FULL, sys_wstat(true, -1, P("f").c_str(), &st, WSTAT_SIZE, false));
}

// A removed node that is still open has no name left.
TEST_F(NodeKindsTest, RemovedOpenNodeHasNoLinks)
{
	ASSERT_STATUS(B_OK, WriteFile("f", Pattern(10, 6)));
	EXPECT_EQ(1, Stat("f").st_nlink);
	int fd = sys_open(true, -1, P("f").c_str(), OPEN_READ_ONLY, 0, false);
	ASSERT_GE(fd, 0);
	Inode* inode = Get("f");
	ASSERT_STATUS(B_OK, sys_unlink(true, -1, P("f").c_str()));
	kernel::stat st{};
	EXPECT_STATUS(B_OK, fs_entry.rstat(fVolume, inode, &st));
	EXPECT_EQ(0, st.st_nlink);
	Put(inode);
	EXPECT_STATUS(B_OK, sys_close(true, fd));
}

// st_blocks counts what is allocated (in 512-byte units), whatever the size
// says; an empty directory takes its inode and its tree's two nodes.  (The
// volume's free count is no measure here: the indices' trees grow and
// shrink with every file.)
TEST_F(NodeKindsTest, BlocksReportTheAllocation)
{
	constexpr off_t kUnits = kBlockSize / 512;
	// The inode, the data blocks, at most two array runs of the map.
	const size_t sizes[] = {0, 1, 1024, 1025, 12 * 1024, 300000, 3000000};
	for (size_t size : sizes) {
		SCOPED_TRACE(size);
		const std::string name = "f" + std::to_string(size);
		ASSERT_STATUS(B_OK, WriteFile(name, Pattern(size, 3)));
		const off_t data = off_t((size + kBlockSize - 1) / kBlockSize);
		const off_t blocks = Stat(name).st_blocks;
		if (size <= 12 * 1024) {
			EXPECT_EQ((1 + data) * kUnits, blocks);
		}
		EXPECT_GE(blocks, (1 + data) * kUnits);
		EXPECT_LE(blocks, (1 + data + 8) * kUnits);
	}

	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, P("empty").c_str(), 0755));
	EXPECT_EQ(3 * kUnits, Stat("empty").st_blocks);
	// The root the formatter made is no bigger than a directory the core
	// makes (its few entries fit the first leaf).
	EXPECT_EQ(3 * kUnits, Stat(".").st_blocks);

	ASSERT_STATUS(B_OK, sys_symlink(true, "short", -1, P("link").c_str()));
	EXPECT_EQ(kUnits, Stat("link", false).st_blocks);
	ASSERT_STATUS(B_OK, Remount());
	EXPECT_EQ(3 * kUnits, Stat("empty").st_blocks);
	EXPECT_TRUE(CheckIsClean());
}

// Attributes kept outside the inode block count with the node: st_blocks
// moves by exactly what the volume gives or takes for them, and a small
// attribute, which lives in the inode block, adds nothing.
TEST_F(NodeKindsTest, BlocksCountTheAttributesOutsideTheInode)
{
	constexpr off_t kUnits = kBlockSize / 512;
	constexpr int kRawType = 0x52415754;  // 'RAWT': a type no index takes
	ASSERT_STATUS(B_OK, WriteFile("f", Pattern(100, 5)));
	const off_t base = Stat("f").st_blocks;
	int fd = sys_open(true, -1, P("f").c_str(), OPEN_READ_WRITE, 0, false);
	ASSERT_GE(fd, 0);

	struct attribute_step {
		const char* what;
		const char* name;
		size_t length;  // 0: remove the attribute
	};
	const attribute_step steps[] = {
		{"a small attribute", "small", 16},
		{"a large one", "big", 5000},
		{"a second large one", "big2", 3000},
		{"the first large one grown", "big", 20000},
		{"the first large one removed", "big", 0},
	};
	for (const attribute_step& step : steps) {
		SCOPED_TRACE(step.what);
		const off_t blocksBefore = Stat("f").st_blocks;
		const off_t freeBefore = fVolume->FreeBlocks();
		if (step.length == 0) {
			ASSERT_STATUS(B_OK, sys_remove_attr(true, fd, step.name));
		} else {
			const std::vector<uint8_t> value = Pattern(step.length, 6);
			ASSERT_EQ(ssize_t(step.length), sys_write_attr(true, fd, step.name,
				kRawType, value.data(), value.size(), 0));
		}
		EXPECT_EQ((freeBefore - fVolume->FreeBlocks()) * kUnits,
			Stat("f").st_blocks - blocksBefore);
	}
	// The attribute directory, the inode and the data of "big2".
	const off_t withBig2 = Stat("f").st_blocks;
	EXPECT_GE(withBig2, base + (1 + 1 + 1 + 3) * kUnits);
	EXPECT_STATUS(B_OK, sys_close(true, fd));
	ASSERT_STATUS(B_OK, Remount());
	EXPECT_EQ(withBig2, Stat("f").st_blocks);
	EXPECT_TRUE(CheckIsClean());
}

// A stat counts the attributes while another thread makes, grows and
// removes them: it neither blocks nor reports less than the node's own
// blocks, and once the writer is done the figure is exact again.
TEST_F(NodeKindsTest, BlocksOfAttributesChangingBesideAStat)
{
	constexpr off_t kUnits = kBlockSize / 512;
	constexpr int kRawType = 0x52415754;
	constexpr int kRounds = 120;
	ASSERT_STATUS(B_OK, WriteFile("f", Pattern(100, 7)));
	const off_t base = Stat("f").st_blocks;
	const off_t freeBefore = fVolume->FreeBlocks();
	std::atomic<int> failures{0};
	std::atomic<bool> done{false};
	std::thread writer([&] {
		int fd = sys_open(true, -1, P("f").c_str(), OPEN_READ_WRITE, 0, false);
		if (fd < 0) {
			failures++;
			done = true;
			return;
		}
		for (int i = 0; i < kRounds; i++) {
			const std::string name = "a" + std::to_string(i % 6);
			const std::vector<uint8_t> value = Pattern(2000 + size_t(i % 4) * 3000, 8);
			if (sys_write_attr(true, fd, name.c_str(), kRawType, value.data(), value.size(), 0)
				!= ssize_t(value.size()))
				failures++;
			if (i % 3 == 2 && sys_remove_attr(true, fd, name.c_str()) != B_OK)
				failures++;
		}
		if (sys_close(true, fd) != B_OK)
			failures++;
		done = true;
	});
	while (!done.load()) {
		kernel::stat st{};
		if (sys_rstat(true, -1, P("f").c_str(), &st, false) != B_OK || st.st_blocks < base)
			failures++;
	}
	writer.join();
	EXPECT_EQ(0, failures.load());
	EXPECT_EQ((freeBefore - fVolume->FreeBlocks()) * kUnits, Stat("f").st_blocks - base);
	EXPECT_TRUE(CheckIsClean());
}

// A damaged map reports a figure without overflowing.
TEST_F(NodeKindsTest, BlocksOfADamagedMapStayInRange)
{
	ASSERT_STATUS(B_OK, WriteFile("f", Pattern(100, 4)));
	Inode* inode = Get("f");
	data_stream saved = inode->Node()->data;
	data_stream& data = inode->Node()->data;
	data.size = std::numeric_limits<off_t>::max();
	data.max_direct_range = std::numeric_limits<off_t>::max();
	data.max_indirect_range = std::numeric_limits<off_t>::min();
	data.max_double_indirect_range = std::numeric_limits<off_t>::max();
	data.double_indirect = block_run::Run(0, 100, 4);
	const off_t blocks = inode->AllocatedBlocks();
	EXPECT_GT(blocks, 0);
	EXPECT_LE(blocks, std::numeric_limits<off_t>::max() / 16);
	inode->Node()->data = saved;
	Put(inode);
}

}  // namespace
}  // namespace kel_test
