// A bounded walk over a volume mounted at "/myfs" through the kernel
// emulation: every directory listed, every node stat'ed (with and without
// following a final link), every file and link read, every node's attributes
// listed and read, a few queries and the consistency checker run when the
// volume answers them.
//
// Shared by the damaged-image suite and the mount fuzz target, both of which
// walk volumes that may be damaged anywhere.  Every step may fail; the walk
// only counts what failed and goes on.  What it must never do is crash, run
// away or leak: every opened descriptor, cookie and node reference is given
// back, and each kind of work stops at the limits given (directory depth,
// entries per directory, nodes, bytes per file and attribute, checker steps),
// so that a sibling cycle or a directory that lists itself ends the walk
// instead of keeping it.
//
// Header only, so that the fuzz target can use it without a library.
#pragma once

#include "core/kel_control.h"
#include "core/kernel_interface.h"
#include "kernel/fsproto.h"
#include "kernel/syscalls.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace volume_walk {

// Copies an entry name of at most B_FILE_NAME_LENGTH bytes (the rest is
// cut) into `name`, which holds one more for the terminator.
inline void copy_name(char (&name)[B_FILE_NAME_LENGTH + 1], const char* from)
{
	const size_t length = strnlen(from, B_FILE_NAME_LENGTH);
	memcpy(name, from, length);
	name[length] = '\0';
}

struct walk_limits {
	int depth = 8;                   // directory levels below the root
	int entriesPerDirectory = 300;   // read_dir calls per directory
	int nodes = 1000;                // nodes stat'ed in all
	size_t fileBytes = 64 * 1024;    // read per file
	int attributesPerNode = 32;
	size_t attributeBytes = 4096;    // read per attribute
	int queryResults = 64;           // per query
	int checkSteps = 2000;           // IOCTL_CHECK_NEXT calls
	bool queries = true;
	bool check = true;
	// Links are followed too (a dangling one counts as a failed step).
	bool followLinks = true;
};

struct walk_result {
	int directories = 0;     // listed to their end (or their limit)
	int entries = 0;         // names read from directories
	int files = 0;           // read to their end (or their limit)
	int links = 0;           // read
	int attributes = 0;      // read
	int queryEntries = 0;
	int checkedNodes = 0;
	bool checkRan = false;   // IOCTL_CHECK_START answered B_OK
	int errors = 0;          // steps that answered an error
};

namespace detail {

// The type bits of a stat's mode.
constexpr uint32_t kTypeMask = 0xF000;
constexpr uint32_t kDirectory = 0x4000;
constexpr uint32_t kFile = 0x8000;
constexpr uint32_t kSymlink = 0xA000;

inline void count(walk_result& result, status_t status)
{
	if (status < B_OK)
		result.errors++;
}

// Reads the attribute directory of the node `id` and every attribute in it,
// through the operations table (the emulation has no system call for
// attribute directories).
inline void WalkAttributes(nspace_id volumeID, void* volume, vnode_id id,
	const walk_limits& limits, walk_result& result)
{
	void* node = nullptr;
	status_t status = get_vnode(volumeID, id, &node);
	count(result, status);
	if (status != B_OK)
		return;
	void* cookie = nullptr;
	if (fs_entry.open_attrdir == nullptr) {
		// Giving back a reference this walk holds: it cannot be missing.
		ignore_status(put_vnode(volumeID, id));
		return;
	}
	status = fs_entry.open_attrdir(volume, node, &cookie);
	count(result, status);
	if (status == B_OK) {
		alignas(8) char buffer[dirent_size(B_FILE_NAME_LENGTH) + 8];
		kernel::dirent* dirent = reinterpret_cast<kernel::dirent*>(buffer);
		std::vector<uint8_t> data(limits.attributeBytes);
		for (int i = 0; i < limits.attributesPerNode; i++) {
			long num = 1;
			status = fs_entry.read_attrdir(volume, node, cookie, &num, dirent, sizeof(buffer));
			count(result, status);
			if (status != B_OK || num != 1)
				break;
			char name[B_FILE_NAME_LENGTH + 1];
			copy_name(name, dirent->d_name);
			attr_info info{};
			status = fs_entry.stat_attr(volume, node, name, &info);
			count(result, status);
			uint32_t type = status == B_OK ? info.type : 0;
			size_t length = data.size();
			status = fs_entry.read_attr(volume, node, name, int(type), data.data(), &length, 0);
			count(result, status);
			if (status == B_OK)
				result.attributes++;
		}
		count(result, fs_entry.close_attrdir(volume, node, cookie));
		count(result, fs_entry.free_attrdircookie(volume, node, cookie));
	}
	// Giving back a reference this walk holds: it cannot be missing.
	ignore_status(put_vnode(volumeID, id));
}

inline void ReadFile(const std::string& path, const walk_limits& limits, walk_result& result)
{
	int fd = sys_open(true, -1, path.c_str(), OPEN_READ_ONLY, 0, false);
	count(result, fd);
	if (fd < 0)
		return;
	uint8_t buffer[4096];
	size_t total = 0;
	ssize_t got = 0;
	while (total < limits.fileBytes
		&& (got = sys_read(true, fd, buffer, sizeof(buffer))) > 0)
		total += size_t(got);
	count(result, status_t(got));
	if (got >= 0)
		result.files++;
	// A read from the far end of the file reaches the last runs directly.
	off_t end = sys_lseek(true, fd, 0, SEEK_END);
	if (end > off_t(sizeof(buffer))) {
		sys_lseek(true, fd, end - off_t(sizeof(buffer)), SEEK_SET);
		count(result, status_t(sys_read(true, fd, buffer, sizeof(buffer))));
	}
	count(result, sys_close(true, fd));
}

inline void RunQueries(const walk_limits& limits, walk_result& result)
{
	static const char* const kQueries[] = {
		"name==*",
		"size>=0",
		"last_modified>0",
		"(name==\"f*\")||(size<100)",
	};
	alignas(8) char buffer[dirent_size(B_FILE_NAME_LENGTH) + 8];
	kernel::dirent* dirent = reinterpret_cast<kernel::dirent*>(buffer);
	for (const char* query : kQueries) {
		void* cookie = nullptr;
		status_t status = sys_open_query(true, -1, "/myfs/.", query, 0, 42, 42, &cookie);
		count(result, status);
		if (status != B_OK)
			continue;
		for (int i = 0; i < limits.queryResults; i++) {
			int got = sys_read_query(true, -1, "/myfs/.", cookie, dirent, sizeof(buffer), 1);
			count(result, got);
			if (got <= 0)
				break;
			result.queryEntries++;
		}
		count(result, sys_close_query(true, -1, "/myfs/.", cookie));
	}
}

inline void RunCheck(const walk_limits& limits, walk_result& result)
{
	int fd = sys_open(true, -1, "/myfs/.", OPEN_READ_ONLY, 0, false);
	count(result, fd);
	if (fd < 0)
		return;
	check_control control;
	memset(&control, 0, sizeof(control));
	// Only a check that started is walked and stopped; a volume without a
	// checker answers the start with an error.
	if (sys_ioctl(true, fd, IOCTL_CHECK_START, &control, sizeof(control)) == B_OK) {
		result.checkRan = true;
		for (int i = 0; i < limits.checkSteps; i++) {
			if (sys_ioctl(true, fd, IOCTL_CHECK_NEXT, &control, sizeof(control)) != B_OK)
				break;
			result.checkedNodes++;
		}
		count(result, sys_ioctl(true, fd, IOCTL_CHECK_STOP, &control, sizeof(control)));
	}
	count(result, sys_close(true, fd));
}

}  // namespace detail

