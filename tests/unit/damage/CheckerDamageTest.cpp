// kelfsck on images damaged in every kind of metadata, from a fixed list of
// seeds.  For each damaged image: every run of kelfsck ends within a bound;
// a check changes nothing; a check reports an error whenever an independent
// walk of the volume (every directory, file and attribute read, the "name"
// and "size" indices compared with what the walk saw) fails or disagrees;
// a repair leaves a volume that a second check calls clean and that mounts
// and walks without an error, or says that errors were left.
//
// KEL_DAMAGE_SEEDS=N runs N seeds instead of the short list (see
// scripts/damage-seeds.sh).
#include "tests/unit/damage/DamageFixture.h"

#include "core/BPlusTree.h"
#include "core/Index.h"
#include "core/Inode.h"
#include "core/Volume.h"
#include "kernel/syscalls.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kel_test {
namespace {

// Seconds one kelfsck run may take; a run on these small images takes a
// fraction of one, so only a walk that never ends reaches it.
constexpr int kRunBound = 20;
constexpr int kTimedOut = 124;

enum damage_kind {
	kSuperBlock,
	kBitmap,
	kLog,
	kInode,
	kDirectoryTree,
	kDotEntries,
	kIndexTree,
	kAttributeDirectory,
	kStreamRuns,
	kKinds
};

const char* const kKindNames[kKinds] = {"super block", "bitmap", "log", "inode",
	"directory tree", "\".\" and \"..\"", "index tree", "attribute directory", "stream runs"};

struct kelfsck_run {
	int status = -1;
	std::string report;
};

kelfsck_run RunKelfsck(const std::string& arguments, const std::string& image)
{
	kelfsck_run run;
	std::string command = "timeout " + std::to_string(kRunBound) + " " + KELFSCK_PATH + " "
		+ arguments + " " + image + " 2>&1";
	FILE* pipe = popen(command.c_str(), "r");
	if (pipe == nullptr)
		return run;
	char buffer[512];
	while (fgets(buffer, sizeof(buffer), pipe) != nullptr)
		run.report += buffer;
	int status = pclose(pipe);
	run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	return run;
}

using entry_set = std::set<std::pair<std::string, int64_t>>;

}  // namespace

class CheckerDamageTest : public DamageFixture {
protected:
	void SetUp() override
	{
		DamageFixture::SetUp();
		if (HasFatalFailure())
			return;
		fKnown = Contents();
		ASSERT_STATUS(B_OK, Mount(KEL_MOUNT_READ_ONLY));
		fNameIndex = IndexBlock("name");
		ASSERT_STATUS(B_OK, Unmount());
		ASSERT_GT(fNameIndex, 0);
	}

	void Put(const std::vector<uint8_t>& contents)
	{
		int fd = open(fImage.Path().c_str(), O_RDWR | O_CLOEXEC);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(ssize_t(contents.size()), pwrite(fd, contents.data(), contents.size(), 0));
		close(fd);
	}

	// The blocks of a node's stream (its direct runs).
	std::vector<off_t> StreamBlocks(off_t inodeBlock) const
	{
		std::vector<off_t> blocks;
		kel_inode inode = ReadInode(inodeBlock);
		for (const block_run& run : inode.data.direct) {
			if (run.IsZero() || run.length > 256)
				break;
			for (uint16_t i = 0; i < run.length; i++)
				blocks.push_back(BlockOf(run) + i);
		}
		return blocks;
	}

	void FlipBytes(std::mt19937& random, off_t block, size_t from, size_t to, int count)
	{
		std::vector<uint8_t> data = ReadBlock(block);
		for (int i = 0; i < count; i++) {
			size_t at = from + random() % (to - from);
			data[at] ^= uint8_t(1 + random() % 255);
		}
		WriteBlock(block, data);
	}

	off_t Pick(std::mt19937& random, const std::vector<off_t>& blocks)
	{
		return blocks.empty() ? 1 : blocks[random() % blocks.size()];
	}

