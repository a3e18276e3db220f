// The probabilistic skip list.  Nodes carry exactly as many forward pointers
// as their level needs; the header carries all SL_MAX_LEVEL of them.
#include "kernel/skiplist.h"

#include <cstddef>
#include <cstdlib>

// rand() at or above this value stops a node's growth: one chance in four of
// going up a level with the host's 31-bit generator.
static const int kLevelUpLimit = 0x1FFFFFFF;
static const int kTopLevel = SL_MAX_LEVEL - 1;

// The forward pointers run past the declared array; reach them through a
// plain pointer so that no bound is assumed.
static inline SLNodeStruct** forward(SLNodeStruct* node)
{
	return node->forward;
}

static SLNodeStruct* new_node(int level, void* item)
{
	size_t size = offsetof(SLNodeStruct, forward) + (level + 1) * sizeof(SLNodeStruct*);
	SLNodeStruct* node = static_cast<SLNodeStruct*>(malloc(size));
	if (node == nullptr)
		return nullptr;
	node->key = item;
	for (int i = 0; i <= level; i++)
		forward(node)[i] = nullptr;
	return node;
}

// Fills update[i] with the last node on level i whose item compares below
// `key`, for every level in use; answers the level-0 successor of the last
// node passed (the candidate), or null.
static SLNodeStruct* search_path(SkipList list, const void* key, SLCompareFunc compare,
	SLNodeStruct** update)
{
	SLNodeStruct* node = list->header;
	for (int i = list->level - 1; i >= 0; i--) {
		SLNodeStruct* next;
		while ((next = forward(node)[i]) != nullptr && compare(next->key, key) < 0)
			node = next;
		update[i] = node;
	}
	return forward(node)[0];
}

// Lowers the list's level while its top level is empty; never below 1.
static void lower_level(SkipList list)
{
	while (list->level > 1 && forward(list->header)[list->level - 1] == nullptr)
		list->level--;
}

SkipList NewSL(SLCompareFunc compare, SLFreeFunc freeitem, int flags)
{
	if (compare == nullptr)
		return nullptr;

	SkipList list = static_cast<SkipList>(malloc(sizeof(_SkipList)));
	if (list == nullptr)
		return nullptr;
	list->header = new_node(kTopLevel, nullptr);
	if (list->header == nullptr) {
		free(list);
		return nullptr;
	}
	list->compare = compare;
	list->freeitem = freeitem;
	list->flags = flags;
	list->level = 1;
	list->count = 0;
	return list;
}

void FreeSL(SkipList list)
{
	if (list == nullptr)
		return;
	SLNodeStruct* node = forward(list->header)[0];
	while (node != nullptr) {
		SLNodeStruct* next = forward(node)[0];
		if (list->freeitem != nullptr)
			list->freeitem(node->key);
		free(node);
		node = next;
	}
	free(list->header);
	free(list);
}

int RandomLevelSL(SkipList /*list*/)
{
	int level = 0;
	while (rand() < kLevelUpLimit)
		level++;
	return level > kTopLevel ? kTopLevel : level;
}

int InsertSL(SkipList list, void* item)
{
	SLNodeStruct* update[SL_MAX_LEVEL];
	SLNodeStruct* candidate = search_path(list, item, list->compare, update);
	if ((list->flags & SL_ALLOW_DUPLICATES) == 0 && candidate != nullptr
		&& list->compare(candidate->key, item) == 0)
		return -1;

	// The list grows by at most one level per insertion.
	int level = RandomLevelSL(list);
	if (level >= list->level) {
		level = list->level;
		update[level] = list->header;
	}

	SLNodeStruct* node = new_node(level, item);
	if (node == nullptr)
		return 0;
	if (level == list->level)
		list->level++;

	for (int i = level; i >= 0; i--) {
		forward(node)[i] = forward(update[i])[i];
		forward(update[i])[i] = node;
	}
	list->count++;
	return 1;
}

// Takes `node` out of every level where update[i] points to it.
static void unlink_node(SkipList list, SLNodeStruct** update, SLNodeStruct* node)
{
	for (int i = 0; i < list->level; i++) {
		if (forward(update[i])[i] == node)
			forward(update[i])[i] = forward(node)[i];
	}
	list->count--;
}

int DeleteSL(SkipList list, void* item)
{
	SLNodeStruct* update[SL_MAX_LEVEL];
	SLNodeStruct* candidate = search_path(list, item, list->compare, update);
	if (candidate == nullptr || list->compare(candidate->key, item) != 0)
		return 0;

	unlink_node(list, update, candidate);
	if (list->freeitem != nullptr)
		list->freeitem(candidate->key);
	free(candidate);
	lower_level(list);
	return 1;
}

void* SearchSL(SkipList list, const void* key)
{
	SLNodeStruct* update[SL_MAX_LEVEL];
	SLNodeStruct* candidate = search_path(list, key, list->compare, update);
	if (candidate == nullptr || list->compare(candidate->key, key) != 0)
		return nullptr;
	return candidate->key;
}

// Visits the nodes from the level-0 successor of update[0] on; with a
// `compare` function only for as long as the items compare equal to `key`.  update[] holds, per
// level, the last node before the visited one, so that a removal can unlink
// it everywhere.
static void visit_from(SkipList list, SLNodeStruct** update, const void* key,
	SLCompareFunc compare, SLVisitFunc function, void* argument)
{
	SLNodeStruct* node = forward(update[0])[0];
	while (node != nullptr) {
		if (compare != nullptr && compare(node->key, key) != 0)
			break;

		SLNodeStruct* next = forward(node)[0];
		int result = function(node->key, argument);
		if ((result & SL_REMOVE_ITEM) != 0) {
			unlink_node(list, update, node);
			if (list->freeitem != nullptr)
				list->freeitem(node->key);
			free(node);
		} else {
			for (int i = 0; i < list->level; i++) {
				if (forward(update[i])[i] == node)
					update[i] = node;
			}
		}
		if ((result & SL_STOP_WALK) != 0)
			break;
		node = next;
	}
	lower_level(list);
}

void DoForSL(SkipList list, SLVisitFunc function, void* argument)
{
	SLNodeStruct* update[SL_MAX_LEVEL];
	for (int i = 0; i < list->level; i++)
		update[i] = list->header;
	visit_from(list, update, nullptr, nullptr, function, argument);
}

void DoForRangeSL(SkipList list, const void* key, SLCompareFunc compare, SLVisitFunc function,
	void* argument)
{
	SLNodeStruct* update[SL_MAX_LEVEL];
	search_path(list, key, compare, update);
	visit_from(list, update, key, compare, function, argument);
}

int NumInSL(SkipList list)
{
	return list->count;
}
