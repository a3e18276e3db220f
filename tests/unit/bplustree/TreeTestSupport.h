// An in-memory stream for trees, and a checker of a tree's invariants.
//
// MemoryTreeStorage keeps the stream in device blocks of its own, spread
// over a sparse block space (so that offset-to-block mapping is exercised),
// filled with a pattern when the stream grows (so that nothing relies on
// fresh blocks being zero).  It counts pinned blocks, writes and panics,
// records every write made without the write lock held (and every read made
// without any lock), and can fail block reads, growth and writes on demand.
//
// check_tree runs the shared checker (tests/support/TreeCheck.h) over such a
// stream and adds what only this storage can tell: pins and violations.
#pragma once

#include "core/BPlusTree.h"
#include "tests/support/TreeCheck.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kel_test {

class MemoryTreeStorage final : public TreeStorage {
public:
	MemoryTreeStorage(int32_t mode, uint32_t blockSize = 1024, bool parentIsSelf = false);
	~MemoryTreeStorage() override;

	bool HasNode() override { return true; }
	off_t Size() override { return fSize; }
	status_t SetSize(Transaction* transaction, off_t size) override;
	status_t Append(Transaction* transaction, off_t bytes) override;
	status_t MapOffset(off_t offset, off_t* blockNumber, uint32_t* inBlock) override;
	uint32_t BlockSize() override { return fBlockSize; }
	uint8_t* GetBlock(off_t blockNumber) override;
	void ReleaseBlock(off_t blockNumber) override;
	status_t WriteBlock(Transaction* transaction, off_t blockNumber, const uint8_t* data) override;
	ReadWriteLock& Lock() override { return fLock; }
	int32_t Mode() override { return fMode; }
	bool ParentIsSelf() override { return fParentIsSelf; }
	vnode_id ID() override { return 4711; }
	block_run Run() override { return block_run::Run(0, 4711, 1); }
	void Panic() override { fPanics++; }
	void DumpNode() override { fDumps++; }

	// The bytes of the stream at `offset` (inside one block), or null.
	uint8_t* Bytes(off_t offset);

	int32_t Pins() const { return fPins; }
	int64_t Writes() const { return fWrites; }
	// Blocks handed out by GetBlock (every read of a node counts once).
	int64_t Reads() const { return fReads; }
	int32_t Panics() const { return fPanics; }
	int32_t Dumps() const { return fDumps; }
	// Writes without the write lock, reads without a lock, blocks dropped or
	// released while not pinned.
	int32_t Violations() const { return fViolations; }

	// Faults: reads of the block holding stream `offset` fail; growth fails;
	// writes after `count` more succeed fail (-1: never).
	void FailReadsAt(off_t offset);
	void ClearFaults();
	void FailAppend(status_t status) { fAppendStatus = status; }
	void FailWritesAfter(int64_t count) { fWritesLeft = count; }

private:
	struct Block {
		std::unique_ptr<uint8_t[]> data;
		int32_t pins = 0;
	};

	int32_t fMode;
	uint32_t fBlockSize;
	bool fParentIsSelf;
	ReadWriteLock fLock;
	sem_id fLockSemaphore;
	off_t fSize;
	off_t fNextBlock;
	std::vector<off_t> fStreamBlocks;
	std::map<off_t, Block> fBlocks;
	std::set<off_t> fFailingBlocks;
	status_t fAppendStatus;
	int64_t fWritesLeft;
	int32_t fPins;
	int64_t fWrites;
	int64_t fReads = 0;
	int32_t fPanics;
	int32_t fDumps;
	int32_t fViolations;
};

// The invariants of `tree` over `storage` (check_tree_storage), and that no
// block but the header is left pinned and the storage saw no violation; ""
// when all hold.  `entries`, when given, receives the keys in order with
// their values.
std::string check_tree(BPlusTree& tree, MemoryTreeStorage& storage,
	std::vector<TreeEntry>* entries = nullptr);

}  // namespace kel_test
