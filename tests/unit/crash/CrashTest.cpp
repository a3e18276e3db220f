// Crash images cut from the recorded writes of a short run of metadata
// changes made through the system calls on a fresh volume: files created and
// written, directories made and removed, renames within and across
// directories, growth and truncation, a symbolic link, an attribute, with
// syncs in between.  A FaultDevice records every write and flush of the run;
// the writes are counted at run time.
//
// For every cut point (after write k, for every k the run made) and for the
// writes a volatile cache may have lost since the last flush before it (none
// lost, all lost, and a seeded sample of subsets), the crash image is built
// and mounted, which replays the log.  Each must mount without the
// allocator's count correcting used_blocks, and its bitmap must count
// exactly used_blocks; every directory must be readable and every entry
// stat'able; the directory trees and the index trees must pass the tree
// checker, the name index must hold exactly the names of the volume and the
// size index the sizes of its files; what the volume shows must be the state
// after some prefix of the changes (each change wholly there or wholly
// absent), never less than what had been synced; data synced and not changed
// since must read back; and the unmount must leave the image clean.
//
// Images made of the same writes are mounted once.  KEL_CRASH_CUTS (a
// number) limits the cut points mounted to a seeded sample of that size, and
// KEL_CRASH_SUBSETS sets the random subsets tried at each cut (6 by default).
// Under the thread sanitizer the defaults are 100 cuts and 2 subsets.
#include "tests/unit/crash/CrashFixture.h"

#include "core/kel.h"
#include "kernel/fsproto.h"
#include "kernel/syscalls.h"
#include "tests/support/CrashScratch.h"
#include "tests/support/FaultDevice.h"
#include "tests/support/VolumeHarness.h"
#include "tests/support/status_assert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <ostream>
#include <set>

#include <fcntl.h>
#include <unistd.h>

