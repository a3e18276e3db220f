// The super block's acceptance test and the block_run range helpers.

#include "core/kel.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// A sound volume: 32768 blocks of 2048 bytes, two groups of 16384 blocks
// with one bitmap block each, a log of 2048 blocks right behind the bitmap.
disk_super_block sound_super_block()
{
	// The memset clears the fields not set below. The geometry fits together: 1 << 11 is 2048, a
	// 2048-byte bitmap block has 16384 bits and so covers a group of 2^14 blocks, and 32768 blocks
	// make two such groups. Block 0 and bitmap blocks 1 and 2 come first, so the log starts at 3
	// and ends before 3 + 2048 = 2051, where the root directory lies.
	disk_super_block superBlock;
	memset(&superBlock, 0, sizeof(superBlock));
	strcpy(superBlock.name, "sound");
	superBlock.magic1 = SUPER_MAGIC1;
	superBlock.fs_byte_order = BYTE_ORDER_MARK;
	superBlock.block_size = 2048;
	superBlock.block_shift = 11;
	superBlock.num_blocks = 32768;
	superBlock.used_blocks = 2216;
	superBlock.inode_size = 2048;
	superBlock.magic2 = SUPER_MAGIC2;
	superBlock.blocks_per_ag = 1;
	superBlock.ag_shift = 14;
	superBlock.num_ags = 2;
	superBlock.flags = SUPER_BLOCK_CLEAN;
	superBlock.log_blocks = block_run::Run(0, 3, 2048);
	superBlock.log_start = 0;
	superBlock.log_end = 0;
	superBlock.magic3 = SUPER_MAGIC3;
	superBlock.root_dir = block_run::Run(0, 2051, 1);
	superBlock.indices = block_run::Run(0, 2084, 1);
	return superBlock;
}

// The smallest volume the format allows: 10 blocks of 1024 bytes in one
// group, block 0, one bitmap block and a log of 3 blocks.
void make_ten_block_volume(disk_super_block& s)
{
	// Changes geometry only and expects a block from sound_super_block(), whose magics, flags and
	// log positions stay. A 1024-byte bitmap block covers 8192 = 2^13 blocks, so one partly filled
	// group is enough. The log takes blocks 2 to 4, which makes 1 + 1 + 3 = 5 used blocks. The
	// root directory run still points at block 2051, past the end; the acceptance test does not
	// look at it.
	s.block_size = 1024;
	s.block_shift = 10;
	s.inode_size = 1024;
	s.num_blocks = 10;
	s.used_blocks = 5;
	s.blocks_per_ag = 1;
	s.ag_shift = 13;
	s.num_ags = 1;
	s.log_blocks = block_run::Run(0, 2, 3);
}

// One row of the acceptance table. `change` edits a fresh sound super block in place, and
// `accepted` is the verdict expected afterwards.
struct acceptance_case {
	const char* what;
	std::function<void(disk_super_block&)> change;
	bool accepted;
};

