// An ordered index: the probabilistic skip list used by the vnode layer and
// the root file system.  It has no lock of its own; its users hold theirs.
// Every comparison is compare(item in the list, searched item).
#pragma once

typedef int (*SLCompareFunc)(const void* listItem, const void* searched);
typedef void (*SLFreeFunc)(void* item);
// Visitor of DoForSL/DoForRangeSL: result bit 0x01 removes the item, 0x02 ends
// the walk after it.
typedef int (*SLVisitFunc)(void* item, void* argument);

enum {
	SL_ALLOW_DUPLICATES = 0x01,
	SL_REMOVE_ITEM = 0x01,
	SL_STOP_WALK = 0x02,
	SL_MAX_LEVEL = 16,
};

struct SLNodeStruct {
	void* key;
	SLNodeStruct* forward[1];  // level + 1 pointers; allocated to fit
};

struct _SkipList {
	SLNodeStruct* header;
	SLCompareFunc compare;
	SLFreeFunc freeitem;
	int flags;
	int level;
	int count;
};
typedef _SkipList* SkipList;

SkipList NewSL(SLCompareFunc compare, SLFreeFunc freeitem, int flags);
void FreeSL(SkipList list);
// 1 inserted, 0 allocation failure, -1 duplicate refused.
int InsertSL(SkipList list, void* item);
// 1 removed, 0 not found.
int DeleteSL(SkipList list, void* item);
void* SearchSL(SkipList list, const void* key);
void DoForSL(SkipList list, SLVisitFunc function, void* argument);
void DoForRangeSL(SkipList list, const void* key, SLCompareFunc compare, SLVisitFunc function,
	void* argument);
int NumInSL(SkipList list);
int RandomLevelSL(SkipList list);
