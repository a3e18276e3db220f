// A checker of a B+tree's invariants over any TreeStorage, and a walk over
// its keys with a TreeIterator.  Shared by the in-memory tree tests and the
// tests of trees in real inodes on mounted images.
//
// check_tree_storage reads every node slot of the stream through the
// storage (MapOffset, GetBlock, ReleaseBlock, under the stream lock taken
// for reading; every block it pins is released again) into a private copy,
// then walks the copy independently of the tree's own code and answers the
// first violated invariant ("" when there is none): header, node bounds, key
// order inside nodes and against the parents' separators, equal leaf depth,
// sibling chains of every level, duplicate arrays (counts, order, chains,
// forms), the free list, and that every node slot is in exactly one of: the
// tree, the free list, duplicate storage.
//
// Must not be called with the stream lock held, nor concurrently with a
// change of the tree.
#pragma once

#include "core/BPlusTree.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kel_test {

// A key with its values in the order the tree keeps them.
struct TreeEntry {
	std::string key;
	std::vector<int64_t> values;
};

// The invariants of `tree` stored in `storage`; "" when all hold.
// `entries`, when given, receives the keys in order with their values.
std::string check_tree_storage(BPlusTree& tree, TreeStorage& storage,
	std::vector<TreeEntry>* entries = nullptr);

// Collects every key and value with a TreeIterator in `direction`
// (keys in iteration order); answers the iteration's final status problem
// or "".
std::string iterate_tree(BPlusTree& tree, int8_t direction, std::vector<TreeEntry>* entries);

}  // namespace kel_test
