// What the tests of trees on a mounted image share: a volume made by the
// formatter (VolumeHarness), one container inode with its tree, changes made
// each inside a Transaction on the volume, a remount that reopens the tree
// from its inode, and the checks of a tree against a model of its keys.
#pragma once

#include "core/BPlusTree.h"
#include "core/Inode.h"
#include "core/Volume.h"
#include "platform/debug.h"
#include "tests/support/TreeCheck.h"
#include "tests/support/VolumeHarness.h"
#include "tests/support/status_assert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kel_test {

// The order of keys written from the key types' meaning (not from the
// tree's comparison code): numbers by value, strings by unsigned bytes with a
// prefix first.
struct KeyLess {
	uint32_t typeCode;

	template<typename T>
	static T Decode(const std::string& key)
	{
		T value;
		memcpy(&value, key.data(), sizeof(T));
		return value;
	}

	bool operator()(const std::string& a, const std::string& b) const;
};

template<typename T>
std::string encode_key(T value)
{
	return std::string(reinterpret_cast<const char*>(&value), sizeof(T));
}

// Hex of the first bytes of a key, for messages.
std::string describe_key(const std::string& key);

// Keys and their values as the tree must hold them.
typedef std::multimap<std::string, int64_t, KeyLess> TreeModel;

// Counts stops in the debugger hook (panics, failed checks) instead of
// stopping.
int& tree_disk_debugger_stops();

class TreeDiskTest : public ::testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;

	// Formats and mounts a fresh image and makes the tree's inode.
	void MakeVolumeAndTree(uint32_t blockSize, off_t numBlocks, int32_t mode,
		bool parentIsSelf = false);
	// Opens the inode at fTreeID and its tree (Inode::GetTree).
	void OpenTree();
	// Drops the inode, unmounts, mounts again and reopens the tree: what is
	// checked afterwards is what was on the disk.  Also checks that the
	// volume's block count survives: the bitmap of the unmounted image, and
	// the count of the allocator at the mount, equal used_blocks before.
	void Remount();
	void CloseTree();

	// One change in its own transaction (done on success).
	status_t Insert(const std::string& key, off_t value);
	status_t Remove(const std::string& key, off_t value);
	status_t Replace(const std::string& key, off_t value);

	// check_tree_storage, both iteration directions and exact searches
	// against `model`.
	void ExpectMatches(const TreeModel& model);

	static const uint8_t* Bytes(const std::string& key)
	{
		return reinterpret_cast<const uint8_t*>(key.data());
	}
	static uint16_t Length(const std::string& key) { return uint16_t(key.size()); }

	Volume* GetVolume() const { return fHarness.GetVolume(); }

	VolumeHarness fHarness{"kel-treedisk"};
	off_t fTreeID = -1;
	std::unique_ptr<Inode> fInode;
	BPlusTree* fTree = nullptr;

private:
	debugger_hook fPreviousHook = nullptr;
};

}  // namespace kel_test
