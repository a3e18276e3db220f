// Log replay at mount from an arbitrary log area.
//
// A small fresh image (made once by the test image builder: 1024-byte
// blocks, 1024 of them, a log of kLogLength blocks) gets the super block's
// log_start, log_end and flags from the first bytes of the input; the rest of
// the input is written into the log area from the position log_start names,
// wrapping at the log's end, so that the fuzzer's bytes are always the entries
// replay reads first.  A Journal over a stand-in volume then runs InitCheck.
//
// Input: a mode byte (bits 0-1: flags dirty, clean, garbage, dirty; bit 2:
// the positions follow as two 8-byte values instead of two signed bytes;
// bit 3: the volume is read-only), the two positions, the log bytes.
//
// What must hold:
// - a refused replay, a read-only volume and an empty log leave the image
//   exactly as it was, the log area and every home block its entries name
//   included;
// - a read-only volume replays the log in memory: while it is mounted, the
//   image read through its descriptor is block for block (block 0 aside)
//   what an accepted replay writes, and the volume refuses exactly the logs
//   a writable mount refuses;
// - an accepted replay changes the super block only in its log positions and
//   flags (clean, log_start = log_end = the old log_end), writes nothing into
//   block 0's other bytes or the log area, grows nothing, and every other
//   block it changed now holds the contents of one of the log's blocks;
// - the replayed image mounts again without replaying anything and without
//   a single change.
#include "cache/cache.h"
#include "core/Journal.h"
#include "core/ReplayOverlay.h"
#include "core/kel.h"
#include "platform/debug.h"
#include "platform/posio.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/support/ImageBuilder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

using kel_fuzz::ByteReader;
using kel_fuzz::Contents;
using kel_fuzz::Descriptor;
using kel_fuzz::MemoryImage;

namespace {

constexpr uint32_t kBlockSize = 1024;
constexpr off_t kNumBlocks = 1024;
constexpr uint16_t kLogLength = 48;

std::vector<uint8_t> gImage;

disk_super_block SuperBlockOf(const std::vector<uint8_t>& image)
{
	disk_super_block superBlock;
	memcpy(&superBlock, image.data() + KEL_SUPER_BLOCK_OFFSET, sizeof(superBlock));
	return superBlock;
}

void SetSuperBlock(std::vector<uint8_t>& image, const disk_super_block& superBlock)
{
	memcpy(image.data() + KEL_SUPER_BLOCK_OFFSET, &superBlock, sizeof(superBlock));
}

off_t LogBlock(const disk_super_block& superBlock)
{
	return (off_t(superBlock.log_blocks.allocation_group) << superBlock.ag_shift)
		| superBlock.log_blocks.start;
}

// The volume as the journal sees it, over an image descriptor: the super
// block read from it, the device set up in the block cache.
class FuzzVolume final : public JournalVolume {
public:
	FuzzVolume(int fd, bool readOnly) : fFD(fd), fMountedReadOnly(readOnly), fReadOnly(readOnly)
	{
		if (read_pos(fd, KEL_SUPER_BLOCK_OFFSET, &fSuperBlock, sizeof(fSuperBlock))
			!= ssize_t(sizeof(fSuperBlock)))
			abort();
		if (init_cache_for_device(fd, fSuperBlock.num_blocks) != 0)
			abort();
	}

	// The run is over: what the fuzzer checks happened before.
	~FuzzVolume() override { ignore_status(remove_cached_device_blocks(fFD, fMountedReadOnly ? 0 : 1)); }

	FuzzVolume(const FuzzVolume&) = delete;
	FuzzVolume& operator=(const FuzzVolume&) = delete;

	Volume* GetVolume() override { return nullptr; }
	int Device() override { return fFD; }
	disk_super_block& SuperBlock() override { return fSuperBlock; }

	status_t WriteSuperBlock() override
	{
		FUZZ_CHECK(!fMountedReadOnly, "the journal wrote the super block of a read-only volume");
		ssize_t written = write_pos(fFD, KEL_SUPER_BLOCK_OFFSET, &fSuperBlock,
			sizeof(fSuperBlock));
		return written == ssize_t(sizeof(fSuperBlock)) ? B_OK : B_IO_ERROR;
	}

