// The block cache on a scratch image: write-back timing, holding, LRU
// eviction, read-ahead, the write-back callback, device removal, I/O errors
// and argument checks.
#include "tests/unit/cache/CacheFixture.h"

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace cache_test;
using kel_cache_internal::bc;
using kel_cache_internal::cache_cur_blocks;

namespace {

class CacheTest : public CacheFixture {};

class SmallCacheTest : public CacheFixture {
protected:
	int MaxBlocks() const override { return 64; }
};

// #pragma mark - write-back timing

struct FlushCase {
	const char* name;
	std::function<status_t(int fd, off_t block)> flush;
};

const FlushCase kFlushCases[] = {
	{"flush_device", [](int fd, off_t) { return flush_device(fd, 0); }},
	{"flush_blocks", [](int fd, off_t b) { return flush_blocks(fd, b, 1); }},
	{"force_cache_flush", [](int fd, off_t) { return force_cache_flush(fd, 0); }},
	{"remove_with_writes", [](int fd, off_t) { return remove_cached_device_blocks(fd, 1); }},
	{"shutdown", [](int, off_t) { return shutdown_block_cache(); }},
};

TEST_F(CacheTest, DirtyDataReachesTheFileOnFlushAndNotBefore)
{
	for (const FlushCase& flushCase : kFlushCases) {
		SCOPED_TRACE(flushCase.name);
		TearDown();
		SetUp();
		ASSERT_STATUS(B_OK, WriteCached(5, 1));
		EXPECT_EQ(1, CachedVersion(5));
		EXPECT_EQ(0, FileVersion(5));
		EXPECT_EQ(0, fIo.writes);

		EXPECT_STATUS(B_OK, flushCase.flush(fFd, 5));
		EXPECT_EQ(1, FileVersion(5));
		EXPECT_EQ(1, fIo.writes);
	}
}

TEST_F(CacheTest, FlushDeviceWritesManyDirtyBlocksInSortedVectoredRuns)
{
	// 200 dirty blocks, written in a scattered order, in three ranges.
	for (off_t b = 199; b >= 0; b--)
		ASSERT_STATUS(B_OK, WriteCached(b < 100 ? b : b + 300, 7));
	ASSERT_STATUS(B_OK, flush_device(fFd, 0));
	for (off_t b = 0; b < 200; b++)
		EXPECT_EQ(7, FileVersion(b < 100 ? b : b + 300)) << b;

	// Batches of 64 entries, each consecutive run in one write.
	EXPECT_LE(fIo.writes, 6);
	std::lock_guard<std::mutex> holder(fIo.recordLock);
	for (const IoCounter::WriteRecord& write : fIo.record)
		EXPECT_LE(write.length, static_cast<size_t>(64 * fBsize));
}

// The blocks on the pending list, in its order; fails when an entry with
// something to write is missing from it or one without is on it.
std::vector<off_t> PendingBlocks()
{
	std::vector<off_t> blocks;
	std::set<const kel_cache_internal::cache_ent*> pending;
	for (auto* ce = bc.pending.lru; ce != nullptr; ce = ce->pending_next) {
		EXPECT_TRUE(ce->pending);
		EXPECT_TRUE((ce->flags & kel_cache_internal::ENT_DIRTY) != 0 || ce->clone != nullptr)
			<< "block " << ce->block_num;
		blocks.push_back(ce->block_num);
		pending.insert(ce);
	}
	for (auto* list : {&bc.normal, &bc.locked}) {
		for (auto* ce = list->lru; ce != nullptr; ce = ce->next) {
			bool hasWrite = (ce->flags & kel_cache_internal::ENT_DIRTY) != 0 || ce->clone != nullptr;
			EXPECT_EQ(hasWrite, pending.count(ce) == 1) << "block " << ce->block_num;
		}
	}
	return blocks;
}

std::vector<off_t> Range(off_t first, off_t end)
{
	std::vector<off_t> blocks;
	for (off_t b = first; b < end; b++)
		blocks.push_back(b);
	return blocks;
}

TEST_F(CacheTest, ForceFlushWritesTheBlocksDirtyLongestFirst)
{
	// Many clean blocks, then 100 dirty ones; the first ten used again since.
	std::vector<uint8_t> buffer(50 * fBsize);
	for (off_t b = 1000; b < 1150; b += 50)
		ASSERT_STATUS(B_OK, cached_read(fFd, b, buffer.data(), 50, fBsize));
	for (off_t b = 0; b < 100; b++)
		ASSERT_STATUS(B_OK, WriteCached(b, 1));
	for (off_t b = 0; b < 10; b++)
		ASSERT_EQ(1, CachedVersion(b));
	ASSERT_STATUS(B_OK, WriteCached(5, 2));  // dirty again: keeps its place
	EXPECT_EQ(Range(0, 100), PendingBlocks());

	fIo.Reset();
	ASSERT_STATUS(B_OK, force_cache_flush(fFd, 0));
	for (off_t b = 0; b < 100; b++)
		EXPECT_EQ(b == 5 ? 2 : b < 64 ? 1 : 0, FileVersion(b)) << b;
	EXPECT_EQ(1, fIo.writes);  // one sorted run
	EXPECT_EQ(Range(64, 100), PendingBlocks());

	ASSERT_STATUS(B_OK, WriteCached(3, 3));  // written, then dirty again: now the newest
	ASSERT_STATUS(B_OK, force_cache_flush(fFd, 0));
	EXPECT_EQ(1, FileVersion(99));
	EXPECT_EQ(3, FileVersion(3));
	EXPECT_TRUE(PendingBlocks().empty());
}

TEST_F(CacheTest, RemoveWithoutWritesDropsDirtyBlocksAndForgetsTheDevice)
{
	ASSERT_STATUS(B_OK, WriteCached(9, 3));
	ASSERT_STATUS(B_OK, remove_cached_device_blocks(fFd, 0));
	EXPECT_EQ(0, FileVersion(9));
	EXPECT_EQ(0, fIo.writes);
	EXPECT_EQ(0, cache_cur_blocks());

	char buffer[1024];
	EXPECT_STATUS(B_BAD_VALUE, cached_read(fFd, 9, buffer, 1, fBsize));
	ASSERT_EQ(0, init_cache_for_device(fFd, DeviceBlocks()));
	EXPECT_EQ(0, CachedVersion(9));
}

TEST_F(CacheTest, MarkBlocksDirtyWritesInPlaceChanges)
{
	void* data = get_block(fFd, 12, fBsize);
	ASSERT_NE(nullptr, data);
	FillBlock(data, fBsize, 12, 4);
	ASSERT_STATUS(B_OK, mark_blocks_dirty(fFd, 12, 1));
	ASSERT_STATUS(B_OK, release_block(fFd, 12));
	ASSERT_STATUS(B_OK, flush_device(fFd, 0));
	EXPECT_EQ(4, FileVersion(12));

	// Block 1500 was never cached: its neighbours before it are still marked.
	EXPECT_STATUS(B_ENTRY_NOT_FOUND, mark_blocks_dirty(fFd, 1500, 1));
}

// #pragma mark - holding and eviction

TEST_F(SmallCacheTest, HeldBlockIsNeverEvicted)
{
	void* first = get_block(fFd, 0, fBsize);
	ASSERT_NE(nullptr, first);
	ASSERT_EQ(first, get_block(fFd, 0, fBsize));  // the same buffer, a second lock
	FillBlock(first, fBsize, 0, 9);  // changed in place, not marked dirty

	auto churn = [this]() {
		for (off_t b = 100; b < 1000; b++)
			ASSERT_EQ(0, CachedVersion(b)) << b;
	};
	churn();
	ASSERT_STATUS(B_OK, release_block(fFd, 0));
	churn();  // still held once
	EXPECT_EQ(9, CachedVersion(0));
	EXPECT_LE(cache_cur_blocks(), 64);

	ASSERT_STATUS(B_OK, release_block(fFd, 0));
	churn();  // now evictable: the clean block is dropped, the file read again
	EXPECT_EQ(0, CachedVersion(0));
}

TEST_F(SmallCacheTest, MoreHeldBlocksThanTheLimitAreServedAndTheCacheSettlesBack)
{
	// A host may hold more blocks than the cache keeps (one per open node):
	// the misses past the limit are served, not refused or stalled.
	constexpr off_t kHeld = 100;
	for (off_t b = 0; b < kHeld; b++)
		WriteFile(b, 7);
	for (off_t b = 0; b < kHeld; b++) {
		void* block = get_block(fFd, b, fBsize);
		ASSERT_NE(nullptr, block) << b;
		EXPECT_EQ(7, VersionOf(static_cast<const uint8_t*>(block), fBsize, b)) << b;
	}
	EXPECT_EQ(kHeld, cache_cur_blocks());
	for (off_t b = 0; b < kHeld; b++)
		ASSERT_STATUS(B_OK, release_block(fFd, b));

	// Released, they are recycled again: the cache grows no further.
	std::vector<uint8_t> buffer(32 * fBsize);
	for (off_t b = 200; b < 600; b += 32)
		ASSERT_STATUS(B_OK, cached_read(fFd, b, buffer.data(), 32, fBsize));
	EXPECT_EQ(kHeld, cache_cur_blocks());
}

TEST_F(SmallCacheTest, EvictionTakesTheLeastRecentlyUsedBlocksAndKeepsTheLimit)
{
	// Two reads of 32 blocks of 1 KiB fill the cache exactly.
	std::vector<uint8_t> buffer(32 * fBsize);
	ASSERT_STATUS(B_OK, cached_read(fFd, 0, buffer.data(), 32, fBsize));
	ASSERT_STATUS(B_OK, cached_read(fFd, 32, buffer.data(), 32, fBsize));
	EXPECT_EQ(64, cache_cur_blocks());
	ASSERT_EQ(0, CachedVersion(0));  // now the most recently used

	for (off_t b : {0, 1, 32, 40})
		WriteFile(b, 5);  // changed underneath the cache
	// 32 blocks needed: 1..32 go.
	ASSERT_STATUS(B_OK, cached_read(fFd, 100, buffer.data(), 32, fBsize));
	EXPECT_EQ(64, cache_cur_blocks());

	EXPECT_EQ(0, CachedVersion(0));   // spared: recently used
	EXPECT_EQ(0, CachedVersion(40));  // spared: not among the oldest
	EXPECT_EQ(5, CachedVersion(1));   // evicted, read again
	EXPECT_EQ(5, CachedVersion(32));
	EXPECT_LE(cache_cur_blocks(), 64);
}

TEST_F(SmallCacheTest, EvictedDirtyBlocksAreWrittenFirst)
{
	for (off_t b = 0; b < 64; b++)
		ASSERT_STATUS(B_OK, WriteCached(b, 2));
	EXPECT_EQ(0, fIo.writes);
	for (off_t b = 500; b < 564; b++)
		ASSERT_EQ(0, CachedVersion(b));
	for (off_t b = 0; b < 64; b++)
		EXPECT_EQ(2, FileVersion(b)) << b;
	EXPECT_LE(fIo.writes, 2);  // the dirty victims go out in batches
}

// #pragma mark - read-ahead

struct ReadAheadCase {
	int bsize;
	off_t block;          // the block missed
	off_t cachedBefore;   // a block cached first (-1 for none)
	int expectedBlocks;   // blocks the miss reads
};

class ReadAheadTest : public CacheFixture, public ::testing::WithParamInterface<ReadAheadCase> {
protected:
	int BlockSize() const override { return GetParam().bsize; }
	off_t DeviceBlocks() const override { return 2 * 1024 * 1024 / GetParam().bsize; }
};

TEST_P(ReadAheadTest, MissAfterAnEarlierReadReadsTheFollowingBlocksInOneRead)
{
	const ReadAheadCase& c = GetParam();
	if (c.cachedBefore >= 0) {
		// A plain write: cached without reading anything.
		ASSERT_STATUS(B_OK, WriteCached(c.cachedBefore, 0));
	}
	// The block before, read first: the miss continues that read.
	fIo.Reset();
	ASSERT_EQ(0, CachedVersion(c.block - 1));
	EXPECT_EQ(fBsize, fIo.readBytes) << "a first miss reads only its block";
	fIo.Reset();
	void* data = get_block(fFd, c.block, fBsize);
	ASSERT_NE(nullptr, data);
	EXPECT_EQ(0, VersionOf(data, fBsize, c.block));
	ASSERT_STATUS(B_OK, release_block(fFd, c.block));
	EXPECT_EQ(1, fIo.reads);
	EXPECT_EQ(static_cast<int64_t>(c.expectedBlocks) * fBsize, fIo.readBytes);

	// The blocks read ahead are hits: changes underneath are not seen.
	off_t last = c.block + c.expectedBlocks - 1;
	WriteFile(last, 8);
	EXPECT_EQ(0, CachedVersion(last));
	EXPECT_EQ(1, fIo.reads);
	if (last + 1 < DeviceBlocks() && last + 1 != c.cachedBefore) {
		WriteFile(last + 1, 8);
		EXPECT_EQ(8, CachedVersion(last + 1));
	}
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, ReadAheadTest,
	::testing::Values(ReadAheadCase{1024, 10, -1, 32}, ReadAheadCase{512, 10, -1, 64},
		ReadAheadCase{4096, 10, -1, 8}, ReadAheadCase{16384, 10, -1, 2},
		ReadAheadCase{1024, 10, 15, 5},                         // stops at a cached block
		ReadAheadCase{1024, 2 * 1024 - 3, -1, 3}));             // stops at the device end

// Misses and the blocks they read: scattered misses read only themselves, a
// miss within one read-ahead window (32 blocks of 1 KiB) after where a recent
// miss ended reads ahead, also for readers that take turns.
struct MissPatternCase {
	const char* name;
	std::vector<std::pair<off_t, int>> misses;  // block, blocks expected read
};

TEST_F(CacheTest, ReadAheadOnlyWhereAMissContinuesAnEarlierRead)
{
	const MissPatternCase cases[] = {
		{"scattered", {{10, 1}, {500, 1}, {80, 1}, {1200, 1}, {700, 1}}},
		{"sequential", {{100, 1}, {101, 32}, {133, 32}, {165, 32}}},
		{"gap within the window", {{100, 1}, {131, 32}}},
		{"gap past the window", {{100, 1}, {133, 1}}},
		{"backwards", {{300, 1}, {299, 1}, {298, 1}}},
		{"two readers taking turns", {{100, 1}, {1000, 1}, {101, 32}, {1001, 32}, {133, 32},
			{1033, 32}}},
		{"nine readers: the oldest is forgotten", {{100, 1}, {200, 1}, {300, 1}, {400, 1},
			{500, 1}, {600, 1}, {700, 1}, {800, 1}, {900, 1}, {101, 1}, {901, 32}}},
		{"a reader that keeps going outlives scattered misses", {{100, 1}, {101, 32}, {300, 1},
			{400, 1}, {500, 1}, {600, 1}, {700, 1}, {800, 1}, {900, 1}, {133, 32}, {1100, 1},
			{1200, 1}, {1300, 1}, {165, 32}}},
	};
	for (const MissPatternCase& c : cases) {
		SCOPED_TRACE(c.name);
		TearDown();
		SetUp();
		for (const auto& miss : c.misses) {
			SCOPED_TRACE(miss.first);
			fIo.Reset();
			ASSERT_EQ(0, CachedVersion(miss.first));
			EXPECT_EQ(1, fIo.reads);
			EXPECT_EQ(static_cast<int64_t>(miss.second) * fBsize, fIo.readBytes);
		}
	}
}

TEST_F(CacheTest, ScatteredMultiBlockReadsReadOnlyWhatWasAsked)
{
	std::vector<uint8_t> buffer(4 * fBsize);
	for (off_t b : {40, 900, 300}) {
		SCOPED_TRACE(b);
		fIo.Reset();
		ASSERT_STATUS(B_OK, cached_read(fFd, b, buffer.data(), 4, fBsize));
		EXPECT_EQ(4 * fBsize, fIo.readBytes);
		EXPECT_EQ(0, VersionOf(buffer.data() + 3 * fBsize, fBsize, b + 3));
	}
	// Removing the device forgets where its reads ended.
	ASSERT_STATUS(B_OK, remove_cached_device_blocks(fFd, 0));
	ASSERT_EQ(0, init_cache_for_device(fFd, DeviceBlocks()));
	fIo.Reset();
	ASSERT_EQ(0, CachedVersion(304));
	EXPECT_EQ(fBsize, fIo.readBytes);
}

TEST_F(CacheTest, CachedReadWithoutReadAheadOnWrites)
{
	// Writes never read; a multi-block read of missing blocks is one read.
	ASSERT_STATUS(B_OK, WriteCached(300, 1));
	EXPECT_EQ(0, fIo.reads);
	std::vector<uint8_t> buffer(40 * fBsize);
	ASSERT_STATUS(B_OK, cached_read(fFd, 400, buffer.data(), 40, fBsize));
	EXPECT_EQ(1, fIo.reads);
	for (int i = 0; i < 40; i++)
		EXPECT_EQ(0, VersionOf(buffer.data() + i * fBsize, fBsize, 400 + i));
}

// #pragma mark - the write-back callback

struct CallbackLog {
	struct Call {
		off_t bnum;
		size_t count;
		void* arg;
		int64_t fileVersion;  // what the file held for the block at the call
		bool cacheLockFree;
	};
	CacheFixture* fixture = nullptr;
	int fd = -1;
	int bsize = 0;
	bool reenter = false;
	std::vector<Call> calls;
	std::vector<status_t> reentryResults;

