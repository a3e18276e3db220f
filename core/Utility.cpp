/*
 * Copies bounded strings and keeps 64-bit values sorted in a counted array. BlockArray secures the
 * room, then leaves searching and shifting to sorted_array, whose Insert and Remove move the tail
 * by one slot. The count shares the memory with the values, so capacity and block use both allow
 * for it.
 */
#include "core/Utility.h"

#include <cstdlib>
#include <cstring>

extern "C" size_t strlcpy(char* dst, const char* src, size_t size) noexcept
{
	size_t length = strlen(src);
	if (size > 0) {
		size_t copied = length < size - 1 ? length : size - 1;
		memcpy(dst, src, copied);
		dst[copied] = '\0';
	}
	return length;
}

//	#pragma mark - sorted_array

bool sorted_array::FindInternal(off_t value, int32_t& index) const
{
	int32_t low = 0;
	int32_t high = static_cast<int32_t>(count) - 1;
	index = 0;
	while (low <= high) {
		index = (low + high) / 2;
		// Compared, not subtracted: block numbers far apart would overflow.
		if (values[index] < value)
			low = index + 1;
		else if (values[index] > value)
			high = index - 1;
		else
			return true;
	}
	return false;
}

int32_t sorted_array::Find(off_t value) const
{
	int32_t index;
	return FindInternal(value, index) ? index : -1;
}

void sorted_array::Insert(off_t value)
{
	int32_t index;
	if (count > 8) {
		// A miss leaves index beside the gap, on either side; a smaller neighbour moves it up by
		// one. In 10, 20 ... 90, inserting 45 stops at 40 (index 3) and goes to 4.
		if (!FindInternal(value, index) && values[index] <= value)
			index++;
	} else {
		for (index = 0; index < count; index++) {
			if (values[index] > value)
				break;
		}
	}

	memmove(&values[index + 1], &values[index], (count - index) * sizeof(off_t));
	values[index] = value;
	count++;
}

bool sorted_array::Remove(off_t value)
{
	int32_t index = Find(value);
	if (index < 0)
		return false;

	memmove(&values[index], &values[index + 1], (count - index - 1) * sizeof(off_t));
	count--;
	return true;
}

//	#pragma mark - BlockArray

BlockArray::BlockArray(int32_t blockSize)
	:
	fArray(nullptr),
	fBlockSize(blockSize),
	fSize(0),
	fMaxBlocks(0)
{
}

BlockArray::~BlockArray()
{
	free(fArray);
}

int32_t BlockArray::Find(off_t value) const
{
	if (fArray == nullptr)
		return -1;
	return fArray->Find(value);
}

status_t BlockArray::Insert(off_t value)
{
	if (fArray == nullptr || fArray->count + 1 > fMaxBlocks) {
		sorted_array* array = static_cast<sorted_array*>(realloc(fArray, fSize + fBlockSize));
		if (array == nullptr)
			return B_NO_MEMORY;
		// The first realloc returns uninitialised memory, and the insertion below reads the count.
		if (fArray == nullptr)
			array->count = 0;
		fArray = array;
		fSize += fBlockSize;
		// One slot holds the count: 1024 bytes give 127 values.
		fMaxBlocks = fSize / static_cast<int32_t>(sizeof(off_t)) - 1;
	}

	fArray->Insert(value);
	return B_OK;
}

status_t BlockArray::Remove(off_t value)
{
	if (fArray == nullptr || !fArray->Remove(value))
		return B_ENTRY_NOT_FOUND;
	return B_OK;
}

void BlockArray::MakeEmpty()
{
	if (fArray != nullptr)
		fArray->count = 0;
}

int32_t BlockArray::CountItems() const
{
	return fArray != nullptr ? static_cast<int32_t>(fArray->count) : 0;
}

int32_t BlockArray::BlocksUsed() const
{
	if (fArray == nullptr)
		return 0;
	// With 1024-byte blocks, 127 values use one block and 128 use two; an emptied array still uses
	// one.
	return static_cast<int32_t>(
		divide_roundup((fArray->count + 1) * static_cast<int64_t>(sizeof(off_t)), fBlockSize));
}