// Where a row changes several fields, the extra ones keep the rest of the geometry consistent, so
// that the rule named in the row decides the verdict. A new row should do the same, or it may be
// refused for another reason and prove nothing about its rule. Limits come in pairs where
// possible, such as 9 and 10 blocks, or logs ending at 16385 and 16384.
const acceptance_case kAcceptanceCases[] = {
	{"sound volume", [](disk_super_block&) {}, true},
	{"wrong magic1", [](disk_super_block& s) { s.magic1 = 0x4B454C32; }, false},
	{"wrong magic2", [](disk_super_block& s) { s.magic2 = 0; }, false},
	{"wrong magic3", [](disk_super_block& s) { s.magic3 = SUPER_MAGIC1; }, false},
	{"wrong byte order mark", [](disk_super_block& s) { s.fs_byte_order = 0x45474942; }, false},
	{"inode size differs from block size", [](disk_super_block& s) { s.inode_size = 1024; },
		false},
	{"block shift does not match", [](disk_super_block& s) { s.block_shift = 12; }, false},
	{"block shift of 32 with block size 0",
		[](disk_super_block& s) { s.block_shift = 32; s.block_size = 0; s.inode_size = 0; },
		false},
	{"block shift of 200", [](disk_super_block& s) { s.block_shift = 200; }, false},
	{"512-byte blocks cannot hold the super block in block 0",
		[](disk_super_block& s) {
			// The other rules still hold: 512 * 8 = 4096 = 2^12 blocks per group, 32768 / 4096 = 8
			// groups, and with eight bitmap blocks behind block 0 the log starts at 9. That leaves
			// the block size as the reason for the refusal.
			s.block_size = 512; s.block_shift = 9; s.inode_size = 512;
			s.ag_shift = 12; s.num_ags = 8; s.log_blocks = block_run::Run(0, 9, 2048);
		}, false},
	{"16384-byte blocks need groups beyond 2^16 blocks",
		[](disk_super_block& s) {
			// One bitmap block of 16384 bytes covers 131072 = 2^17 blocks, so the shift matches
			// the bitmap and one group holds the 32768 blocks. The log may stay at block 3, as a
			// gap behind the bitmap is allowed.
			s.block_size = 16384; s.block_shift = 14; s.inode_size = 16384;
			s.ag_shift = 17; s.num_ags = 1;
		}, false},
	{"no groups", [](disk_super_block& s) { s.num_ags = 0; }, false},
	{"ag_shift 0", [](disk_super_block& s) { s.ag_shift = 0; }, false},
	{"no bitmap blocks per group", [](disk_super_block& s) { s.blocks_per_ag = 0; }, false},
	{"num_blocks 9",
		[](disk_super_block& s) { make_ten_block_volume(s); s.num_blocks = 9; }, false},
	{"num_blocks 10", [](disk_super_block& s) { make_ten_block_volume(s); }, true},
	{"num_ags one too many", [](disk_super_block& s) { s.num_ags = 3; }, false},
	{"num_ags one too few", [](disk_super_block& s) { s.num_ags = 1; }, false},
	{"num_ags one too few for a partial last group",
		[](disk_super_block& s) { s.num_blocks = 32769; }, false},
	{"num_ags rounded up for a partial last group",
		[](disk_super_block& s) { s.num_blocks = 32769; s.num_ags = 3;
			// 32769 blocks are two full groups and one block more, hence three groups. The third
			// bitmap block occupies block 3, so the log has to move from 3 to 4.
			s.log_blocks = block_run::Run(0, 4, 2048); }, true},
	{"ag_shift above 16 although consistent",
		[](disk_super_block& s) { s.blocks_per_ag = 8; s.ag_shift = 17; s.num_ags = 1; }, false},
	{"ag_shift 64", [](disk_super_block& s) { s.ag_shift = 64; }, false},
	{"ag_shift 40", [](disk_super_block& s) { s.ag_shift = 40; s.num_ags = 1; }, false},
	{"negative ag_shift", [](disk_super_block& s) { s.ag_shift = -3; }, false},
	{"bitmap per group covers fewer blocks than the group",
		[](disk_super_block& s) { s.ag_shift = 15; s.num_ags = 1; }, false},
	{"bitmap per group covers more blocks than the group",
		[](disk_super_block& s) { s.blocks_per_ag = 2; }, false},
	{"two bitmap blocks per group of 2^15 blocks",
		[](disk_super_block& s) { s.blocks_per_ag = 2; s.ag_shift = 15; s.num_ags = 1; }, true},
	{"empty log", [](disk_super_block& s) { s.log_blocks.length = 0; }, false},
	{"log outside group 0", [](disk_super_block& s) { s.log_blocks.allocation_group = 1; },
		false},
	{"log overlaps the bitmap", [](disk_super_block& s) { s.log_blocks.start = 2; }, false},
	{"log overlaps block 0", [](disk_super_block& s) { s.log_blocks.start = 0; }, false},
	{"log beyond group 0",
		[](disk_super_block& s) { s.log_blocks = block_run::Run(0, 16000, 385); }, false},
	{"log ending at the end of group 0",
		[](disk_super_block& s) { s.log_blocks = block_run::Run(0, 16000, 384); }, true},
	{"log beyond the volume",
		[](disk_super_block& s) { make_ten_block_volume(s); s.log_blocks.length = 9; }, false},
	{"reserved area of 65536 blocks is no block_run",
		[](disk_super_block& s) {
			// Groups have 8192 * 8 = 65536 blocks, and 100000 blocks need two of them. The log
			// ends exactly at the end of group 0, since 3 + 65533 = 65536, so it fits the group.
			// The area from block 0 to the log's end is one block longer than a run can describe.
			s.block_size = 8192; s.block_shift = 13; s.inode_size = 8192; s.ag_shift = 16;
			s.num_blocks = 100000; s.num_ags = 2; s.log_blocks = block_run::Run(0, 3, 65533);
		}, false},
	{"reserved area of 65535 blocks",
		[](disk_super_block& s) {
			// The same volume with a log one block shorter: 3 + 65532 = 65535, the greatest length
			// of a run.
			s.block_size = 8192; s.block_shift = 13; s.inode_size = 8192; s.ag_shift = 16;
			s.num_blocks = 100000; s.num_ags = 2; s.log_blocks = block_run::Run(0, 3, 65532);
		}, true},
	{"log start at the log length", [](disk_super_block& s) { s.log_start = 2048; }, false},
	{"log end at the log length", [](disk_super_block& s) { s.log_end = 2048; }, false},
	{"negative log start", [](disk_super_block& s) { s.log_start = -1; }, false},
	{"huge log end", [](disk_super_block& s) { s.log_end = int64_t(1) << 40; }, false},
	{"log positions on the last log block, marked dirty",
		[](disk_super_block& s) { s.log_start = 2047; s.log_end = 5; s.flags = SUPER_BLOCK_DIRTY; },
		true},
	{"used_blocks is left to the allocator's count",
		[](disk_super_block& s) { s.used_blocks = -5; }, true},
	{"root and indices runs are left to the mount",
		[](disk_super_block& s) { s.root_dir = block_run::Run(99, 0, 0); s.indices = {}; },
		true},
};