namespace kel_test {
namespace {

constexpr uint32_t kBlockSize = 1024;
constexpr off_t kVolumeBlocks = 2048;

// The thread sanitizer makes every mount many times slower: its default is a
// sample of the cuts.
#if defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedForThreads = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kSanitizedForThreads = true;
#else
constexpr bool kSanitizedForThreads = false;
#endif
#else
constexpr bool kSanitizedForThreads = false;
#endif

std::string P(const std::string& path)
{
	return "/myfs/" + path;
}

std::vector<uint8_t> Pattern(size_t size, uint32_t seed)
{
	return pattern_bytes(size, seed, 1u);
}

status_t CreateFile(const std::string& path)
{
	int fd = sys_open(true, -1, P(path).c_str(), OPEN_CREATE | OPEN_TRUNCATE | OPEN_WRITE_ONLY,
		0644, false);
	if (fd < 0)
		return fd;
	return sys_close(true, fd);
}

status_t Append(const std::string& path, const std::vector<uint8_t>& data)
{
	return write_whole(path, data, OPEN_WRITE_ONLY | OPEN_APPEND, B_ERROR);
}

status_t Truncate(const std::string& path, off_t size)
{
	kernel::stat st{};
	st.st_size = size;
	return sys_wstat(true, -1, P(path).c_str(), &st, WSTAT_SIZE, false);
}

struct Step {
	const char* what;
	std::function<status_t()> run;  // null: a sys_sync
};

disk_super_block StoredSuperBlock(const std::string& path)
{
	disk_super_block superBlock{};
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd >= 0) {
		if (pread(fd, &superBlock, sizeof(superBlock), KEL_SUPER_BLOCK_OFFSET)
				!= ssize_t(sizeof(superBlock)))
			memset(&superBlock, 0, sizeof(superBlock));
		close(fd);
	}
	return superBlock;
}

// Syncs at a few points only: log entries of many changes.  Or a sync after
// every change: every change a log entry of its own, so that cuts fall
// between any two of them.
enum class Syncs { kAFew, kAfterEveryChange };

void PrintTo(Syncs syncs, std::ostream* os)
{
	*os << (syncs == Syncs::kAFew ? "AFew" : "AfterEveryChange");
}

class CrashTest : public ::testing::TestWithParam<Syncs> {
protected:
	VolumeHarness fHarness{"kel-crash"};
};

INSTANTIATE_TEST_SUITE_P(Syncs, CrashTest,
	::testing::Values(Syncs::kAFew, Syncs::kAfterEveryChange),
	[](const ::testing::TestParamInfo<Syncs>& info) {
		return info.param == Syncs::kAFew ? "AFew" : "AfterEveryChange";
	});

TEST_P(CrashTest, EveryCutMountsToASyncedPrefixOfTheChanges)
{
	const std::vector<uint8_t> stable = Pattern(3000, 1);
	const std::vector<Step> steps = {
		{"create f0", [] { return CreateFile("f0"); }},
		{"write f0", [&] { return Append("f0", stable); }},
		{"mkdir d1", [] { return sys_mkdir(true, -1, P("d1").c_str(), 0755); }},
		{"create d1/f1", [] { return CreateFile("d1/f1"); }},
		{"write d1/f1", [] { return Append("d1/f1", Pattern(300, 2)); }},
		{"create f2", [] { return CreateFile("f2"); }},
		{"write f2", [] { return Append("f2", Pattern(2000, 3)); }},
		{"mkdir d2", [] { return sys_mkdir(true, -1, P("d2").c_str(), 0755); }},
		{"sync", nullptr},
		{"rename d1/f1 d1/g1",
			[] { return sys_rename(true, -1, P("d1/f1").c_str(), -1, P("d1/g1").c_str()); }},
		{"rename f2 d2/f2",
			[] { return sys_rename(true, -1, P("f2").c_str(), -1, P("d2/f2").c_str()); }},
		{"grow d2/f2", [] { return Append("d2/f2", Pattern(14000, 4)); }},
		{"truncate d1/g1", [] { return Truncate("d1/g1", 100); }},
		{"symlink link1", [] { return sys_symlink(true, "d2/f2", -1, P("link1").c_str()); }},
		{"attribute d2/f2", [] { return write_note("d2/f2", "first note"); }},
		{"create d1/tmp", [] { return CreateFile("d1/tmp"); }},
		{"write d1/tmp", [] { return Append("d1/tmp", Pattern(50, 5)); }},
		{"unlink d1/tmp", [] { return sys_unlink(true, -1, P("d1/tmp").c_str()); }},
		{"sync", nullptr},
		{"mkdir d3", [] { return sys_mkdir(true, -1, P("d3").c_str(), 0700); }},
		{"rename d1 d2/d1",
			[] { return sys_rename(true, -1, P("d1").c_str(), -1, P("d2/d1").c_str()); }},
		{"rmdir d3", [] { return sys_rmdir(true, -1, P("d3").c_str()); }},
		{"unlink link1", [] { return sys_unlink(true, -1, P("link1").c_str()); }},
		{"attribute d2/d1/g1", [] { return write_note("d2/d1/g1", "second"); }},
		{"mkdir d4", [] { return sys_mkdir(true, -1, P("d4").c_str(), 0755); }},
		{"create d4/h", [] { return CreateFile("d4/h"); }},
		{"write d4/h", [] { return Append("d4/h", Pattern(5000, 6)); }},
		{"truncate d2/f2", [] { return Truncate("d2/f2", 0); }},
		{"sync", nullptr},
		{"rename d4/h d2/h",
			[] { return sys_rename(true, -1, P("d4/h").c_str(), -1, P("d2/h").c_str()); }},
		{"rmdir d4", [] { return sys_rmdir(true, -1, P("d4").c_str()); }},
		{"unlink d2/f2", [] { return sys_unlink(true, -1, P("d2/f2").c_str()); }},
	};

	ASSERT_STATUS(B_OK, fHarness.FormatAndMount(kBlockSize, kVolumeBlocks));
	Volume* volume = fHarness.GetVolume();
	volume->Allocator().WaitForCounting();

	FaultDevice device;
	ASSERT_STATUS(B_OK, device.Attach(volume->Device()));

	// The visible state after each prefix of the changes (0: none).
	std::string problem;
	std::vector<VisibleState> prefixes(1, read_visible_state(&problem));
	ASSERT_EQ("", problem);
	std::vector<std::string> names(1, "(nothing)");
	// The blocks in use after each prefix.
	std::vector<off_t> usedBlocks(1, volume->UsedBlocks());
	// (writes seen when a sync returned, changes it covered)
	std::vector<std::pair<size_t, size_t>> synced;
	for (const Step& step : steps) {
		SCOPED_TRACE(step.what);
		if (step.run == nullptr && GetParam() == Syncs::kAfterEveryChange)
			continue;
		if (step.run == nullptr) {
			ASSERT_STATUS(B_OK, sys_sync());
			ASSERT_FALSE(device.FlushPoints().empty());
			ASSERT_EQ(device.CountWrites(), device.FlushPoints().back())
				<< "a sync did not end with a flush";
			synced.emplace_back(device.CountWrites(), prefixes.size() - 1);
			continue;
		}
		ASSERT_STATUS(B_OK, step.run());
		prefixes.push_back(read_visible_state(&problem));
		ASSERT_EQ("", problem);
		ASSERT_NE(prefixes[prefixes.size() - 2], prefixes.back()) << "the change shows nothing";
		names.push_back(step.what);
		usedBlocks.push_back(volume->UsedBlocks());
		if (GetParam() == Syncs::kAfterEveryChange) {
			ASSERT_STATUS(B_OK, sys_sync());
			synced.emplace_back(device.CountWrites(), prefixes.size() - 1);
		}
	}
	ASSERT_EQ("", check_volume_trees(volume, prefixes.back()));
	ASSERT_STATUS(B_OK, volume->Sync());
	ASSERT_EQ(device.CountWrites(), device.FlushPoints().back());
	synced.emplace_back(device.CountWrites(), prefixes.size() - 1);
	EXPECT_FALSE(volume->IsReadOnly());
	device.Detach();
	ASSERT_STATUS(B_OK, fHarness.Unmount());

	const size_t totalWrites = device.CountWrites();
	ASSERT_GT(totalWrites, steps.size() / 2) << "the run wrote almost nothing";
	// The first sync after "write f0" has made these bytes durable; nothing
	// changes them afterwards.
	size_t stableSync = 0;
	for (const auto& sync : synced) {
		if (sync.second >= 2) {
			stableSync = sync.first;
			break;
		}
	}

	// Cut points: all of them, or a seeded sample (always with the last).
	std::vector<size_t> cuts;
	for (size_t cut = 0; cut <= totalWrites; cut++)
		cuts.push_back(cut);
	const size_t maxCuts = EnvironmentCount("KEL_CRASH_CUTS",
		kSanitizedForThreads ? std::min<size_t>(cuts.size(), 100) : cuts.size());
	std::mt19937 sampler(0x6b656c63);
	if (maxCuts < cuts.size()) {
		std::shuffle(cuts.begin(), cuts.end() - 1, sampler);
		cuts.erase(cuts.begin() + std::max<size_t>(maxCuts, 1) - 1, cuts.end() - 1);
		std::sort(cuts.begin(), cuts.end());
	}
	const size_t subsetsPerCut = EnvironmentCount("KEL_CRASH_SUBSETS", kSanitizedForThreads ? 2 : 6);

	ScratchFile crashImage("kel-crash");
	ASSERT_FALSE(crashImage.Path().empty());
	const std::string& crashPath = crashImage.Path();
	std::set<std::string> mounted;
	size_t images = 0;
	size_t replays = 0;
	std::vector<size_t> prefixesSeen(prefixes.size(), 0);
	for (size_t cut : cuts) {
		size_t mustHave = 0;
		for (const auto& sync : synced) {
			if (cut > sync.first || cut == totalWrites)
				mustHave = std::max(mustHave, sync.second);
		}
		std::vector<size_t> atRisk = device.WritesAtRisk(cut);
		std::vector<std::vector<size_t>> survivorSets = {{}, atRisk};
		for (size_t sample = 0; sample < subsetsPerCut && atRisk.size() > 1; sample++) {
			std::vector<size_t> survivors;
			for (size_t write : atRisk) {
				if (sampler() & 1)
					survivors.push_back(write);
			}
			survivorSets.push_back(survivors);
		}
		if (cut == totalWrites)
			survivorSets = {atRisk};  // the medium after the final flush

		for (const std::vector<size_t>& survivors : survivorSets) {
			std::string key = std::to_string(atRisk.empty() ? cut : atRisk.front()) + ":";
			for (size_t write : survivors)
				key += std::to_string(write) + ",";
			if (!mounted.insert(key).second)
				continue;
			SCOPED_TRACE(::testing::Message() << "cut after " << cut << " of " << totalWrites
				<< " writes, " << survivors.size() << " of " << atRisk.size()
				<< " unflushed writes kept");

			std::vector<uint8_t> image;
			ASSERT_STATUS(B_OK, device.CrashImageWithCache(cut, survivors, &image));
			ASSERT_STATUS(B_OK, FaultDevice::SaveImage(image, crashPath.c_str()));
			images++;

			fflush(stdout);
			::testing::internal::CaptureStdout();
			status_t status = fHarness.Mount(crashPath);
			if (status == B_OK)
				fHarness.GetVolume()->Allocator().WaitForCounting();
			fflush(stdout);
			std::string output = ::testing::internal::GetCapturedStdout();
			ASSERT_STATUS(B_OK, status) << output;
			if (output.find("Replay log") != std::string::npos)
				replays++;
			Volume* crashed = fHarness.GetVolume();
			EXPECT_STATUS(B_OK, crashed->Allocator().CountStatus());
			EXPECT_EQ(std::string::npos, output.find("used blocks"))
				<< "the count at the mount corrected used_blocks:\n" << output;
			EXPECT_EQ(VolumeHarness::CountBitmap(crashPath), crashed->UsedBlocks())
				<< "the bitmap differs from used_blocks";

			problem.clear();
			VisibleState state = read_visible_state(&problem);
			EXPECT_EQ("", problem);
			EXPECT_EQ("", check_volume_trees(crashed, state)) << describe_state(state);

			// A state seen after several prefixes counts as the latest of them
			// whose blocks in use are those of the volume: a change whose
			// entries are absent but whose blocks stay allocated is torn too.
			size_t prefix = prefixes.size();
			bool sameState = false;
			for (size_t i = prefixes.size(); i-- > 0 && prefix == prefixes.size();) {
				if (prefixes[i] != state)
					continue;
				sameState = true;
				if (usedBlocks[i] == crashed->UsedBlocks())
					prefix = i;
			}
			EXPECT_TRUE(sameState)
				<< "the volume shows no prefix of the changes:\n" << describe_state(state);
			EXPECT_TRUE(!sameState || prefix < prefixes.size())
				<< "the volume shows a prefix of the changes, but with "
				<< crashed->UsedBlocks() << " blocks in use:\n" << describe_state(state);
			if (prefix < prefixes.size()) {
				prefixesSeen[prefix]++;
				EXPECT_GE(prefix, mustHave) << "synced changes are missing: the volume shows "
					<< "the state after \"" << names[prefix] << "\", the sync covered \""
					<< names[mustHave] << "\"";
			}
			if (cut > stableSync) {
				bool ok = false;
				EXPECT_TRUE(read_file("f0", &ok) == stable && ok)
					<< "synced data that nothing changed since reads back differently";
			}
			EXPECT_FALSE(crashed->IsReadOnly());

			ASSERT_STATUS(B_OK, fHarness.Unmount());
			disk_super_block stored = StoredSuperBlock(crashPath);
			EXPECT_EQ(SUPER_BLOCK_CLEAN, stored.flags) << "the unmount left the volume dirty";
			EXPECT_EQ(stored.log_start, stored.log_end);
			EXPECT_EQ(VolumeHarness::CountBitmap(crashPath), stored.used_blocks)
				<< "the unmount left a bitmap that differs from used_blocks";
			if (HasFatalFailure())
				return;
		}
	}
	size_t distinct = 0;
	for (size_t seen : prefixesSeen)
		distinct += seen > 0 ? 1 : 0;
	RecordProperty("writes", int(totalWrites));
	RecordProperty("images", int(images));
	printf("[  figures ] %zu changes, %zu writes, %zu flushes; %zu cuts, %zu crash images "
		"mounted (%zu replayed a log), %zu distinct prefixes seen\n", prefixes.size() - 1,
		totalWrites, device.CountFlushes(), cuts.size(), images, replays, distinct);
	EXPECT_GT(replays, 0u) << "no crash image had a log to replay";
	// Every synced state must have shown up at some cut (when every cut was
	// mounted).
	std::set<size_t> syncedStates;
	for (const auto& sync : synced)
		syncedStates.insert(sync.second);
	if (cuts.size() == totalWrites + 1) {
		EXPECT_GE(distinct, syncedStates.size());
	}
}

}  // namespace
}  // namespace kel_test