	status_t FlushDevice() override { return flush_device(fFD, 0); }
	void Panic() override { fReadOnly = true; }
	bool IsReadOnly() override { return fReadOnly; }
	void SetLogPositions(int32_t, int32_t) override {}
	ReplayOverlay* Overlay() override { return &fOverlay; }

private:
	int fFD;
	const bool fMountedReadOnly;
	bool fReadOnly;  // also after a panic
	disk_super_block fSuperBlock;
	// Removed from the descriptor before the cache forgets it.
	ReplayOverlay fOverlay;
};

// Mounts the journal of the image at `fd` and takes it down again; `seen`
// (when given) receives the image as read through the descriptor while the
// volume was mounted.
status_t Replay(int fd, bool readOnly, std::vector<uint8_t>* seen = nullptr)
{
	FuzzVolume volume(fd, readOnly);
	status_t status;
	{
		Journal journal(&volume);
		status = journal.InitCheck();
		if (seen != nullptr)
			*seen = Contents(fd);
	}
	return status;
}

std::vector<uint8_t> Block(const std::vector<uint8_t>& image, off_t block)
{
	const uint8_t* start = image.data() + block * kBlockSize;
	return std::vector<uint8_t>(start, start + kBlockSize);
}

void CheckReplayed(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after)
{
	FUZZ_CHECK(after.size() == before.size(), "the image grew from %zu to %zu bytes",
		before.size(), after.size());
	disk_super_block old = SuperBlockOf(before);
	disk_super_block replayed = SuperBlockOf(after);
	FUZZ_CHECK(replayed.flags == SUPER_BLOCK_CLEAN, "flags 0x%x after a replay",
		unsigned(replayed.flags));
	FUZZ_CHECK(replayed.log_start == old.log_end && replayed.log_end == old.log_end,
		"positions %lld..%lld after replaying %lld..%lld", (long long)replayed.log_start,
		(long long)replayed.log_end, (long long)old.log_start, (long long)old.log_end);

	// Block 0 with the old positions and flags put back must be what it was.
	std::vector<uint8_t> restored = after;
	replayed.flags = old.flags;
	replayed.log_start = old.log_start;
	replayed.log_end = old.log_end;
	SetSuperBlock(restored, replayed);
	FUZZ_CHECK(memcmp(restored.data(), before.data(), kBlockSize) == 0,
		"replay changed block 0 beyond the log positions and flags");

	const off_t logBlock = LogBlock(old);
	const off_t logLength = old.log_blocks.length;
	std::set<std::vector<uint8_t>> logBlocks;
	for (off_t i = 0; i < logLength; i++)
		logBlocks.insert(Block(before, logBlock + i));
	const off_t blocks = off_t(before.size() / kBlockSize);
	for (off_t block = 1; block < blocks; block++) {
		std::vector<uint8_t> now = Block(after, block);
		if (now == Block(before, block))
			continue;
		FUZZ_CHECK(block < logBlock || block >= logBlock + logLength,
			"replay wrote log block %lld", (long long)block);
		FUZZ_CHECK(logBlocks.count(now) != 0,
			"block %lld changed to contents that are in no log block", (long long)block);
	}
}

// A read-only replay answered `status` and showed `seen` while mounted: the
// same answer and, block 0 aside, the same blocks as a real replay of the
// same image.
void CheckReplayedInMemory(const std::vector<uint8_t>& before, status_t status,
	const std::vector<uint8_t>& seen)
{
	Descriptor real(MemoryImage(before));
	if (real.fd < 0)
		abort();
	status_t realStatus = Replay(real.fd, false);
	FUZZ_CHECK((status == B_OK) == (realStatus == B_OK),
		"the read-only replay answered %s, the real one %s", status_text(status),
		status_text(realStatus));
	if (status != B_OK)
		return;
	std::vector<uint8_t> replayed = Contents(real.fd);
	FUZZ_CHECK(seen.size() == replayed.size(), "%zu bytes seen, %zu replayed", seen.size(),
		replayed.size());
	FUZZ_CHECK(memcmp(seen.data(), before.data(), kBlockSize) == 0,
		"the read-only replay shows another block 0");
	FUZZ_CHECK(memcmp(seen.data() + kBlockSize, replayed.data() + kBlockSize,
		seen.size() - kBlockSize) == 0, "the read-only replay shows other blocks than the "
		"real one wrote");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	if (init_block_cache(4096, 0) != B_OK)
		abort();

	kel_test::ImageLayout layout;
	layout.block_size = kBlockSize;
	layout.ag_shift = 13;
	layout.num_blocks = kNumBlocks;
	layout.log_length = kLogLength;
	kel_test::ImageBuilder builder(layout);
	char path[] = "/tmp/kel-fuzz-journal-XXXXXX";
	int fd = mkstemp(path);
	if (fd < 0)
		abort();
	close(fd);
	status_t status = builder.Write(path);
	Descriptor image(open(path, O_RDONLY | O_CLOEXEC));
	unlink(path);
	if (status != B_OK || image.fd < 0)
		abort();
	gImage = Contents(image.fd);
	if (gImage.size() != size_t(kNumBlocks) * kBlockSize)
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	ByteReader input(data, size);
	const uint8_t mode = input.Byte();
	disk_super_block superBlock = SuperBlockOf(gImage);
	const int32_t flagChoices[] = {SUPER_BLOCK_DIRTY, SUPER_BLOCK_CLEAN, 0, SUPER_BLOCK_DIRTY};
	superBlock.flags = flagChoices[mode & 3];
	if ((mode & 4) != 0) {
		superBlock.log_start = int64_t(input.Integer(8));
		superBlock.log_end = int64_t(input.Integer(8));
	} else {
		superBlock.log_start = int8_t(input.Byte());
		superBlock.log_end = int8_t(input.Byte());
	}
	const bool readOnly = (mode & 8) != 0;

	std::vector<uint8_t> before = gImage;
	SetSuperBlock(before, superBlock);
	const off_t logBlock = LogBlock(superBlock);
	const int64_t logLength = superBlock.log_blocks.length;
	int64_t position = superBlock.log_start % logLength;
	if (position < 0)
		position += logLength;
	std::vector<uint8_t> log = input.Rest();
	if (log.size() > size_t(logLength) * kBlockSize)
		log.resize(size_t(logLength) * kBlockSize);
	for (size_t done = 0; done < log.size(); position = (position + 1) % logLength) {
		size_t piece = log.size() - done < kBlockSize ? log.size() - done : kBlockSize;
		memcpy(before.data() + (logBlock + position) * kBlockSize, log.data() + done, piece);
		done += piece;
	}

	Descriptor fd(MemoryImage(before));
	if (fd.fd < 0)
		abort();
	std::vector<uint8_t> seen;
	status_t status = Replay(fd.fd, readOnly, &seen);
	std::vector<uint8_t> after = Contents(fd.fd);

	const bool nothingToDo = superBlock.log_start == superBlock.log_end;
	if (status != B_OK || readOnly || nothingToDo) {
		FUZZ_CHECK(after == before, "%s changed the image",
			status != B_OK ? "a refused replay" : readOnly ? "a read-only mount"
				: "mounting an empty log");
	}
	if (readOnly && !nothingToDo)
		CheckReplayedInMemory(before, status, seen);
	if (status != B_OK || readOnly || nothingToDo)
		return 0;

	CheckReplayed(before, after);
	// The replayed image is clean: mounting it again changes nothing.
	status = Replay(fd.fd, false);
	FUZZ_CHECK(status == B_OK, "the replayed image does not mount again: %s",
		status_text(status));
	FUZZ_CHECK(Contents(fd.fd) == after, "mounting the replayed image changed it");
	return 0;
}
