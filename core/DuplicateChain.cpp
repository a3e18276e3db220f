/*
 * Keeps one array of value ranges per duplicate chain, and a second array, sorted by head offset,
 * that finds such a chain. Both grow through one helper and shift their elements with memmove.
 * Adding or updating a span checks it against its neighbours and drops fOrdered on a misfit; that
 * flag decides whether FindHolder bisects or scans. The map owns its chains: replacing, forgetting
 * or clearing deletes them, so a pointer from Find is good only while its entry stays.
 */
#include "core/DuplicateChain.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Grows a malloc'ed array to hold at least `needed` elements; false (and
// the array unchanged) when memory runs out.
template<typename T>
bool grow(T** array, int32_t* capacity, int32_t needed)
{
	if (needed <= *capacity)
		return true;
	// Doubling from 8 keeps one-at-a-time growth cheap: capacity 8 with 9 needed becomes 16.
	// realloc moves raw bytes, so T must be trivially copyable.
	int32_t wanted = *capacity < 8 ? 8 : *capacity * 2;
	if (wanted < needed)
		wanted = needed;
	void* grown = realloc(*array, size_t(wanted) * sizeof(T));
	if (grown == nullptr)
		return false;
	*array = static_cast<T*>(grown);
	*capacity = wanted;
	return true;
}

}  // namespace

DuplicateChain::DuplicateChain()
	:
	fSpans(nullptr),
	fCount(0),
	fCapacity(0),
	fOrdered(true),
	fBroken(false)
{
}

DuplicateChain::~DuplicateChain()
{
	free(fSpans);
}

bool DuplicateChain::Reserve(int32_t count)
{
	return grow(&fSpans, &fCapacity, count);
}

// Whether span `index` keeps the order with its neighbours.
bool DuplicateChain::OrderedAround(int32_t index) const
{
	const duplicate_span& span = fSpans[index];
	if (span.count <= 0 || span.first > span.last)
		return false;
	// Touching ends are in order: 3..7 may be followed by 7..9.
	if (index > 0 && fSpans[index - 1].last > span.first)
		return false;
	if (index + 1 < fCount && span.last > fSpans[index + 1].first)
		return false;
	return true;
}

bool DuplicateChain::Append(const duplicate_span& span)
{
	return InsertAt(fCount, span);
}

bool DuplicateChain::InsertAt(int32_t index, const duplicate_span& span)
{
	if (index < 0 || index > fCount || !Reserve(fCount + 1)) {
		// A bad index breaks the chain just as failed memory does; the mark stays until Clear.
		fBroken = true;
		return false;
	}
	memmove(fSpans + index + 1, fSpans + index, size_t(fCount - index) * sizeof(duplicate_span));
	fSpans[index] = span;
	fCount++;
	// The other spans were in order already, so the neighbours suffice. Once lost, the flag
	// returns only with Clear, even if later changes restore the order.
	if (fOrdered && !OrderedAround(index))
		fOrdered = false;
	return true;
}

void DuplicateChain::RemoveAt(int32_t index)
{
	if (index < 0 || index >= fCount)
		return;
	// Taking a span out cannot make the remaining ones overlap, so fOrdered stays as it is.
	memmove(fSpans + index, fSpans + index + 1, size_t(fCount - index - 1) * sizeof(duplicate_span));
	fCount--;
}

void DuplicateChain::Update(int32_t index, int32_t count, off_t first, off_t last)
{
	if (index < 0 || index >= fCount)
		return;
	fSpans[index].count = count;
	fSpans[index].first = first;
	fSpans[index].last = last;
	if (fOrdered && !OrderedAround(index))
		fOrdered = false;
}

void DuplicateChain::Clear()
{
	fCount = 0;
	fOrdered = true;
	fBroken = false;
}

int32_t DuplicateChain::FindHolder(off_t value, int32_t from) const
{
	if (fOrdered) {
		// Spans that share an equal value at their ends both hold it; the
		// first at or after `from` is the answer.
		int32_t index = LowerBound(value);
		if (index < from)
			index = from;
		// One test is enough: this span's last is not below `value`, so a miss means its first is
		// above it, and so are all later ones.
		if (index < fCount && fSpans[index].count > 0 && fSpans[index].first <= value
			&& value <= fSpans[index].last)
			return index;
		return -1;
	}
	for (int32_t i = from < 0 ? 0 : from; i < fCount; i++) {
		if (fSpans[i].count > 0 && fSpans[i].first <= value && value <= fSpans[i].last)
			return i;
	}
	return -1;
}