	// Damages one kind of metadata of the known image; answers what it did.
	std::string Damage(uint32_t seed)
	{
		std::mt19937 random(seed);
		const damage_kind kind = damage_kind(seed % kKinds);
		const int count = 1 + int(random() % 3);
		const off_t attributes = BlockOf(ReadInode(NodeBlock("attrs")).attributes);
		switch (kind) {
			case kSuperBlock:
				FlipBytes(random, 0, KEL_SUPER_BLOCK_OFFSET,
					KEL_SUPER_BLOCK_OFFSET + sizeof(disk_super_block), count);
				break;
			case kBitmap:
				FlipBytes(random, 1, 0, kNumBlocks / 8 < kBlockSize ? kNumBlocks / 8 : kBlockSize,
					count);
				break;
			case kLog: {
				// A transaction left in the log by a crash, damaged.
				const off_t log = BlockOf(fKnownSuper.log_blocks);
				std::vector<uint8_t> head(kBlockSize, 0);
				kel_store<int64_t>(head.data(), 1);
				kel_store<int64_t>(head.data() + 8, NodeBlock("small"));
				WriteBlock(log, head);
				WriteBlock(log + 1, ReadBlock(NodeBlock("small")));
				disk_super_block superBlock = fKnownSuper;
				superBlock.flags = SUPER_BLOCK_DIRTY;
				superBlock.log_start = 0;
				superBlock.log_end = 2;
				WriteSuperBlock(superBlock);
				FlipBytes(random, log + int(random() % 2), 0, 32, count);
				break;
			}
			case kInode: {
				std::vector<off_t> nodes;
				for (const auto& node : fNodes)
					nodes.push_back(node.second);
				FlipBytes(random, Pick(random, nodes), 0, sizeof(kel_inode) + 64, count);
				break;
			}
			case kDirectoryTree:
				FlipBytes(random, Pick(random, StreamBlocks(NodeBlock("dir"))), 0, kBlockSize,
					count);
				break;
			case kDotEntries: {
				// The first leaf holds "." and ".." among the first keys.
				const std::string node = random() % 2 == 0 ? "dir" : "fill";
				const off_t inode = NodeBlock(node);
				std::vector<off_t> leaves = Leaves(inode);
				const off_t leaf = leaves.empty() ? 0 : leaves[0];
				const off_t block = StreamBlock(inode, leaf);
				const size_t keys = bplustree_node::kHeadSize;
				FlipBytes(random, block < 0 ? 1 : block, keys, keys + 4, 1);
				break;
			}
			case kIndexTree: {
				const off_t index = random() % 2 == 0 ? fSizeIndex : fNameIndex;
				FlipBytes(random, Pick(random, StreamBlocks(index)), 0, kBlockSize, count);
				break;
			}
			case kAttributeDirectory: {
				std::vector<off_t> blocks = StreamBlocks(attributes);
				blocks.push_back(attributes);
				FlipBytes(random, Pick(random, blocks), 0, kBlockSize, count);
				break;
			}
			case kStreamRuns: {
				const off_t big = NodeBlock("big");
				const size_t runs = offsetof(kel_inode, data);
				if (random() % 2 == 0)
					FlipBytes(random, big, runs, runs + sizeof(data_stream), count);
				else
					FlipBytes(random, BlockOf(ReadInode(big).data.indirect), 0, 64, count);
				break;
			}
			case kKinds:
				break;
		}
		return kKindNames[kind];
	}

	// The entries of a tree, bounded.
	static entry_set TreeEntries(BPlusTree* tree, bool numeric)
	{
		entry_set entries;
		TreeIterator iterator(tree);
		uint8_t key[BPLUSTREE_MAX_KEY_LENGTH + 1];
		uint16_t length = 0;
		off_t id;
		for (int i = 0; i < 100000; i++) {
			if (iterator.GetNextEntry(key, &length, sizeof(key) - 1, &id) != B_OK)
				break;
			std::string text = numeric && length == 8
				? std::to_string(kel_load<int64_t>(key))
				: std::string(reinterpret_cast<const char*>(key), length);
			entries.insert({text, int64_t(id)});
		}
		return entries;
	}

