/*
 * Backs a tree under test with heap blocks, so that misuse of pins and locks shows up as counters
 * instead of crashes. Two tables work together: fStreamBlocks turns a stream position into a
 * device block number, and fBlocks turns that number into bytes and a pin count. The tree maps an
 * offset, gets the block, perhaps writes it, then releases it; check_tree afterwards reads the
 * totals those calls left behind.
 */
#include "tests/unit/bplustree/TreeTestSupport.h"

#include "platform/sem.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>

namespace kel_test {

namespace {

constexpr uint8_t kFreshPattern = 0xA5;

}  // namespace

MemoryTreeStorage::MemoryTreeStorage(int32_t mode, uint32_t blockSize, bool parentIsSelf)
	:
	fMode(mode),
	fBlockSize(blockSize),
	fParentIsSelf(parentIsSelf),
	fLockSemaphore(fLock.Initialize("tree test stream")),
	fSize(0),
	fNextBlock(100),
	fAppendStatus(B_OK),
	fWritesLeft(-1),
	fPins(0),
	fWrites(0),
	fPanics(0),
	fDumps(0),
	fViolations(0)
{
}

MemoryTreeStorage::~MemoryTreeStorage() = default;

status_t MemoryTreeStorage::SetSize(Transaction* transaction, off_t size)
{
	if (transaction == nullptr || size < 0)
		return B_BAD_VALUE;
	// Rounds up to whole blocks: with 1024-byte blocks, size 1025 gives 2 and size 0 gives 0.
	size_t blocks = size_t((size + fBlockSize - 1) / fBlockSize);
	while (fStreamBlocks.size() < blocks) {
		Block block;
		block.data.reset(new uint8_t[fBlockSize]);
		memset(block.data.get(), kFreshPattern, fBlockSize);
		fBlocks[fNextBlock] = std::move(block);
		fStreamBlocks.push_back(fNextBlock);
		// Spread the stream over the device, out of order with its offsets.
		fNextBlock += 3;
	}
	while (fStreamBlocks.size() > blocks) {
		auto found = fBlocks.find(fStreamBlocks.back());
		// Dropping a block that is still pinned is recorded, but the shrink goes ahead.
		if (found->second.pins != 0)
			fViolations++;
		fBlocks.erase(found);
		fStreamBlocks.pop_back();
	}
	fSize = size;
	return B_OK;
}

status_t MemoryTreeStorage::Append(Transaction* transaction, off_t bytes)
{
	// The injected failure applies to Append alone; a direct SetSize can still grow the stream.
	if (fAppendStatus != B_OK)
		return fAppendStatus;
	return SetSize(transaction, fSize + bytes);
}

status_t MemoryTreeStorage::MapOffset(off_t offset, off_t* blockNumber, uint32_t* inBlock)
{
	// The end of the stream is already out of range. With 1024-byte blocks, offset 2500 maps to
	// index 2, byte 452.
	if (offset < 0 || offset >= fSize)
		return B_ENTRY_NOT_FOUND;
	*blockNumber = fStreamBlocks[size_t(offset / fBlockSize)];
	*inBlock = uint32_t(offset % fBlockSize);
	return B_OK;
}

uint8_t* MemoryTreeStorage::GetBlock(off_t blockNumber)
{
	int32_t count;
	// A semaphore with all its units left means nobody holds the lock, neither reader nor writer.
	if (get_sem_count(fLockSemaphore, &count) == B_OK && count >= ReadWriteLock::kMaxReaders)
		fViolations++;
	if (fFailingBlocks.count(blockNumber) != 0)
		return nullptr;
	auto found = fBlocks.find(blockNumber);
	if (found == fBlocks.end())
		return nullptr;
	found->second.pins++;
	fPins++;
	fReads++;
	return found->second.data.get();
}

void MemoryTreeStorage::ReleaseBlock(off_t blockNumber)
{
	auto found = fBlocks.find(blockNumber);
	if (found == fBlocks.end() || found->second.pins == 0) {
		fViolations++;
		return;
	}
	found->second.pins--;
	fPins--;
}

status_t MemoryTreeStorage::WriteBlock(Transaction* transaction, off_t blockNumber,
	const uint8_t* data)
{
	if (transaction == nullptr)
		return B_BAD_VALUE;
	int32_t count;
	// Written blocks must be held under the stream's write lock, which takes
	// every unit of the lock's semaphore.
	if (get_sem_count(fLockSemaphore, &count) != B_OK || count > 0)
		fViolations++;
	auto found = fBlocks.find(blockNumber);
	if (found == fBlocks.end() || found->second.pins == 0 || found->second.data.get() != data)
		fViolations++;
	// Misuse is counted above even when the write then fails. A budget of 2 lets two writes pass;
	// -1 is never decremented, so it never runs out.
	if (fWritesLeft == 0)
		return B_IO_ERROR;
	if (fWritesLeft > 0)
		fWritesLeft--;
	// Nothing is copied, since the caller is expected to have edited the block's own buffer.
	fWrites++;
	return B_OK;
}

uint8_t* MemoryTreeStorage::Bytes(off_t offset)
{
	off_t block;
	uint32_t inBlock;
	if (MapOffset(offset, &block, &inBlock) != B_OK)
		return nullptr;
	return fBlocks[block].data.get() + inBlock;
}

void MemoryTreeStorage::FailReadsAt(off_t offset)
{
	off_t block;
	uint32_t inBlock;
	if (MapOffset(offset, &block, &inBlock) == B_OK)
		fFailingBlocks.insert(block);
}

void MemoryTreeStorage::ClearFaults()
{
	fFailingBlocks.clear();
	fAppendStatus = B_OK;
	fWritesLeft = -1;
}

// #pragma mark - check_tree

std::string check_tree(BPlusTree& tree, MemoryTreeStorage& storage,
	std::vector<TreeEntry>* entries)
{
	std::string problem = check_tree_storage(tree, storage, entries);
	// The one expected pin is the header's, hence the subtraction in the message.
	if (problem.empty() && storage.Pins() != 1)
		problem = "pinned blocks besides the header: " + std::to_string(storage.Pins() - 1);
	if (problem.empty() && storage.Violations() != 0)
		problem = "storage violations: " + std::to_string(storage.Violations());
	return problem;
}

}  // namespace kel_test