// Walks the volume mounted at "/myfs"; `volume` is the cookie sys_mount
// answered (the core's Volume), `volumeID` its name-space id.
inline walk_result Walk(nspace_id volumeID, void* volume, const walk_limits& limits = {})
{
	using namespace detail;
	walk_result result;
	std::set<int64_t> seen;
	std::vector<std::pair<std::string, int>> directories;  // path, depth
	int nodes = 0;

	kernel::stat st{};
	status_t status = sys_rstat(true, -1, "/myfs", &st, false);
	count(result, status);
	if (status == B_OK) {
		seen.insert(st.st_ino);
		WalkAttributes(volumeID, volume, st.st_ino, limits, result);
	}
	directories.emplace_back("/myfs", 0);

	alignas(8) char buffer[dirent_size(B_FILE_NAME_LENGTH) + 8];
	kernel::dirent* dirent = reinterpret_cast<kernel::dirent*>(buffer);
	while (!directories.empty() && nodes < limits.nodes) {
		std::pair<std::string, int> directory = directories.back();
		directories.pop_back();
		int fd = sys_opendir(true, -1, directory.first.c_str(), false);
		count(result, fd);
		if (fd < 0)
			continue;
		std::vector<std::string> names;
		for (int i = 0; i < limits.entriesPerDirectory; i++) {
			int got = sys_readdir(true, fd, dirent, sizeof(buffer), 1);
			count(result, got);
			if (got != 1)
				break;
			result.entries++;
			char name[B_FILE_NAME_LENGTH + 1];
			copy_name(name, dirent->d_name);
			if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0)
				names.push_back(name);
		}
		count(result, sys_closedir(true, fd));
		result.directories++;

		for (const std::string& name : names) {
			if (nodes++ >= limits.nodes)
				break;
			const std::string path = directory.first + "/" + name;
			status = sys_rstat(true, -1, path.c_str(), &st, false);
			count(result, status);
			if (status != B_OK)
				continue;
			// A node listed twice (a hard link, or a damaged tree that names
			// a node again) is walked once.
			if (!seen.insert(st.st_ino).second)
				continue;
			WalkAttributes(volumeID, volume, st.st_ino, limits, result);
			switch (st.st_mode & kTypeMask) {
				case kDirectory:
					if (directory.second < limits.depth)
						directories.emplace_back(path, directory.second + 1);
					break;
				case kSymlink: {
					char target[B_PATH_NAME_LENGTH];
					ssize_t length = sys_readlink(true, -1, path.c_str(), target, sizeof(target));
					count(result, status_t(length));
					if (length >= 0)
						result.links++;
					kernel::stat followed{};
					if (limits.followLinks)
						count(result, sys_rstat(true, -1, path.c_str(), &followed, true));
					break;
				}
				case kFile:
				default:
					ReadFile(path, limits, result);
					break;
			}
		}
	}

	if (limits.queries)
		RunQueries(limits, result);
	if (limits.check)
		RunCheck(limits, result);
	return result;
}

}  // namespace volume_walk