	// The walk by path: every name listed with its node and, for files,
	// their sizes.  Answers the number of steps that failed.
	int WalkNames(entry_set* names, entry_set* sizes)
	{
		int errors = 0;
		std::vector<std::string> directories = {"/myfs"};
		alignas(8) char buffer[dirent_size(B_FILE_NAME_LENGTH) + 8];
		kernel::dirent* dirent = reinterpret_cast<kernel::dirent*>(buffer);
		for (size_t next = 0; next < directories.size() && next < 64; next++) {
			int fd = sys_opendir(true, -1, directories[next].c_str(), false);
			if (fd < 0) {
				errors++;
				continue;
			}
			for (int i = 0; i < 1000; i++) {
				int got = sys_readdir(true, fd, dirent, sizeof(buffer), 1);
				if (got < 0)
					errors++;
				if (got != 1)
					break;
				std::string name(dirent->d_name);
				if (name == "." || name == "..")
					continue;
				std::string path = directories[next] + "/" + name;
				kernel::stat st{};
				if (sys_rstat(true, -1, path.c_str(), &st, false) != B_OK) {
					errors++;
					continue;
				}
				names->insert({name, int64_t(st.st_ino)});
				if ((st.st_mode & 0xF000) == 0x4000)
					directories.push_back(path);
				else if ((st.st_mode & 0xF000) == 0x8000)
					sizes->insert({std::to_string(int64_t(st.st_size)), int64_t(st.st_ino)});
				else if ((st.st_mode & 0xF000) == 0xA000)
					fLinks.insert(int64_t(st.st_ino));
			}
			// The damaged volume may refuse this; what the test reads is the check that follows.
			ignore_status(sys_closedir(true, fd));
		}
		return errors;
	}

	// Mounts the image read-only (writable when a log must be replayed
	// first), walks it and compares the indices with the walk.  Answers a
	// description of what failed, empty when nothing did.
	std::string IndependentWalk()
	{
		status_t status = Mount(KEL_MOUNT_READ_ONLY);
		if (status == B_READ_ONLY_DEVICE)
			status = Mount();
		if (status != B_OK)
			return std::string("the mount failed: ") + status_text(status);
		std::string failed;
		fLinks.clear();
		volume_walk::walk_limits limits;
		limits.check = false;
		limits.queries = false;
		// A link whose target went is no damage of the volume.
		limits.followLinks = false;
		limits.entriesPerDirectory = 4 * kel_known::kDirEntries;
		volume_walk::walk_result walked = WalkMounted(limits);
		entry_set names;
		entry_set sizes;
		int errors = walked.errors + WalkNames(&names, &sizes);
		if (errors != 0)
			failed = std::to_string(errors) + " steps of the walk failed";
		for (const char* name : {"name", "size"}) {
			Index index(fVolume);
			BPlusTree* tree;
			if (index.SetTo(name) != B_OK || index.Node()->GetTree(&tree) != B_OK) {
				failed += std::string(failed.empty() ? "" : "; ") + "no \"" + name + "\" index";
				continue;
			}
			const bool numeric = strcmp(name, "size") == 0;
			entry_set indexed = TreeEntries(tree, numeric);
			// A link's size key is that of its stream, not of its text.
			for (auto entry = indexed.begin(); numeric && entry != indexed.end();) {
				if (fLinks.count(entry->second) != 0)
					entry = indexed.erase(entry);
				else
					entry++;
			}
			const entry_set& seen = numeric ? sizes : names;
			if (indexed != seen) {
				failed += std::string(failed.empty() ? "" : "; ") + "the \"" + name
					+ "\" index disagrees with the walk";
				for (const auto& entry : indexed) {
					if (getenv("KEL_DAMAGE_VERBOSE") == nullptr)
						break;
					if (seen.count(entry) == 0)
						printf("[ damage ] only in \"%s\": %s %lld\n", name, entry.first.c_str(),
							(long long)entry.second);
				}
				for (const auto& entry : seen) {
					if (getenv("KEL_DAMAGE_VERBOSE") == nullptr)
						break;
					if (indexed.count(entry) == 0)
						printf("[ damage ] not in \"%s\": %s %lld\n", name, entry.first.c_str(),
							(long long)entry.second);
				}
			}
		}
		EXPECT_STATUS(B_OK, Unmount());
		return failed;
	}