TEST(SuperBlockAcceptance, FollowsTheFormatRulesAndRefusesImpossibleGeometry)
{
	// Every case starts from a new sound super block, so no change carries over to the next row.
	for (const acceptance_case& testCase : kAcceptanceCases) {
		SCOPED_TRACE(testCase.what);
		disk_super_block superBlock = sound_super_block();
		testCase.change(superBlock);
		EXPECT_EQ(testCase.accepted, is_valid_super_block(superBlock));
	}
}

// `in_volume` asks only whether the run lies inside the volume's groups. `valid` also demands that
// it stays clear of block 0, the bitmap and the log, so a run can be in the volume without being
// valid, but not the other way round.
struct run_case {
	const char* what;
	block_run run;
	bool in_volume;
	bool valid;
};

TEST(BlockRunRanges, RefuseRunsOutsideTheVolumeAndInsideTheReservedArea)
{
	// Two groups, the second one shorter: 30000 blocks, reserved area 0..2050.
	disk_super_block superBlock = sound_super_block();
	// 30000 blocks still need two groups, so num_ags stays right, but the last group now has only
	// 30000 - 16384 = 13616 blocks. The log keeps its place, which leaves the reserved area at 3 +
	// 2048 = 2051 blocks.
	superBlock.num_blocks = 30000;
	ASSERT_TRUE(is_valid_super_block(superBlock));
	EXPECT_EQ(2051, reserved_blocks(superBlock));

	// Starts are relative to their group. From block 2051, 14333 blocks reach the end of group 0
	// and 14334 are too many. Block 13616 of group 1 is block 16384 + 13616 = 30000 of the volume,
	// the first one past its end, although a full group would contain it. A run from 2000 with 100
	// blocks is refused as valid because its first 51 blocks belong to the log.
	const run_case cases[] = {
		{"first block after the log", block_run::Run(0, 2051, 1), true, true},
		{"last log block", block_run::Run(0, 2050, 1), true, false},
		{"run reaching into the log", block_run::Run(0, 2000, 100), true, false},
		{"block 0", block_run::Run(0, 0, 1), true, false},
		{"bitmap block", block_run::Run(0, 1, 1), true, false},
		{"rest of group 0", block_run::Run(0, 2051, 16384 - 2051), true, true},
		{"past the end of group 0", block_run::Run(0, 2051, 16384 - 2050), false, false},
		{"whole short last group", block_run::Run(1, 0, 30000 - 16384), true, true},
		{"past num_blocks inside the group", block_run::Run(1, 13616, 1), false, false},
		{"group num_ags", block_run::Run(2, 0, 1), false, false},
		{"negative group", block_run::Run(-1, 0, 1), false, false},
		{"empty run", block_run::Run(1, 5, 0), false, false},
		{"zero run", block_run::Run(0, 0, 0), false, false},
	};
	for (const run_case& testCase : cases) {
		SCOPED_TRACE(testCase.what);
		EXPECT_EQ(testCase.in_volume, is_block_run_in_volume(superBlock, testCase.run));
		EXPECT_EQ(testCase.valid, is_valid_block_run(superBlock, testCase.run));
	}
}

TEST(BlockRun, MergesOnlyAdjacentRunsOfOneGroupUpToTheRunLimit)
{
	// The run covers blocks 100 to 109, so a run at 110 continues it and one at 111 leaves a gap.
	block_run run = block_run::Run(3, 100, 10);
	EXPECT_TRUE(run.MergeableWith(block_run::Run(3, 110, 5)));
	EXPECT_FALSE(run.MergeableWith(block_run::Run(3, 111, 5)));
	EXPECT_FALSE(run.MergeableWith(block_run::Run(4, 110, 5)));
	// The merged length must still fit a run: 65000 + 535 = 65535 does, 65000 + 536 = 65536 does
	// not.
	EXPECT_TRUE(block_run::Run(0, 0, 65000).MergeableWith(block_run::Run(0, 65000, 535)));
	EXPECT_FALSE(block_run::Run(0, 0, 65000).MergeableWith(block_run::Run(0, 65000, 536)));
	EXPECT_TRUE(block_run::Run(0, 0, 0).IsZero());
	// Length 0 alone does not make a run zero; here the start of 1 is enough to tell it apart.
	EXPECT_FALSE(block_run::Run(0, 1, 0).IsZero());
	EXPECT_EQ(block_run::Run(1, 2, 3), block_run::Run(1, 2, 3));
	EXPECT_NE(block_run::Run(1, 2, 3), block_run::Run(1, 2, 4));
}

}  // namespace