int32_t DuplicateChain::LowerBound(off_t value) const
{
	// With last values 5, 9, 9, 14 and `value` 9, high drops to 2, then 1, then low rises to 1:
	// the first of the equals.
	int32_t low = 0;
	int32_t high = fCount;
	while (low < high) {
		int32_t middle = low + (high - low) / 2;
		if (fSpans[middle].last < value)
			low = middle + 1;
		else
			high = middle;
	}
	return low;
}

int32_t DuplicateChain::FindRoom(int32_t capacity, off_t value) const
{
	int32_t first = -1;
	for (int32_t i = 0; i < fCount; i++) {
		const duplicate_span& span = fSpans[i];
		if (span.count >= capacity)
			continue;
		if (span.count > 0 && span.first <= value && value <= span.last)
			return i;
		if (first < 0)
			first = i;
	}
	// Reached only when no span with room holds `value`; `first` then serves if the last span is
	// full.
	if (fCount > 0 && fSpans[fCount - 1].count < capacity)
		return fCount - 1;
	return first;
}

// #pragma mark - DuplicateChains

DuplicateChains::DuplicateChains()
	:
	fEntries(nullptr),
	fCount(0),
	fCapacity(0)
{
}

DuplicateChains::~DuplicateChains()
{
	Clear();
	free(fEntries);
}

// Where `head` is or would go in the sorted entries.
int32_t DuplicateChains::Position(off_t head) const
{
	int32_t low = 0;
	int32_t high = fCount;
	while (low < high) {
		int32_t middle = low + (high - low) / 2;
		if (fEntries[middle].head < head)
			low = middle + 1;
		else
			high = middle;
	}
	return low;
}

DuplicateChain* DuplicateChains::Find(off_t head) const
{
	int32_t position = Position(head);
	if (position < fCount && fEntries[position].head == head)
		return fEntries[position].chain;
	return nullptr;
}

bool DuplicateChains::Adopt(off_t head, DuplicateChain* chain)
{
	// The old chain is deleted even if growing then fails. Position must be taken afterwards, as
	// this may shift entries.
	Forget(head);
	if (!grow(&fEntries, &fCapacity, fCount + 1))
		return false;
	int32_t position = Position(head);
	memmove(fEntries + position + 1, fEntries + position,
		size_t(fCount - position) * sizeof(entry));
	fEntries[position].head = head;
	fEntries[position].chain = chain;
	fCount++;
	return true;
}

void DuplicateChains::Forget(off_t head)
{
	int32_t position = Position(head);
	if (position >= fCount || fEntries[position].head != head)
		return;
	delete fEntries[position].chain;
	memmove(fEntries + position, fEntries + position + 1,
		size_t(fCount - position - 1) * sizeof(entry));
	fCount--;
}

void DuplicateChains::Rekey(off_t from, off_t to)
{
	if (from == to)
		return;
	int32_t position = Position(from);
	if (position >= fCount || fEntries[position].head != from)
		return;
	DuplicateChain* chain = fEntries[position].chain;
	// The entry leaves without deleting its chain, which is held in `chain` meanwhile. Moving 10
	// to 25 among 10, 20, 30 leaves 20, 30, then inserts at position 1.
	memmove(fEntries + position, fEntries + position + 1,
		size_t(fCount - position - 1) * sizeof(entry));
	fCount--;
	Forget(to);
	// Room is there: one entry was just taken out.
	position = Position(to);
	memmove(fEntries + position + 1, fEntries + position,
		size_t(fCount - position) * sizeof(entry));
	fEntries[position].head = to;
	fEntries[position].chain = chain;
	fCount++;
}

void DuplicateChains::Clear()
{
	for (int32_t i = 0; i < fCount; i++)
		delete fEntries[i].chain;
	fCount = 0;
}