	void RunSeed(uint32_t seed)
	{
		Put(fKnown);
		const std::string kind = Damage(seed);
		SCOPED_TRACE("seed " + std::to_string(seed) + ": " + kind);
		const std::vector<uint8_t> damaged = Contents();
		const std::string& image = fImage.Path();

		kelfsck_run check = RunKelfsck("-n", image);
		ASSERT_NE(kTimedOut, check.status) << "the check did not end";
		EXPECT_TRUE(damaged == Contents()) << "the check wrote to the image";
		const std::string failed = IndependentWalk();
		Put(damaged);
		if (!failed.empty()) {
			EXPECT_NE(0, check.status) << failed << "\n" << check.report;
		}

		kelfsck_run repair = RunKelfsck("-y", image);
		ASSERT_NE(kTimedOut, repair.status) << "the repair did not end";
		kelfsck_run again = RunKelfsck("-n", image);
		ASSERT_NE(kTimedOut, again.status) << "the second check did not end";
		std::string after;
		if (getenv("KEL_DAMAGE_VERBOSE") != nullptr)
			printf("--- -n:\n%s--- -y:\n%s", check.report.c_str(), repair.report.c_str());
		if (repair.status == 1) {
			EXPECT_NE(0, check.status) << "the check called clean what the repair corrected:\n"
				<< repair.report;
		}
		if (repair.status == 0 || repair.status == 1) {
			EXPECT_EQ(0, again.status) << repair.report << "\n--- then:\n" << again.report;
			after = IndependentWalk();
			EXPECT_EQ("", after) << repair.report;
			if (!after.empty() && getenv("KEL_DAMAGE_KEEP") != nullptr) {
				std::vector<uint8_t> kept = Contents();
				FILE* out = fopen(getenv("KEL_DAMAGE_KEEP"), "wb");
				if (out != nullptr) {
					fwrite(kept.data(), 1, kept.size(), out);
					fclose(out);
				}
			}
		} else if (repair.status == 4) {
			EXPECT_NE(std::string::npos, repair.report.find("errors left")) << repair.report;
			if (getenv("KEL_DAMAGE_VERBOSE") != nullptr)
				printf("%s\n", repair.report.c_str());
		} else {
			EXPECT_EQ(8, repair.status) << repair.report;
			EXPECT_NE(0, check.status) << "a repair failed on a volume its check called clean";
		}
		printf("[ damage ] seed %3u %-20s walk: %-40s -n %d, -y %d, -n %d%s\n", seed,
			kind.c_str(), failed.empty() ? "ok" : failed.substr(0, 40).c_str(), check.status,
			repair.status, again.status, after.empty() ? "" : (" after: " + after).c_str());
	}

	std::vector<uint8_t> fKnown;
	std::set<int64_t> fLinks;
	off_t fNameIndex = -1;
};

TEST_F(CheckerDamageTest, EveryKindOfMetadataFromAFixedSeedList)
{
	uint32_t seeds = 2 * kKinds;
	if (const char* count = getenv("KEL_DAMAGE_SEEDS"))
		seeds = uint32_t(strtoul(count, nullptr, 10));
	uint32_t first = 1;
	if (const char* only = getenv("KEL_DAMAGE_SEED")) {
		first = uint32_t(strtoul(only, nullptr, 10));
		seeds = first;
	}
	for (uint32_t seed = first; seed <= seeds && !HasFatalFailure(); seed++)
		RunSeed(seed);
}

}  // namespace kel_test
