// What a mounted volume shows through the system calls, in a form crash tests
// compare: every node reached from the root by sys_opendir/sys_readdir, with
// its stat data (times left out), link contents and the test attribute; and
// checks of the trees behind it (directories and indices).
#pragma once

#include "core/Volume.h"
#include "platform/types.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kel_test {

// The attribute the crash runs write (small, so it lives in the inode).
constexpr const char* kNoteAttribute = "crash:note";

struct VisibleNode {
	int64_t ino = 0;
	uint32_t mode = 0;
	int32_t nlink = 0;
	off_t size = 0;
	std::string link;  // symbolic links: the contents
	bool hasNote = false;
	std::string note;  // regular files: the test attribute

	bool operator==(const VisibleNode& other) const
	{
		return ino == other.ino && mode == other.mode && nlink == other.nlink
			&& size == other.size && link == other.link && hasNote == other.hasNote
			&& note == other.note;
	}
	bool operator!=(const VisibleNode& other) const { return !(*this == other); }
};

// Path below the mount point ("d1/f1") -> node.
using VisibleState = std::map<std::string, VisibleNode>;

// One line per node, for failure messages.
std::string describe_state(const VisibleState& state);

// Walks "/myfs": every directory through sys_opendir/sys_readdir, every entry
// through sys_rstat (the entry's id must be the node's), links through
// sys_readlink, the attribute of regular files through sys_read_attr.  The
// first problem met goes to `problem` (and the walk goes on where it can).
VisibleState read_visible_state(std::string* problem);

// The contents of a regular file below "/myfs"; `ok` false when it cannot be
// read whole.
std::vector<uint8_t> read_file(const std::string& path, bool* ok);

// Checks the trees of the mounted volume: the tree of every directory in
// `state` and of the root, the indices root and every index tree pass the
// tree checker; the "name" index holds exactly the (name, id) pairs of the
// entries of `state`; the "size" index holds exactly the (size, id) pairs of
// its regular files and links.  Answers the first problem, "" when there is none.
std::string check_volume_trees(Volume* volume, const VisibleState& state);

// `size` bytes of a pseudo-random run fixed by `seed`; each test file passes
// its own `salt`, so that two files never hold the same bytes by chance.
std::vector<uint8_t> pattern_bytes(size_t size, uint32_t seed, uint32_t salt);

// Opens the file at `path` (below "/myfs") with `mode` (0644 when it creates
// it), writes `data` and closes it: the first error, `shortWrite` when fewer
// bytes went in, else what the close answers.
status_t write_whole(const std::string& path, const std::vector<uint8_t>& data, int mode,
	status_t shortWrite);

// write_whole for the tests of a full volume: a short write is B_DEVICE_FULL.
status_t write_on_full(const std::string& path, const std::vector<uint8_t>& data, int mode);
// Makes (or empties) the file at `path` and writes `data` into it.
status_t create_on_full(const std::string& path, const std::vector<uint8_t>& data);
// A 200-byte name of `stem` and `i`: a few of them fill a tree node.
std::string long_name(const char* stem, int i);

// Sets the test attribute of the file at `path` (below "/myfs") to `note`.
status_t write_note(const std::string& path, const std::string& note);
// Replaces the test attribute of the file at `path` by `note` in one step
// (IOCTL_SET_ATTRIBUTE); B_ENTRY_NOT_FOUND when the file has none.
status_t set_note(const std::string& path, const std::string& note);

// Runs the consistency checker over the volume mounted at "/myfs" (without
// repairing); "" when it finds nothing, else a line per finding.
std::string checker_problems();

}  // namespace kel_test
