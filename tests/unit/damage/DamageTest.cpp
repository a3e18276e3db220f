// Targeted corruptions of a known volume.  Each case damages one structure
// of the image, then mounts it (writable, and again read-only) through the
// kernel emulation.  A refused mount must leave the image byte for byte as it
// was; an accepted one is walked whole (every directory, node, file, link and
// attribute) and unmounted, each step free to fail but never to crash, and
// the walk, which only reads, may change nothing outside the reserved area
// (super block, bitmap and log, which every writable mount writes).  Some
// cases then run the operation the damage aims at and check what it did.
#include "tests/unit/damage/DamageFixture.h"

#include "core/Volume.h"
#include "kernel/syscalls.h"
#include "platform/status.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include <fcntl.h>
#include <unistd.h>

namespace kel_test {
namespace {

using Damage = std::function<void(DamageFixture&)>;

// A named way to break the image. The damage runs later than it is built, once per mount mode and
// on a freshly restored image, so it has to read what it changes at that time instead of carrying
// over old block contents.
struct damage_case {
	const char* name;
	Damage damage;
};

}  // namespace

// Runs damage cases against a saved copy of the intact image. RunCase() restores that copy,
// applies the damage, mounts and walks the volume, optionally runs an operation, unmounts, and
// compares the image before and after.
class DamageTest : public DamageFixture {
protected:
	void SetUp() override
	{
		DamageFixture::SetUp();
		if (HasFatalFailure())
			return;
		// The volume is unmounted at this point, so this is the complete, intact image that each
		// round starts from.
		fKnown = Contents();
		// The data of "big", which no case's operation owns.
		kel_inode big = ReadInode(NodeBlock("big"));
		// Only the direct runs are collected, so blocks reached through the indirect run are not
		// watched. A run of length zero adds nothing.
		for (const block_run& run : big.data.direct) {
			for (uint16_t i = 0; i < run.length; i++)
				fForeign.push_back(BlockOf(run) + i);
		}
		ASSERT_FALSE(fForeign.empty());
	}

	// Writes the whole saved image back in place. The volume must not be mounted meanwhile, and
	// the file is not truncated, so its size has to be that of the saved copy.
	void Restore()
	{
		int fd = open(fImage.Path().c_str(), O_RDWR | O_CLOEXEC);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(ssize_t(fKnown.size()), pwrite(fd, fKnown.data(), fKnown.size(), 0));
		close(fd);
	}

	// The change is applied to the known super block and not to the one on disk, so two calls in a
	// row do not add up: the second replaces the first.
	void SetSuper(const std::function<void(disk_super_block&)>& change)
	{
		disk_super_block superBlock = fKnownSuper;
		change(superBlock);
		WriteSuperBlock(superBlock);
	}

	// Mounts the damaged image with `flags`; answers whether it mounted.
	// A refusal must have left the image alone; a mount is walked.
	bool MountAndWalk(uint32_t flags, const std::vector<uint8_t>& before, const char* name)
	{
		// A mount that fails is a valid outcome here. Only an image that differs afterwards fails
		// the test, and the status is just printed.
		status_t status = Mount(flags);
		if (status != B_OK) {
			EXPECT_TRUE(before == Contents()) << "a refused mount changed the image";
			printf("[ damage ] %-44s %s: refused: %s\n", name,
				flags != 0 ? "read-only" : "writable", status_text(status));
			return false;
		}
		volume_walk::walk_limits limits;
		// Damaged links can make a directory list the same entries again and again, so the limit
		// is a small multiple of the number of entries the known directory was made with.
		limits.entriesPerDirectory = 4 * kel_known::kDirEntries;
		volume_walk::walk_result walked = WalkMounted(limits);
		printf("[ damage ] %-44s %s: mounted%s, walk: %d dirs %d entries %d files %d attrs, "
			"%d errors\n", name, flags != 0 ? "read-only" : "writable",
			fVolume->IsReadOnly() ? " read-only" : "", walked.directories, walked.entries,
			walked.files, walked.attributes, walked.errors);
		// Errors met by the walk are printed and not checked, since a damaged volume may well
		// answer with them. The caller has to unmount after true, but not after false.
		return true;
	}

