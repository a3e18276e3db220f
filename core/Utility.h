// Small arithmetic helpers and the sorted arrays of 64-bit values.
//
// sorted_array is a view: a count followed in the same memory by that many
// values in ascending order, laid out as it is written to disk (the journal's
// log blocks, a B+tree node's duplicate area).  It owns nothing and cannot
// grow; whoever owns the memory guarantees the room for an Insert.
//
// BlockArray owns a growing sorted_array whose memory is a whole number of
// `blockSize` steps, so that it can be written to the log as is.  Neither has
// a lock; the journal lock guards the journal's array.
#pragma once

#include "platform/status.h"
#include "platform/types.h"

#include <cstddef>

// (num + divisor - 1) / divisor.
inline int64_t divide_roundup(int64_t num, int64_t divisor)
{
	return (num + divisor - 1) / divisor;
}

// The next multiple of 8 at or above `value`.
template<typename T>
inline T round_up(T value)
{
	return (value + 7) & ~static_cast<T>(7);
}

// Copies at most size - 1 characters, terminates whenever size > 0, and
// answers strlen(src) (a result >= size means the copy was cut).  Declared as
// the C library declares it where it has one, so both can coexist.
extern "C" size_t strlcpy(char* dst, const char* src, size_t size) noexcept;

struct sorted_array {
	off_t count;
	off_t values[];

	// Bisection; true with the index of an equal value, else false with the
	// index of the last value probed (0 for an empty array).
	bool FindInternal(off_t value, int32_t& index) const;
	// The index of a value equal to `value`, or -1.
	int32_t Find(off_t value) const;
	// Inserts keeping the order.  Up to 8 values a linear scan puts the value
	// behind its equals; above that the bisection may put it before an equal
	// value.  The caller guarantees room for one more value.
	void Insert(off_t value);
	// Removes one value equal to `value`; false when there is none.
	bool Remove(off_t value);
};

class BlockArray {
public:
	// `blockSize` is the growth step in bytes (the volume's block size; at
	// least 16, so that one step always makes room for one more value).
	explicit BlockArray(int32_t blockSize);
	~BlockArray();

	BlockArray(const BlockArray&) = delete;
	BlockArray& operator=(const BlockArray&) = delete;

	int32_t Find(off_t value) const;
	// Adds `value`, growing the memory by one block first when it is full.
	// Duplicates are not filtered (test with Find first).  B_NO_MEMORY when
	// growing fails; the array is then unchanged.
	KEL_MUST_CHECK status_t Insert(off_t value);
	// B_ENTRY_NOT_FOUND when the value is not there.
	KEL_MUST_CHECK status_t Remove(off_t value);

	// Forgets every value and keeps the memory.
	void MakeEmpty();

	int32_t CountItems() const;
	// Blocks of `blockSize` the count and the values occupy.
	int32_t BlocksUsed() const;

	sorted_array* Array() const { return fArray; }
	int32_t Size() const { return fSize; }

private:
	sorted_array* fArray;  // malloc'ed, null until the first Insert
	int32_t fBlockSize;    // growth step in bytes
	int32_t fSize;         // bytes allocated
	int32_t fMaxBlocks;    // values that fit: fSize / 8 - 1
};
