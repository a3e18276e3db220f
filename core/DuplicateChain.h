// An in-memory map of long duplicate chains, so that adding or removing one
// value of a key that holds hundreds of thousands of them reads one or two
// duplicate nodes instead of walking the whole chain.
//
// A DuplicateChain describes the duplicate nodes of one key in chain order:
// each span is one node with its offset, its value count and its smallest
// and largest value (the arrays are sorted inside a node).  A chain is
// "ordered" when the spans do not overlap (every node's largest value is
// not above the next node's smallest); the tree keeps chains it builds that
// way, so that the node for a value is found by bisection.  Chains written
// in arrival order may overlap; they are searched span by span in memory,
// reading only the nodes whose range holds the value.
//
// DuplicateChains maps the first node of a chain (the offset the key's link
// names) to its DuplicateChain.  The map is a cache of what the nodes say:
// the tree fills it from a walk of the chain, changes it together with the
// nodes it writes, and forgets a chain whenever an operation on it fails or
// it is left short.  Its owner (the BPlusTree) guards it with the stream
// inode's write lock; nothing here locks.
//
// Memory: one span (32 bytes) per duplicate node of a remembered chain.  A
// chain that cannot be stored in the map is walked again next time, and one
// that cannot grow is forgotten; only when a walk itself runs out of memory
// does the tree's operation fail (B_NO_MEMORY, before anything is written).
#pragma once

#include "platform/types.h"

#include <cstdint>

struct duplicate_span {
	off_t offset;
	off_t first;
	off_t last;
	int32_t count;
};

class DuplicateChain {
public:
	DuplicateChain();
	~DuplicateChain();

	DuplicateChain(const DuplicateChain&) = delete;
	DuplicateChain& operator=(const DuplicateChain&) = delete;

	int32_t Count() const { return fCount; }
	const duplicate_span& At(int32_t index) const { return fSpans[index]; }
	bool IsOrdered() const { return fOrdered; }
	// A span could not be added: the chain no longer tells the truth and
	// must be forgotten.
	bool IsBroken() const { return fBroken; }

	// Both false when memory runs out; the chain is then unchanged, but
	// broken.
	bool Append(const duplicate_span& span);
	bool InsertAt(int32_t index, const duplicate_span& span);
	void RemoveAt(int32_t index);
	// Sets the count and range of span `index` (count > 0).
	void Update(int32_t index, int32_t count, off_t first, off_t last);
	void Clear();

	// The first span at or after `from` whose range holds `value`, or -1.
	int32_t FindHolder(off_t value, int32_t from) const;
	// For an ordered chain: the first span whose largest value is not below
	// `value`, or Count() when there is none.
	int32_t LowerBound(off_t value) const;
	// A span with room for another value, or -1: one whose range already
	// holds `value`, else the last one, else the first with room (so that
	// an unordered chain's ranges do not widen more than they must).
	int32_t FindRoom(int32_t capacity, off_t value) const;

private:
	bool Reserve(int32_t count);
	bool OrderedAround(int32_t index) const;

	duplicate_span* fSpans;
	int32_t fCount;
	int32_t fCapacity;
	bool fOrdered;
	bool fBroken;
};

class DuplicateChains {
public:
	DuplicateChains();
	~DuplicateChains();

	DuplicateChains(const DuplicateChains&) = delete;
	DuplicateChains& operator=(const DuplicateChains&) = delete;

	// The chain whose first node is `head`, or none.
	DuplicateChain* Find(off_t head) const;
	// Stores `chain` under `head` (replacing any other) and owns it from
	// then on; false when memory runs out (the caller keeps the chain).
	bool Adopt(off_t head, DuplicateChain* chain);
	void Forget(off_t head);
	// The chain stored under `from` goes under `to` (forgotten when that
	// cannot be done).
	void Rekey(off_t from, off_t to);
	void Clear();

	int32_t Count() const { return fCount; }

private:
	struct entry {
		off_t head;
		DuplicateChain* chain;
	};

	int32_t Position(off_t head) const;

	entry* fEntries;
	int32_t fCount;
	int32_t fCapacity;
};