	// Runs one case twice, first writable and then read-only. The operation, if there is one, runs
	// only in the writable round, between the walk and the unmount, and the check that follows
	// depends on which of these applied.
	void RunCase(const damage_case& c, const Damage& operation = nullptr)
	{
		SCOPED_TRACE(c.name);
		for (uint32_t flags : {uint32_t(0), KEL_MOUNT_READ_ONLY}) {
			SCOPED_TRACE(flags != 0 ? "read-only mount" : "writable mount");
			// The writable round may have changed the image, so the second round cannot build on
			// what the first one left.
			Restore();
			c.damage(*this);
			// A fatal assertion inside a helper such as WriteNode() returns from that helper
			// alone, so it has to be looked for here. It stays set for the whole test, so later
			// cases stop at this point as well.
			if (HasFatalFailure())
				return;
			// Taken after the damage, so that the damage itself does not count as a change made by
			// the mount.
			const std::vector<uint8_t> before = Contents();
			// The image has already been compared in MountAndWalk(), and there is no volume to
			// unmount.
			if (!MountAndWalk(flags, before, c.name))
				continue;
			if (operation && flags == 0)
				operation(*this);
			// Unmounting comes before the second snapshot, so that whatever the volume writes on
			// its way out is part of the comparison.
			EXPECT_STATUS(B_OK, Unmount());
			const std::vector<uint8_t> after = Contents();
			if (flags != 0) {
				EXPECT_TRUE(before == after) << "a read-only mount changed the image";
			} else if (!operation) {
				// A changed image size arrives as block -1, which is not reserved and therefore
				// fails too.
				for (off_t block : ChangedBlocks(before, after))
					EXPECT_TRUE(IsReserved(block)) << "the walk changed block " << block;
			} else {
				// An operation may rightly change inodes, trees and data of its own, so only the
				// blocks of "big" are compared. Damage that makes another node's write or
				// allocation land there shows up as a difference.
				for (off_t block : fForeign) {
					EXPECT_TRUE(memcmp(before.data() + block * kBlockSize,
						after.data() + block * kBlockSize, kBlockSize) == 0)
						<< "the operation changed block " << block << " of another file";
				}
			}
		}
	}

	void RunCases(const std::vector<damage_case>& cases)
	{
		for (const damage_case& c : cases)
			RunCase(c);
	}