	std::set<off_t> Blocks() const
	{
		std::set<off_t> blocks;
		for (const Call& call : calls)
			blocks.insert(call.bnum);
		return blocks;
	}
};

int64_t ReadFileVersion(int fd, int bsize, off_t b)
{
	std::vector<uint8_t> block(bsize);
	if (pread(fd, block.data(), bsize, b * bsize) != bsize)
		return -2;
	return VersionOf(block.data(), bsize, b);
}

void RecordCallback(off_t bnum, size_t count, void* arg)
{
	CallbackLog* log = static_cast<CallbackLog*>(arg);
	// Single-threaded tests: a free benaphore has its count at 1.
	bool lockFree = bc.lock.c == 1;
	log->calls.push_back({bnum, count, arg, ReadFileVersion(log->fd, log->bsize, bnum), lockFree});
	if (log->reenter && lockFree) {
		std::vector<uint8_t> block(log->bsize);
		log->reentryResults.push_back(cached_read(log->fd, bnum, block.data(), 1, log->bsize));
		log->reentryResults.push_back(flush_device(log->fd, 0));
	}
}

class CallbackTest : public CacheFixture {
protected:
	int MaxBlocks() const override { return 64; }

	void SetUp() override
	{
		CacheFixture::SetUp();
		fLog = CallbackLog();
		fLog.fd = fFd;
		fLog.bsize = fBsize;
	}

