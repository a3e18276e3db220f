// A growable stack of plain values (B+tree descent paths, the checker's runs,
// the query parser's terms).
//
// T must be trivially copyable: the array lives in realloc'ed memory and is
// never constructed or destroyed element-wise.  No lock of its own; its owner
// guards it.  `Reallocate` is the growth function (a seam for tests that make
// growth fail); it has realloc's contract.
#pragma once

#include "platform/status.h"
#include "platform/types.h"

#include <cstdlib>
#include <type_traits>

inline void* stack_reallocate(void* memory, size_t size)
{
	return realloc(memory, size);
}

template<typename T, void* (*Reallocate)(void*, size_t) = stack_reallocate>
class Stack {
	static_assert(std::is_trivially_copyable<T>::value, "Stack keeps its values in raw memory");

public:
	// Elements added whenever the stack is full.
	static constexpr int32_t kGrowth = 16;

	Stack() : fArray(nullptr), fUsed(0), fMax(0) {}
	~Stack() { free(fArray); }

	Stack(const Stack&) = delete;
	Stack& operator=(const Stack&) = delete;

	bool IsEmpty() const { return fUsed == 0; }
	int32_t CountItems() const { return fUsed; }
	void MakeEmpty() { fUsed = 0; }

	// Appends `value`, growing by kGrowth elements when full.  B_NO_MEMORY
	// when growing fails; the stack is then unchanged.
	KEL_MUST_CHECK status_t Push(T value)
	{
		if (fUsed >= fMax) {
			T* array = static_cast<T*>(
				Reallocate(fArray, static_cast<size_t>(fMax + kGrowth) * sizeof(T)));
			if (array == nullptr)
				return B_NO_MEMORY;
			fArray = array;
			fMax += kGrowth;
		}
		fArray[fUsed++] = value;
		return B_OK;
	}

	// Removes the top element into `value`; false when empty.
	bool Pop(T* value)
	{
		if (fUsed == 0)
			return false;
		*value = fArray[--fUsed];
		return true;
	}

private:
	T* fArray;
	int32_t fUsed;
	int32_t fMax;
};