	// The bytes of the intact image, as written back by Restore().
	std::vector<uint8_t> fKnown;
	// Device block numbers of the direct runs of "big", taken from the intact inode so that damage
	// to it does not alter the list.
	std::vector<off_t> fForeign;
};

// #pragma mark - super block

TEST_F(DamageTest, SuperBlockFieldsOutOfRange)
{
	using Change = std::function<void(disk_super_block&)>;
	const off_t blocks = kNumBlocks;
	// Each change starts from a valid super block, so an entry breaks just the fields it touches.
	// Where several are set together, they are kept consistent with each other to get past the
	// simpler checks.
	const struct {
		const char* name;
		Change change;
	} kFields[] = {
		{"magic1", [](disk_super_block& s) { s.magic1 = 0; }},
		{"fs_byte_order", [](disk_super_block& s) { s.fs_byte_order = 0x45474942; }},
		{"block_size not a power of two", [](disk_super_block& s) { s.block_size = 1000; }},
		{"block_size without its shift", [](disk_super_block& s) { s.block_size = 2048; }},
		{"block_size too large", [](disk_super_block& s) {
			// Both sizes and the shift agree, as 1 << 20 is the size that shift 20 describes,
			// which leaves the magnitude as the only thing to object to.
			s.block_size = s.inode_size = 1 << 20;
			s.block_shift = 20;
		}},
		{"block_shift", [](disk_super_block& s) { s.block_shift = 63; }},
		{"num_blocks too small", [](disk_super_block& s) { s.num_blocks = 5; }},
		{"num_blocks negative", [](disk_super_block& s) { s.num_blocks = -1; }},
		{"num_blocks past the device", [=](disk_super_block& s) {
			// The group count grows by the same factor, so blocks and groups still match and only
			// the size of the device contradicts them.
			s.num_blocks = blocks * 4;
			s.num_ags *= 4;
		}},
		{"num_blocks huge", [](disk_super_block& s) { s.num_blocks = int64_t(1) << 62; }},
		{"used_blocks past num_blocks", [](disk_super_block& s) {
			s.used_blocks = s.num_blocks + 100;
		}},
		{"used_blocks negative", [](disk_super_block& s) { s.used_blocks = -5; }},
		{"inode_size", [](disk_super_block& s) { s.inode_size = 512; }},
		{"magic2", [](disk_super_block& s) { s.magic2 = 0; }},
		{"blocks_per_ag zero", [](disk_super_block& s) { s.blocks_per_ag = 0; }},
		{"blocks_per_ag large", [](disk_super_block& s) { s.blocks_per_ag = 100000; }},
		{"ag_shift large", [](disk_super_block& s) { s.ag_shift = 40; }},
		{"ag_shift negative", [](disk_super_block& s) { s.ag_shift = -1; }},
		{"num_ags zero", [](disk_super_block& s) { s.num_ags = 0; }},
		{"num_ags large", [](disk_super_block& s) { s.num_ags = 1 << 30; }},
		{"flags neither clean nor dirty", [](disk_super_block& s) { s.flags = 0x12345678; }},
		{"log_blocks in group 1", [](disk_super_block& s) { s.log_blocks.allocation_group = 1; }},
		{"log_blocks empty", [](disk_super_block& s) { s.log_blocks.length = 0; }},
		{"log_blocks over the super block", [](disk_super_block& s) { s.log_blocks.start = 0; }},
		{"log_blocks past the group", [](disk_super_block& s) {
			// Both values fit 16 bits but their sum, 120000, does not. Added in 16 bits it would
			// wrap to 54464 and look smaller than the start.
			s.log_blocks.start = 60000;
			s.log_blocks.length = 60000;
		}},
		{"log_start negative", [](disk_super_block& s) { s.log_start = -1; }},
		{"log_start past the log", [](disk_super_block& s) {
			// Start and end stay equal, so it is their position, five blocks past the length of
			// the log, that is out of range.
			s.log_start = s.log_end = s.log_blocks.length + 5;
		}},
		{"log_end past the log", [](disk_super_block& s) {
			// The known super block is clean, so the flag has to be changed as well for the volume
			// to look as if it had a log to replay.
			s.flags = SUPER_BLOCK_DIRTY;
			s.log_end = int64_t(1) << 40;
		}},
		{"magic3", [](disk_super_block& s) { s.magic3 = 0; }},
		{"root_dir group out of range", [](disk_super_block& s) {
			s.root_dir.allocation_group = 99;
		}},
		{"root_dir group negative", [](disk_super_block& s) {
			s.root_dir.allocation_group = -1;
		}},
		{"root_dir in the log", [](disk_super_block& s) { s.root_dir.start = s.log_blocks.start; }},
		{"root_dir on the super block", [](disk_super_block& s) {
			// Group 0, start 0, length 1 is block 0, where the super block is.
			s.root_dir = block_run::Run(0, 0, 1);
		}},
		{"root_dir length zero", [](disk_super_block& s) { s.root_dir.length = 0; }},
		{"root_dir past the group", [](disk_super_block& s) { s.root_dir.start = 65535; }},
		{"indices group out of range", [](disk_super_block& s) {
			s.indices.allocation_group = 1 << 20;
		}},
		{"indices in the bitmap", [](disk_super_block& s) { s.indices = block_run::Run(0, 1, 1); }},
		{"indices naming the root", [](disk_super_block& s) { s.indices = s.root_dir; }},
		{"root_dir naming the indices", [](disk_super_block& s) { s.root_dir = s.indices; }},
	};
	std::vector<damage_case> cases;
	for (const auto& field : kFields) {
		// The closure keeps its own copy of the change, so it does not refer to the loop variable
		// when RunCases() calls it later.
		Change change = field.change;
		cases.push_back({field.name, [this, change](DamageFixture&) { SetSuper(change); }});
	}
	RunCases(cases);
}

TEST_F(DamageTest, RootDirectoryNamingAFile)
{
	const off_t small = NodeBlock("small");
	RunCase({"root_dir naming a file", [&](DamageFixture&) {
		SetSuper([&](disk_super_block& s) {
			// Splits the block number into a group and a start within it. With an ag_shift of 13,
			// block 8200 gives group 1 (8200 >> 13) and start 8 (8200 & 8191).
			s.root_dir = block_run::Run(int32_t(small >> s.ag_shift),
				uint16_t(small & ((1 << s.ag_shift) - 1)), 1);
		});
	}});
}

// #pragma mark - bitmap

// The bitmap says the super block, the bitmap and the log are free: no
// allocation may hand them out.
TEST_F(DamageTest, BitmapFreeingTheReservedArea)
{
	const off_t reserved = reserved_blocks(fKnownSuper);
	RunCase({"bitmap freeing the reserved area", [&](DamageFixture&) {
		// Block 1 is the first bitmap block, directly behind the super block, and it holds the
		// bits of the lowest block numbers, among them the reserved ones.
		std::vector<uint8_t> bitmap = ReadBlock(1);
		for (off_t block = 0; block < reserved; block++)
			bitmap_clear(bitmap.data(), uint32_t(block));
		WriteBlock(1, bitmap);
	}}, [&](DamageFixture&) {
		// Four files of eight blocks each ask for 32 data blocks besides their inodes, which gives
		// the allocator several chances to pick a block whose bit was wrongly cleared.
		for (int i = 0; i < 4; i++) {
			std::string path = "/myfs/new" + std::to_string(i);
			// Refusing to create the file is a valid answer to this damage, so only files that
			// were made are checked.
			if (kel_known::Append(path, OPEN_CREATE | OPEN_READ_WRITE,
					kel_known::Pattern(8 * kBlockSize, 9)) != B_OK)
				continue;
			kernel::stat st{};
			if (sys_rstat(true, -1, path.c_str(), &st, false) == B_OK) {
				EXPECT_GE(st.st_ino, reserved) << path << " placed in the reserved area";
			}
		}
		// The super block itself must still be the super block.
		disk_super_block superBlock = StoredSuperBlock();
		// Read from the image while the volume is still mounted, right after the writes that could
		// have landed on block 0.
		EXPECT_EQ(SUPER_MAGIC1, superBlock.magic1);
		EXPECT_EQ(SUPER_MAGIC3, superBlock.magic3);
	});
	disk_super_block superBlock = StoredSuperBlock();
	EXPECT_EQ(SUPER_MAGIC1, superBlock.magic1);
	EXPECT_EQ(SUPER_MAGIC2, superBlock.magic2);
}

// #pragma mark - inodes

TEST_F(DamageTest, InodesDamaged)
{
	const off_t small = NodeBlock("small");
	const off_t big = NodeBlock("big");
	const off_t dir = NodeBlock("dir");
	const off_t attrs = NodeBlock("attrs");
	// Builds a damage that reads the inode, lets the change edit it and writes it back when the
	// case runs. Block and change are captured by value, but several changes refer to locals of
	// this test, so the cases must run before it returns.
	auto changeInode = [this](off_t block, std::function<void(kel_inode&)> change) {
		return [this, block, change](DamageFixture&) {
			kel_inode inode = ReadInode(block);
			change(inode);
			WriteInode(block, inode);
		};
	};
	// Four blocks starting two blocks into the log. Used as a file's run, it is well formed and
	// inside the volume, so only a check against the reserved area can tell it is wrong.
	const block_run logRun = block_run::Run(0, fKnownSuper.log_blocks.start + 2, 4);
	std::vector<damage_case> cases = {
		{"file inode_num naming another block", changeInode(small, [&](kel_inode& i) {
			// The block number of "big" is used directly as the start in group 0, so the inode of
			// "small" claims to live somewhere else.
			i.inode_num = block_run::Run(0, uint16_t(big), 1);
		})},
		{"directory inode_num naming another block", changeInode(dir, [&](kel_inode& i) {
			// Off by a single block, so the run stays plausible and only comparing it with the
			// block it was read from gives it away.
			i.inode_num.start++;
		})},
		{"inode_num out of the volume", changeInode(small, [&](kel_inode& i) {
			i.inode_num.allocation_group = 1000;
		})},
		{"file magic", changeInode(small, [](kel_inode& i) { i.magic1 = 0; })},
		{"file marked as being created", changeInode(small, [](kel_inode& i) {
			i.flags |= INODE_NOT_READY;
		})},
		{"directory marked as being created", changeInode(dir, [](kel_inode& i) {
			i.flags |= INODE_NOT_READY;
		})},
		{"inode_size", changeInode(small, [](kel_inode& i) { i.inode_size = 1 << 20; })},
		{"data run inside the log", changeInode(big, [&](kel_inode& i) {
			i.data.direct[0] = logRun;
		})},
		{"data run on the super block", changeInode(big, [&](kel_inode& i) {
			// The first run stays intact, so the start of the file can still be read and the bad
			// run is met further in.
			i.data.direct[1] = block_run::Run(0, 0, 1);
		})},
		{"data run out of the volume", changeInode(big, [&](kel_inode& i) {
			i.data.direct[2].allocation_group = 77;
		})},
		{"indirect run inside the log", changeInode(big, [&](kel_inode& i) {
			i.data.indirect = logRun;
		})},
		{"size past the ranges", changeInode(big, [](kel_inode& i) {
			// The size becomes 2^50 bytes while the runs stay as they are, so most offsets below
			// the size have no block behind them.
			i.data.size = int64_t(1) << 50;
		})},
		{"size negative", changeInode(small, [](kel_inode& i) { i.data.size = -100; })},
		{"directory tree run inside the log", changeInode(dir, [&](kel_inode& i) {
			i.data.direct[0] = logRun;
		})},
		{"attributes run in the log", changeInode(attrs, [&](kel_inode& i) {
			i.attributes = logRun;
		})},
		{"attributes naming the file itself", changeInode(attrs, [&](kel_inode& i) {
			// The attribute directory leads back to the file that owns it, so code that follows
			// the link finds a node it already holds, and one that is no directory.
			i.attributes = i.inode_num;
		})},
		{"parent out of the volume", changeInode(small, [](kel_inode& i) {
			i.parent.allocation_group = -4;
		})},
	};
	RunCases(cases);
}

// Only a creator in memory clears INODE_NOT_READY; on a freshly mounted
// volume nobody is creating anything, so the node is answered as busy at
// once instead of being waited for on every lookup.
TEST_F(DamageTest, InodeMarkedAsBeingCreatedIsBusy)
{
	const off_t small = NodeBlock("small");
	kel_inode inode = ReadInode(small);
	inode.flags |= INODE_NOT_READY;
	// Written while the volume is unmounted, so the mount below first sees the inode with the flag
	// set.
	WriteInode(small, inode);
	ASSERT_STATUS(B_OK, Mount(KEL_MOUNT_READ_ONLY));
	kernel::stat st{};
	// The lookup answers its own error for a node it cannot load.
	EXPECT_NE(B_OK, sys_rstat(true, -1, "/myfs/small", &st, false));
	void* node = nullptr;
	// Calling the hook directly shows the exact error, which the path lookup above does not pass
	// on.
	EXPECT_STATUS(B_BUSY, fs_entry.read_vnode(fVolume, small, 0, &node));
	// One busy node must not keep the others from being loaded.
	EXPECT_STATUS(B_OK, sys_rstat(true, -1, "/myfs/big", &st, false));
}

// The log under a file's first run: removing the file must not give the log
// blocks back to the allocator.
TEST_F(DamageTest, RemovingAFileWithARunInTheLog)
{
	const off_t big = NodeBlock("big");
	const block_run logRun = block_run::Run(0, fKnownSuper.log_blocks.start + 2, 4);
	RunCase({"unlink with a data run inside the log", [&](DamageFixture&) {
		kel_inode inode = ReadInode(big);
		inode.data.direct[0] = logRun;
		WriteInode(big, inode);
	}}, [&](DamageFixture&) {
		// The damaged volume may refuse this; what the test reads is the check that follows.
		ignore_status(sys_unlink(true, -1, "/myfs/big"));
	});
	std::vector<uint8_t> bitmap = ReadBlock(1);
	for (off_t block = 0; block < reserved_blocks(fKnownSuper); block++)
		EXPECT_TRUE(bitmap_is_set(bitmap.data(), uint32_t(block))) << "block " << block;
}

// #pragma mark - small data

TEST_F(DamageTest, SmallDataPastTheInodeBlock)
{
	const off_t small = NodeBlock("small");
	auto changeEntry = [this, small](std::function<void(small_data&)> change) {
		return [this, small, change](DamageFixture&) {
			std::vector<uint8_t> data = ReadBlock(small);
			small_data* entry = reinterpret_cast<small_data*>(data.data() + sizeof(kel_inode));
			change(*entry);
			WriteBlock(small, data);
		};
	};
	std::vector<damage_case> cases = {
		{"small data: data_size past the block", changeEntry([](small_data& e) {
			e.data_size = 0xFFF0;
		})},
		{"small data: name_size past the block", changeEntry([](small_data& e) {
			e.name_size = 0xFFF0;
		})},
		{"small data: entry ending at the block's end", changeEntry([](small_data& e) {
			e.data_size = uint16_t(kBlockSize - sizeof(kel_inode) - e.name_size - 12 + 1);
		})},
	};
	for (const damage_case& c : cases) {
		RunCase(c, [](DamageFixture&) {
			int fd = sys_open(true, -1, "/myfs/small", OPEN_READ_WRITE, 0, false);
			if (fd < 0)
				return;
			char buffer[256];
			sys_read_attr(true, fd, "note", KEL_STRING_TYPE, buffer, sizeof(buffer), 0);
			sys_write_attr(true, fd, "added", KEL_STRING_TYPE, "value", 6, 0);
			// The damaged volume may refuse this; what the test reads is the check that follows.
			ignore_status(sys_remove_attr(true, fd, "count"));
			// The damaged volume may refuse this; what the test reads is the check that follows.
			ignore_status(sys_close(true, fd));
			// The damaged volume may refuse this; what the test reads is the check that follows.
			ignore_status(sys_rename(true, -1, "/myfs/small", -1, "/myfs/renamed"));
		});
	}
}

// #pragma mark - stream sizes

// A stream size the stream cannot hold (past the blocks it maps, past the
// volume) is damage: whatever would be sized from it (a buffer for a whole
// attribute value, a link's text) answers an error instead of allocating.
TEST_F(DamageTest, StreamSizesPastWhatTheVolumeHolds)
{
	// A long link (its text in its stream), and the attribute inode of
	// "attrs".
	std::string target;
	for (int i = 0; i < 75; i++)
		target += "dir/";
	ASSERT_STATUS(B_OK, Mount());
	ASSERT_STATUS(B_OK, sys_symlink(true, target.c_str(), -1, "/myfs/longlink"));
	kernel::stat st{};
	ASSERT_STATUS(B_OK, sys_rstat(true, -1, "/myfs/longlink", &st, false));
	const off_t link = st.st_ino;
	void* node = nullptr;
	ASSERT_STATUS(B_OK, get_vnode(fVolume->ID(), NodeBlock("attrs"), &node));
	Inode* attribute = nullptr;
	status_t found = static_cast<Inode*>(node)->GetAttribute("large", &attribute);
	off_t attributeBlock = -1;
	if (found == B_OK) {
		attributeBlock = attribute->BlockNumber();
		static_cast<Inode*>(node)->ReleaseAttribute(attribute);
	}
	// The damaged volume may refuse this; what the test reads is the check that follows.
	ignore_status(put_vnode(fVolume->ID(), NodeBlock("attrs")));
	ASSERT_STATUS(B_OK, found);
	ASSERT_STATUS(B_OK, Unmount());
	const std::vector<uint8_t> known = Contents();

	struct size_case {
		const char* name;
		std::function<int64_t(const data_stream&)> size;
	};
	const size_case sizes[] = {
		{"raised by 2^40", [](const data_stream& d) { return d.size + (int64_t(1) << 40); }},
		{"past the volume", [](const data_stream&) { return kNumBlocks * kBlockSize + 1; }},
		{"past its map", [](const data_stream& d) {
			return std::max(d.max_direct_range, d.max_indirect_range) + 1;
		}},
	};
	for (const size_case& c : sizes) {
		SCOPED_TRACE(c.name);
		for (off_t block : {link, attributeBlock}) {
			kel_inode inode = ReadInode(block);
			inode.data.size = c.size(inode.data);
			WriteInode(block, inode);
		}
		ASSERT_STATUS(B_OK, Mount(KEL_MOUNT_READ_ONLY));

		ASSERT_STATUS(B_OK, get_vnode(fVolume->ID(), NodeBlock("attrs"), &node));
		attr_info info{};
		EXPECT_STATUS(B_IO_ERROR, fs_entry.stat_attr(fVolume, node, "large", &info));
		char value[64];
		size_t length = sizeof(value);
		EXPECT_STATUS(B_IO_ERROR, fs_entry.read_attr(fVolume, node, "large", int(kel_known::kRawType),
			value, &length, 0));
		// The damaged volume may refuse this; what the test reads is the check that follows.
		ignore_status(put_vnode(fVolume->ID(), NodeBlock("attrs")));
		// The small attributes of another node are untouched.
		ASSERT_STATUS(B_OK, get_vnode(fVolume->ID(), NodeBlock("small"), &node));
		EXPECT_STATUS(B_OK, fs_entry.stat_attr(fVolume, node, "note", &info));
		// The damaged volume may refuse this; what the test reads is the check that follows.
		ignore_status(put_vnode(fVolume->ID(), NodeBlock("small")));

		char text[2048];
		EXPECT_EQ(ssize_t(B_IO_ERROR), sys_readlink(true, -1, "/myfs/longlink", text,
			sizeof(text)));
		// Resolving a path through the link.
		EXPECT_STATUS(B_IO_ERROR, sys_rstat(true, -1, "/myfs/longlink", &st, true));
		EXPECT_STATUS(B_OK, sys_rstat(true, -1, "/myfs/link", &st, true));
		EXPECT_STATUS(B_OK, Unmount());
		for (off_t block : {link, attributeBlock})
			WriteBlock(block, std::vector<uint8_t>(known.begin() + block * kBlockSize,
				known.begin() + (block + 1) * kBlockSize));
	}
}

// #pragma mark - trees

TEST_F(DamageTest, TreeNodesDamaged)
{
	const off_t dir = NodeBlock("dir");
	std::vector<off_t> leaves = Leaves(dir);
	ASSERT_GE(leaves.size(), 3u) << "the directory's tree has a single level";
	auto changeNode = [this, dir](off_t offset, std::function<void(bplustree_node&)> change) {
		return [this, dir, offset, change](DamageFixture&) {
			std::vector<uint8_t> data = ReadNode(dir, offset);
			change(*reinterpret_cast<bplustree_node*>(data.data()));
			WriteNode(dir, offset, data);
		};
	};
	auto changeHeader = [this, dir](std::function<void(bplustree_header&)> change) {
		return [this, dir, change](DamageFixture&) {
			std::vector<uint8_t> data = ReadNode(dir, 0);
			change(*reinterpret_cast<bplustree_header*>(data.data()));
			WriteNode(dir, 0, data);
		};
	};
	const off_t first = leaves[0];
	const off_t second = leaves[1];
	std::vector<uint8_t> rootData = ReadNode(dir, 0);
	const off_t root = reinterpret_cast<bplustree_header*>(rootData.data())->root_node_pointer;
	std::vector<damage_case> cases = {
		{"leaf key count past the node", changeNode(second, [](bplustree_node& n) {
			n.all_key_count = 0xFFFF;
		})},
		{"leaf key count just past the node", changeNode(second, [](bplustree_node& n) {
			n.all_key_count = uint16_t(n.all_key_count + 60);
		})},
		{"leaf key length past the node", changeNode(second, [](bplustree_node& n) {
			n.all_key_length = 0xFFF0;
		})},
		{"leaf key length near the node's end", changeNode(second, [](bplustree_node& n) {
			n.all_key_length = uint16_t(BPLUSTREE_NODE_SIZE - 40);
		})},
		{"leaf key ends decreasing", changeNode(second, [](bplustree_node& n) {
			n.KeyLengths()[1] = 0;
		})},
		{"leaf key end past the keys", changeNode(second, [](bplustree_node& n) {
			n.KeyLengths()[0] = 0xFF00;
		})},
		{"root key count past the node", changeNode(root, [](bplustree_node& n) {
			n.all_key_count = 0x7FFF;
		})},
		{"root key length past the node", changeNode(root, [](bplustree_node& n) {
			n.all_key_length = 0x7FFF;
		})},
		{"root child link past the tree", changeNode(root, [](bplustree_node& n) {
			n.SetValueAt(0, int64_t(1) << 40);
		})},
		{"root overflow link misaligned", changeNode(root, [](bplustree_node& n) {
			n.overflow_link = 1500;
		})},
		{"root pointing at itself", changeNode(root, [root](bplustree_node& n) {
			n.overflow_link = root;
			for (int32_t i = 0; i < n.all_key_count; i++)
				n.SetValueAt(i, root);
		})},
		{"sibling cycle: leaf linking to itself", changeNode(first, [first](bplustree_node& n) {
			n.right_link = first;
		})},
		{"sibling cycle: second leaf back to the first", changeNode(second,
			[first](bplustree_node& n) { n.right_link = first; })},
		{"right link past the tree", changeNode(first, [](bplustree_node& n) {
			n.right_link = int64_t(1) << 40;
		})},
		{"header node size", changeHeader([](bplustree_header& h) { h.node_size = 4096; })},
		{"header root past the tree", changeHeader([](bplustree_header& h) {
			h.root_node_pointer = h.maximum_size + 1024;
		})},
		{"header root at the header", changeHeader([](bplustree_header& h) {
			h.root_node_pointer = 0;
		})},
		{"header levels", changeHeader([](bplustree_header& h) {
			h.max_number_of_levels = 0xFFFFFFFF;
		})},
		{"header maximum size past the stream", changeHeader([](bplustree_header& h) {
			h.maximum_size = int64_t(1) << 40;
		})},
		{"header magic", changeHeader([](bplustree_header& h) { h.magic = 0; })},
	};
	for (const damage_case& c : cases) {
		RunCase(c, [](DamageFixture&) {
			// The damaged tree is searched, inserted into and removed from.
			kernel::stat st{};
			// The damaged volume may refuse this; what the test reads is the check that follows.
			ignore_status(sys_rstat(true, -1, "/myfs/dir/entry-100-with-a-longer-name", &st, false));
			int fd = sys_open(true, -1, "/myfs/dir/added", OPEN_CREATE | OPEN_READ_WRITE,
				0644, false);
			// The damaged volume may refuse this; what the test reads is the check that
			// follows.
			if (fd >= 0)
				ignore_status(sys_close(true, fd));
			// The damaged volume may refuse this; what the test reads is the check that follows.
			ignore_status(sys_unlink(true, -1, "/myfs/dir/entry-050-with-a-longer-name"));
			// The damaged volume may refuse this; what the test reads is the check that follows.
			ignore_status(sys_rename(true, -1, "/myfs/dir/entry-051-with-a-longer-name", -1,
				"/myfs/dir/zz-renamed"));
		});
	}
}

// A sibling cycle must not keep a directory listing going for ever: the
// listing ends (with an error or not) within a bounded number of entries.
TEST_F(DamageTest, SiblingCycleEndsTheListing)
{
	const off_t dir = NodeBlock("dir");
	std::vector<off_t> leaves = Leaves(dir);
	ASSERT_GE(leaves.size(), 2u);
	std::vector<uint8_t> data = ReadNode(dir, leaves[1]);
	// The leaves now follow each other as first, second, first and so on, and the third is no
	// longer reached through right links.
	reinterpret_cast<bplustree_node*>(data.data())->right_link = leaves[0];
	WriteNode(dir, leaves[1], data);
	ASSERT_STATUS(B_OK, Mount(KEL_MOUNT_READ_ONLY));
	int fd = sys_opendir(true, -1, "/myfs/dir", false);
	ASSERT_GE(fd, 0);
	// The buffer is read as a dirent, so it needs alignment fit for the 64-bit fields in it.
	alignas(8) char buffer[512];
	kernel::dirent* dirent = reinterpret_cast<kernel::dirent*>(buffer);
	int entries = 0;
	int got;
	// One entry is asked for per call, so the counter equals the entries returned. Zero or an
	// error ends the loop, and so does the cap, which a listing caught in the cycle would reach,
	// failing the check below.
	while ((got = sys_readdir(true, fd, dirent, sizeof(buffer), 1)) == 1
		&& entries < 100 * kel_known::kDirEntries)
		entries++;
	EXPECT_LT(entries, 100 * kel_known::kDirEntries) << "the listing went round the cycle";
	// The directory must still close properly, even if the listing ended with an error.
	EXPECT_STATUS(B_OK, sys_closedir(true, fd));
}

// #pragma mark - duplicates

TEST_F(DamageTest, DuplicateArraysPastTheirCapacity)
{
	// The size index keeps the many empty files (and the one-block fillers)
	// under one key each, in duplicate nodes.
	const off_t index = fSizeIndex;
	std::vector<off_t> duplicates;
	for (off_t leaf : Leaves(index)) {
		std::vector<uint8_t> data = ReadNode(index, leaf);
		const bplustree_node* node = reinterpret_cast<const bplustree_node*>(data.data());
		for (int32_t i = 0; i < node->all_key_count && i < 64; i++) {
			int64_t value = node->ValueAt(i);
			if (bplustree_node::LinkType(value) == BPLUSTREE_LINK_DUPLICATE_NODE)
				duplicates.push_back(bplustree_node::FragmentOffset(value));
		}
	}
	ASSERT_FALSE(duplicates.empty()) << "the size index holds no duplicate node";
	const off_t node = duplicates[0];
	auto setCount = [this, index, node](int64_t count) {
		return [this, index, node, count](DamageFixture&) {
			std::vector<uint8_t> data = ReadNode(index, node);
			kel_store<int64_t>(data.data() + 16, count);
			WriteNode(index, node, data);
		};
	};
	std::vector<damage_case> cases = {
		{"duplicate node count past its capacity", setCount(BPLUSTREE_MAX_DUPLICATE_VALUES + 1)},
		{"duplicate node count huge", setCount(int64_t(1) << 40)},
		{"duplicate node count negative", setCount(-3)},
	};
	for (const damage_case& c : cases) {
		RunCase(c, [](DamageFixture&) {
			// Entering, finding and removing values of the damaged key.
			kel_known::Append("/myfs/dir/another-empty", OPEN_CREATE | OPEN_READ_WRITE, {});
			// The damaged volume may refuse this; what the test reads is the check that follows.
			ignore_status(sys_unlink(true, -1, "/myfs/dir/entry-010-with-a-longer-name"));
			kel_known::Append("/myfs/dir/entry-011-with-a-longer-name", OPEN_READ_WRITE,
				{1, 2, 3});
		});
	}
}

// An index that cannot take a node's change fails the change: the caller
// hears of it, and the name space stays as it was.
TEST_F(DamageTest, IndexThatCannotBeOpenedFailsTheChange)
{
	const struct {
		const char* name;
		std::function<status_t()> run;
		const char* path;
		bool existsAfter;
	} kChanges[] = {
		{"create", [] {
			int fd = sys_open(true, -1, "/myfs/new", OPEN_CREATE | OPEN_READ_WRITE, 0644, false);
			if (fd >= 0)
				return sys_close(true, fd);
			return status_t(fd);
		}, "/myfs/new", false},
		{"close after a growth", [] {
			int fd = sys_open(true, -1, "/myfs/small", OPEN_READ_WRITE, 0, false);
			if (fd < 0)
				return status_t(fd);
			const std::vector<uint8_t> data(kel_known::kSmallSize + 50, 9);
			ssize_t written = sys_write(true, fd, data.data(), data.size());
			status_t closed = sys_close(true, fd);
			return written == ssize_t(data.size()) ? closed : B_IO_ERROR;
		}, "/myfs/small", true},
		{"truncate", [] {
			kernel::stat st{};
			st.st_size = 7;
			return sys_wstat(true, -1, "/myfs/small", &st, WSTAT_SIZE, true);
		}, "/myfs/small", true},
		{"remove", [] { return sys_unlink(true, -1, "/myfs/small"); }, "/myfs/small", true},
		{"rename over a file", [] {
			return sys_rename(true, -1, "/myfs/attrs", -1, "/myfs/small");
		}, "/myfs/attrs", true},
	};
	for (const auto& change : kChanges) {
		SCOPED_TRACE(change.name);
		Restore();
		std::vector<uint8_t> header = ReadNode(fSizeIndex, 0);
		reinterpret_cast<bplustree_header*>(header.data())->magic = 0;
		WriteNode(fSizeIndex, 0, header);
		ASSERT_STATUS(B_OK, Mount());

		EXPECT_NE(B_OK, change.run());
		kernel::stat st{};
		EXPECT_EQ(change.existsAfter, sys_rstat(true, -1, change.path, &st, false) == B_OK);
		EXPECT_STATUS(B_OK, Unmount());
	}
}

// #pragma mark - log

TEST_F(DamageTest, LogEntriesWithHomesOutOfRange)
{
	const off_t logStart = BlockOf(fKnownSuper.log_blocks);
	const int64_t blocks = kNumBlocks;
	auto entry = [this, logStart](std::vector<int64_t> list) {
		return [this, logStart, list](DamageFixture&) {
			// Builds the first block of a log entry: a count, then the home block numbers, each 8
			// bytes, with the rest zero. The list {1, -3} thus means one block whose home is block
			// -3.
			std::vector<uint8_t> head(kBlockSize, 0);
			memcpy(head.data(), list.data(), std::min(list.size() * 8, size_t(kBlockSize)));
			WriteBlock(logStart, head);
			// The logged block itself follows its list. A recognizable pattern makes a copy of it
			// elsewhere in the image show up as a change.
			WriteBlock(logStart + 1, kel_known::Pattern(kBlockSize, 5));
			// Positions count from the start of the log, so 0 to 2 covers the list and the one
			// block behind it. The dirty flag goes with them, as the known super block is clean.
			SetSuper([](disk_super_block& s) {
				s.flags = SUPER_BLOCK_DIRTY;
				s.log_start = 0;
				s.log_end = 2;
			});
		};
	};
	// In {1000, 3000} the count claims a thousand homes though just one is given, and in {2, 4000,
	// 3000} the homes are valid numbers but in falling order.
	std::vector<damage_case> cases = {
		{"log home past the volume", entry({1, blocks + 7})},
		{"log home negative", entry({1, -3})},
		{"log home on the super block", entry({1, 0})},
		{"log home inside the log", entry({1, logStart + 1})},
		{"log homes unsorted", entry({2, 4000, 3000})},
		{"log count past the entry", entry({1000, 3000})},
		{"log count negative", entry({-1, 3000})},
		{"log count huge", entry({int64_t(1) << 60, 3000})},
	};
	// Without an operation, only reserved blocks may differ after a writable mount, so replaying a
	// logged block to a home outside that area fails the case.
	RunCases(cases);
}

}  // namespace kel_test