	// Hands the blocks to the cache as a journal does: dirty and locked, then
	// snapshotted with the callback.
	void HandOver(std::vector<off_t> blocks, uint32_t version, CallbackLog* log)
	{
		for (off_t b : blocks)
			ASSERT_STATUS(B_OK, WriteCachedLocked(b, version));
		ASSERT_STATUS(B_OK,
			set_blocks_info(fFd, blocks.data(), static_cast<int>(blocks.size()), RecordCallback, log));
	}

public:
	void ExpectOneCallEach(const CallbackLog& log, std::set<off_t> blocks, int64_t version)
	{
		EXPECT_EQ(blocks.size(), log.calls.size());
		EXPECT_EQ(blocks, log.Blocks());
		for (const CallbackLog::Call& call : log.calls) {
			EXPECT_EQ(1u, call.count);
			EXPECT_EQ(&log, call.arg);
			EXPECT_EQ(version, call.fileVersion) << "block " << call.bnum << " not home yet";
			EXPECT_TRUE(call.cacheLockFree);
		}
		for (status_t status : log.reentryResults)
			EXPECT_STATUS(B_OK, status);
	}

	CallbackLog fLog;
};

struct TriggerCase {
	const char* name;
	std::function<status_t(CallbackTest* test)> trigger;
};

TEST_F(CallbackTest, CalledOncePerBlockAfterTheSnapshotReachedTheDevice)
{
	const TriggerCase triggers[] = {
		{"flush_device", [](CallbackTest* t) { return flush_device(t->fFd, 0); }},
		{"flush_blocks", [](CallbackTest* t) { return flush_blocks(t->fFd, 0, 20); }},
		{"force_cache_flush log blocks", [](CallbackTest* t) { return force_cache_flush(t->fFd, 1); }},
		{"remove with writes", [](CallbackTest* t) { return remove_cached_device_blocks(t->fFd, 1); }},
		{"eviction", [](CallbackTest* t) {
			 for (off_t b = 500; b < 700; b++) {
				 if (t->CachedVersion(b) != 0)
					 return B_ERROR;
			 }
			 return B_OK;
		 }},
		{"large write elsewhere in range", [](CallbackTest* t) {
			 std::vector<uint8_t> data(64 * t->fBsize);
			 for (int i = 0; i < 64; i++)
				 FillBlock(data.data() + i * t->fBsize, t->fBsize, 100 + i, 0);
			 // Does not cover the handed blocks: must call nothing.
			 status_t status = cached_write(t->fFd, 100, data.data(), 64, t->fBsize);
			 if (status != B_OK || !t->fLog.calls.empty())
				 return B_ERROR;
			 return flush_device(t->fFd, 0);
		 }},
		{"shutdown", [](CallbackTest*) { return shutdown_block_cache(); }},
	};
	for (const TriggerCase& trigger : triggers) {
		for (bool reenter : {false, true}) {
			SCOPED_TRACE(std::string(trigger.name) + (reenter ? ", callback re-enters" : ""));
			TearDown();
			SetUp();
			fLog.reenter = reenter;
			HandOver({3, 4, 5, 9}, 1, &fLog);
			EXPECT_TRUE(fLog.calls.empty());
			EXPECT_EQ(0, FileVersion(3));

			EXPECT_STATUS(B_OK, trigger.trigger(this));
			ExpectOneCallEach(fLog, {3, 4, 5, 9}, 1);
			if (std::string(trigger.name) != "shutdown"
				&& std::string(trigger.name) != "remove with writes") {
				EXPECT_STATUS(B_OK, flush_device(fFd, 0));
				EXPECT_EQ(4u, fLog.calls.size()) << "called twice";
				EXPECT_TRUE(PendingBlocks().empty());
			}
		}
	}
}

TEST_F(CallbackTest, SnapshotIsWrittenNotTheLaterData)
{
	// The journal keeps a second lock: the live data must stay in memory.
	ASSERT_NE(nullptr, get_block(fFd, 7, fBsize));
	HandOver({7}, 1, &fLog);
	ASSERT_STATUS(B_OK, cached_write(fFd, 7, Block(fBsize, 7, 2).data(), 1, fBsize));

	ASSERT_STATUS(B_OK, flush_device(fFd, 0));
	EXPECT_EQ(1, FileVersion(7));
	ExpectOneCallEach(fLog, {7}, 1);
	EXPECT_EQ(2, CachedVersion(7));

	// Released, the newer data goes out on the next flush.
	ASSERT_STATUS(B_OK, release_block(fFd, 7));
	ASSERT_STATUS(B_OK, flush_device(fFd, 0));
	EXPECT_EQ(2, FileVersion(7));
	EXPECT_EQ(1u, fLog.calls.size());
}

TEST_F(CallbackTest, SnapshotThenDirtyDataGoOutInThatOrder)
{
	HandOver({7}, 1, &fLog);
	ASSERT_STATUS(B_OK, WriteCached(7, 2));  // unheld, dirty again
	fIo.Reset();
	ASSERT_STATUS(B_OK, flush_device(fFd, 0));
	EXPECT_EQ(2, fIo.writes);  // snapshot, then data
	EXPECT_EQ(2, FileVersion(7));
	// The call comes once the batch is done; by then the data followed.
	ExpectOneCallEach(fLog, {7}, 2);
}

TEST_F(CallbackTest, HandingOverAgainWritesTheOlderSnapshotFirst)
{
	CallbackLog older = fLog;
	HandOver({7, 8}, 1, &older);
	HandOver({7}, 2, &fLog);
	ExpectOneCallEach(older, {7}, 1);
	EXPECT_TRUE(fLog.calls.empty());

	ASSERT_STATUS(B_OK, flush_device(fFd, 0));
	ExpectOneCallEach(fLog, {7}, 2);
	EXPECT_EQ(2u, older.calls.size());
	EXPECT_EQ(2, FileVersion(7));
	EXPECT_EQ(1, FileVersion(8));
}

TEST_F(CallbackTest, LargeWriteOverASnapshotWritesTheSnapshotFirst)
{
	HandOver({5}, 1, &fLog);
	std::vector<uint8_t> data(64 * fBsize);
	for (int i = 0; i < 64; i++)
		FillBlock(data.data() + i * fBsize, fBsize, i, 3);
	fIo.Reset();
	ASSERT_STATUS(B_OK, cached_write(fFd, 0, data.data(), 64, fBsize));
	ExpectOneCallEach(fLog, {5}, 1);  // home before the large write
	EXPECT_EQ(3, FileVersion(5));
	EXPECT_EQ(3, CachedVersion(5));
	std::lock_guard<std::mutex> holder(fIo.recordLock);
	ASSERT_GE(fIo.record.size(), 2u);
	EXPECT_EQ(5 * fBsize, fIo.record[0].pos);
}

TEST_F(CallbackTest, ForceFlushForLogBlocksSkipsOrdinaryDirtyBlocks)
{
	ASSERT_STATUS(B_OK, WriteCached(2, 1));  // ordinary dirty block
	HandOver({4}, 1, &fLog);                 // unheld, waiting for its write
	ASSERT_NE(nullptr, get_block(fFd, 6, fBsize));
	HandOver({6}, 1, &fLog);                 // still held, with a snapshot

	ASSERT_STATUS(B_OK, force_cache_flush(fFd, 1));
	EXPECT_EQ(0, FileVersion(2));
	ExpectOneCallEach(fLog, {4, 6}, 1);
	EXPECT_EQ(std::vector<off_t>{2}, PendingBlocks());

	ASSERT_STATUS(B_OK, force_cache_flush(fFd, 0));
	EXPECT_EQ(1, FileVersion(2));
	ASSERT_STATUS(B_OK, release_block(fFd, 6));
}

// #pragma mark - I/O errors

TEST_F(CallbackTest, FailedWriteKeepsTheBlockDirtyAndDoesNotCallBack)
{
	const TriggerCase triggers[] = {
		{"flush_device", [](CallbackTest* t) { return flush_device(t->fFd, 0); }},
		{"flush_blocks", [](CallbackTest* t) { return flush_blocks(t->fFd, 0, 20); }},
		{"force_cache_flush", [](CallbackTest* t) { return force_cache_flush(t->fFd, 0); }},
		{"remove with writes", [](CallbackTest* t) { return remove_cached_device_blocks(t->fFd, 1); }},
		{"shutdown", [](CallbackTest*) { return shutdown_block_cache(); }},
	};
	for (const TriggerCase& trigger : triggers) {
		SCOPED_TRACE(trigger.name);
		TearDown();
		SetUp();
		HandOver({3, 4}, 1, &fLog);
		ASSERT_STATUS(B_OK, WriteCached(10, 1));

		fIo.failWrites = true;
		EXPECT_NE(B_OK, trigger.trigger(this));
		EXPECT_TRUE(fLog.calls.empty());
		EXPECT_EQ(0, FileVersion(3));
		EXPECT_EQ(1, CachedVersion(10));  // still cached: the cache stayed up

		fIo.failWrites = false;
		EXPECT_STATUS(B_OK, trigger.trigger(this));
		ExpectOneCallEach(fLog, {3, 4}, 1);
		EXPECT_EQ(1, FileVersion(10));
	}
}

TEST_F(SmallCacheTest, FailedWriteBackOfVictimsKeepsThem)
{
	for (off_t b = 0; b < 64; b++)
		ASSERT_STATUS(B_OK, WriteCached(b, 6));
	fIo.failWrites = true;
	char buffer[1024];
	EXPECT_NE(B_OK, cached_read(fFd, 500, buffer, 1, fBsize));
	EXPECT_LE(cache_cur_blocks(), 64);
	for (off_t b = 0; b < 64; b++)
		EXPECT_EQ(0, FileVersion(b));

	fIo.failWrites = false;
	ASSERT_STATUS(B_OK, flush_device(fFd, 0));
	for (off_t b = 0; b < 64; b++)
		EXPECT_EQ(6, FileVersion(b)) << b;
	EXPECT_EQ(0, CachedVersion(500));
}

TEST_F(CacheTest, FailedReadIsReportedAndCachesNothing)
{
	fIo.failReads = true;
	EXPECT_EQ(nullptr, get_block(fFd, 20, fBsize));
	std::vector<uint8_t> buffer(64 * fBsize);
	EXPECT_NE(B_OK, cached_read(fFd, 20, buffer.data(), 1, fBsize));
	EXPECT_NE(B_OK, cached_read(fFd, 20, buffer.data(), 64, fBsize));  // bypassing
	EXPECT_EQ(0, cache_cur_blocks());

	fIo.failReads = false;
	WriteFile(20, 4);
	EXPECT_EQ(4, CachedVersion(20));
}

TEST_F(CacheTest, FailedLargeWriteLeavesTheCachedCopiesDirty)
{
	ASSERT_EQ(0, CachedVersion(2));  // cached, clean
	std::vector<uint8_t> data(64 * fBsize);
	for (int i = 0; i < 64; i++)
		FillBlock(data.data() + i * fBsize, fBsize, i, 5);
	fIo.failWrites = true;
	EXPECT_NE(B_OK, cached_write(fFd, 0, data.data(), 64, fBsize));
	EXPECT_EQ(5, CachedVersion(2));

	fIo.failWrites = false;
	ASSERT_STATUS(B_OK, flush_device(fFd, 0));
	EXPECT_EQ(5, FileVersion(2));
}

// #pragma mark - large transfers

TEST_F(CacheTest, LargeTransfersBypassTheCacheButSeeAndUpdateCachedCopies)
{
	ASSERT_STATUS(B_OK, WriteCached(2, 1));  // newer than the disk
	std::vector<uint8_t> data(64 * fBsize);
	fIo.Reset();
	ASSERT_STATUS(B_OK, cached_read(fFd, 0, data.data(), 64, fBsize));
	EXPECT_EQ(1, VersionOf(data.data() + 2 * fBsize, fBsize, 2));
	EXPECT_EQ(0, VersionOf(data.data() + 3 * fBsize, fBsize, 3));
	EXPECT_EQ(1, fIo.reads);
	EXPECT_EQ(1, cache_cur_blocks());  // nothing new cached

	for (int i = 0; i < 64; i++)
		FillBlock(data.data() + i * fBsize, fBsize, i, 4);
	ASSERT_STATUS(B_OK, cached_write(fFd, 0, data.data(), 64, fBsize));
	EXPECT_EQ(4, FileVersion(63));
	EXPECT_EQ(4, CachedVersion(2));
}

// #pragma mark - holding across removal and shutdown

TEST_F(CacheTest, HeldBlocksRefuseRemovalAndShutdown)
{
	void* data = get_block(fFd, 30, fBsize);
	ASSERT_NE(nullptr, data);
	ASSERT_STATUS(B_OK, WriteCached(31, 2));

	EXPECT_STATUS(B_BUSY, remove_cached_device_blocks(fFd, 1));
	EXPECT_STATUS(B_BUSY, remove_cached_device_blocks(fFd, 0));
	EXPECT_STATUS(B_BUSY, shutdown_block_cache());
	EXPECT_EQ(0, VersionOf(data, fBsize, 30));  // still valid memory
	EXPECT_EQ(2, FileVersion(31));              // what could be written was
	EXPECT_EQ(2, CachedVersion(31));

	ASSERT_STATUS(B_OK, release_block(fFd, 30));
	EXPECT_STATUS(B_OK, remove_cached_device_blocks(fFd, 1));
	EXPECT_EQ(0, cache_cur_blocks());
}

// #pragma mark - argument checks

TEST_F(CacheTest, DevicesAndBlocksOutOfRangeAreRefused)
{
	ASSERT_EQ(0, init_cache_for_device(200, 10));
	struct Case {
		const char* name;
		int dev;
		off_t bnum;
		off_t count;
	};
	const Case cases[] = {
		{"negative device", -1, 0, 1},
		{"device 256", 256, 0, 1},
		{"device not set up", 201, 0, 1},
		{"negative block", fFd, -1, 1},
		{"block at the limit", fFd, DeviceBlocks(), 1},
		{"run across the limit", fFd, DeviceBlocks() - 2, 3},
		{"huge block", fFd, INT64_MAX, 1},
	};
	std::vector<uint8_t> buffer(4 * fBsize);
	for (const Case& c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_STATUS(B_BAD_VALUE, cached_read(c.dev, c.bnum, buffer.data(), c.count, fBsize));
		EXPECT_STATUS(B_BAD_VALUE, cached_write(c.dev, c.bnum, buffer.data(), c.count, fBsize));
		EXPECT_STATUS(B_BAD_VALUE, mark_blocks_dirty(c.dev, c.bnum, static_cast<int>(c.count)));
		EXPECT_STATUS(B_BAD_VALUE, flush_blocks(c.dev, c.bnum, static_cast<int>(c.count)));
		if (c.count == 1) {
			EXPECT_EQ(nullptr, get_block(c.dev, c.bnum, fBsize));
			EXPECT_EQ(nullptr, get_empty_block(c.dev, c.bnum, fBsize));
			EXPECT_STATUS(B_BAD_VALUE, release_block(c.dev, c.bnum));
			off_t block = c.bnum;
			EXPECT_STATUS(B_BAD_VALUE, set_blocks_info(c.dev, &block, 1, RecordCallback, nullptr));
		}
	}
	for (int dev : {-1, 256, 201}) {
		EXPECT_STATUS(B_BAD_VALUE, flush_device(dev, 0));
		EXPECT_STATUS(B_BAD_VALUE, force_cache_flush(dev, 0));
	}
	EXPECT_STATUS(B_BAD_VALUE, remove_cached_device_blocks(256, 1));
	EXPECT_STATUS(B_BAD_VALUE, remove_cached_device_blocks(-1, 1));
	EXPECT_EQ(0, cache_cur_blocks());

	// The last block is fine.
	EXPECT_EQ(0, CachedVersion(DeviceBlocks() - 1));
	EXPECT_STATUS(B_OK, remove_cached_device_blocks(200, 0));
}

TEST_F(CacheTest, DeviceIsSetUpOnceUntilRemoved)
{
	EXPECT_EQ(-1, init_cache_for_device(fFd, DeviceBlocks()));
	EXPECT_EQ(-1, init_cache_for_device(256, 10));
	EXPECT_EQ(-1, init_cache_for_device(-1, 10));
	EXPECT_EQ(-1, init_cache_for_device(100, 0));
	ASSERT_STATUS(B_OK, remove_cached_device_blocks(fFd, 1));
	EXPECT_EQ(0, init_cache_for_device(fFd, DeviceBlocks()));
}

TEST_F(CacheTest, EmptyBlockIsZeroedDirtyAndHeld)
{
	void* data = get_empty_block(fFd, 40, fBsize);
	ASSERT_NE(nullptr, data);
	EXPECT_EQ(0, fIo.reads);
	std::vector<uint8_t> zeros(fBsize, 0);
	EXPECT_EQ(0, memcmp(zeros.data(), data, fBsize));
	ASSERT_STATUS(B_OK, flush_device(fFd, 0));
	EXPECT_EQ(0, fIo.writes);  // held: its own data is not written
	ASSERT_STATUS(B_OK, release_block(fFd, 40));
	ASSERT_STATUS(B_OK, flush_device(fFd, 0));
	EXPECT_EQ(-1, FileVersion(40));  // zeros are no version of block 40
	std::vector<uint8_t> block(fBsize);
	ASSERT_EQ(fBsize, pread(fFd, block.data(), fBsize, 40 * fBsize));
	EXPECT_EQ(0, memcmp(zeros.data(), block.data(), fBsize));
}

}  // namespace
