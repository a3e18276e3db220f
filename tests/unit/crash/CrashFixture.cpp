/*
 * Gives crash tests two views of a mounted volume: what a program sees through system calls, and
 * what the volume's own B+trees hold. read_visible_state() walks the directories into a map from
 * path to node, and check_volume_trees() then takes that map as the truth for the name and size
 * indices, so the volume must not change between the two. checker_problems() runs the built-in
 * check through ioctls on its own. The writing helpers return a status, while the checks answer
 * with text that is empty when nothing is wrong. Paths are relative to the mount point.
 */
#include "tests/unit/crash/CrashFixture.h"

#include "core/BPlusTree.h"
#include "core/Inode.h"
#include "core/kel.h"
#include "core/kel_control.h"
#include "core/kernel_interface.h"
#include "kernel/fsproto.h"
#include "kernel/syscalls.h"
#include "tests/support/TreeCheck.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>
#include <utility>

namespace kel_test {

namespace {

// checker_problems() spells this path out itself, so the two must change together.
const std::string kMountPoint = "/myfs";

// An empty path gives the mount point without a trailing slash; "a/b" gives "/myfs/a/b".
std::string full_path(const std::string& path)
{
	return path.empty() ? kMountPoint : kMountPoint + "/" + path;
}

// Keeps the first problem only: the walk goes on after a failure, and later messages must not hide
// where it began. The caller has to start with an empty string.
void note_problem(std::string* problem, const std::string& text)
{
	if (problem->empty())
		*problem = text;
}

bool is_directory(uint32_t mode)
{
	return (mode & S_IFMT_MASK) == S_DIRECTORY;
}

// Compares the whole type field, because a symbolic link carries the file bit too and a test of
// that bit alone would take it for a file.
bool is_file(uint32_t mode)
{
	return (mode & S_IFMT_MASK) == S_FILE;
}

// A file without the attribute is no problem and leaves `hasNote` untouched; any other failure is
// noted. At most 256 bytes of the value are read.
void read_note(const std::string& path, VisibleNode* node, std::string* problem)
{
	int fd = sys_open(true, -1, full_path(path).c_str(), OPEN_READ_ONLY, 0, false);
	if (fd < 0) {
		note_problem(problem, path + ": cannot be opened: " + status_text(fd));
		return;
	}
	char buffer[256];
	ssize_t read = sys_read_attr(true, fd, kNoteAttribute, KEL_STRING_TYPE, buffer,
		sizeof(buffer), 0);
	if (read >= 0) {
		node->hasNote = true;
		// Assigned by length, so zero bytes in the value survive, and an empty attribute still
		// differs from a missing one through `hasNote`.
		node->note.assign(buffer, size_t(read));
	} else if (read != B_ENTRY_NOT_FOUND) {
		note_problem(problem, path + ": the attribute cannot be read: "
			+ status_text(status_t(read)));
	}
	// Closing a descriptor only read from: there is nothing of it left to lose.
	ignore_status(sys_close(true, fd));
}

// Walks depth first. The entries are collected and the directory closed before any child is
// visited, so the recursion holds no descriptors open however deep it goes. Failures are noted and
// the walk continues with what it can still reach.
void walk_directory(const std::string& path, std::set<int64_t>& seen, VisibleState* state,
	std::string* problem)
{
	int fd = sys_opendir(true, -1, full_path(path).c_str(), false);
	if (fd < 0) {
		note_problem(problem, "directory \"" + path + "\" cannot be opened: "
			+ status_text(fd));
		return;
	}
	std::vector<std::pair<std::string, int64_t>> entries;
	// Room for the header and a name of full length, aligned because it is accessed as a dirent.
	alignas(8) char buffer[sizeof(kernel::dirent) + B_FILE_NAME_LENGTH + 8];
	kernel::dirent* dirent = reinterpret_cast<kernel::dirent*>(buffer);
	int count;
	// One entry is asked for per call, so 1 means go on, 0 is the end and a negative count is an
	// error.
	while ((count = sys_readdir(true, fd, dirent, sizeof(buffer), 1)) == 1) {
		std::string name = dirent->d_name;
		if (name != "." && name != "..")
			entries.emplace_back(name, dirent->d_ino);
	}
	if (count < 0)
		note_problem(problem, "directory \"" + path + "\" cannot be read: " + status_text(count));
	// Closing a descriptor only read from: there is nothing of it left to lose.
	ignore_status(sys_closedir(true, fd));

	for (const auto& entry : entries) {
		std::string child = path.empty() ? entry.first : path + "/" + entry.first;
		kernel::stat st{};
		status_t status = sys_rstat(true, -1, full_path(child).c_str(), &st, false);
		if (status != B_OK) {
			note_problem(problem, child + ": cannot be stat'ed: " + status_text(status));
			continue;
		}
		// The number in the directory entry and the one from stat come by different ways and must
		// agree. On a mismatch the node is still recorded, with stat's number.
		if (st.st_ino != entry.second)
			note_problem(problem, child + ": the entry names another node than stat");
		VisibleNode node;
		node.ino = st.st_ino;
		node.mode = st.st_mode;
		node.nlink = st.st_nlink;
		node.size = st.st_size;
		if ((st.st_mode & S_IFMT_MASK) == S_SYMLINK) {
			char target[B_PATH_NAME_LENGTH];
			ssize_t length = sys_readlink(true, -1, full_path(child).c_str(), target,
				sizeof(target));
			// The length is capped at the buffer, so a reported length beyond it cannot make the
			// assignment read past the array.
			if (length < 0)
				note_problem(problem, child + ": the link cannot be read");
			else
				node.link.assign(target, std::min(size_t(length), sizeof(target)));
		} else if (is_file(st.st_mode)) {
			read_note(child, &node, problem);
		}
		(*state)[child] = node;
		if (is_directory(st.st_mode)) {
			// Without this stop, a directory that contains itself through damaged entries would
			// recurse without end. The path itself is already in the state by now.
			if (!seen.insert(st.st_ino).second) {
				note_problem(problem, child + ": a directory reached twice");
				continue;
			}
			walk_directory(child, seen, state, problem);
		}
	}
}

// The keys and values of the tree of `inode`, checked; "" or the problem.
std::string read_tree(Inode* inode, const std::string& what, std::vector<TreeEntry>* entries)
{
	BPlusTree* tree = nullptr;
	status_t status = inode->GetTree(&tree);
	if (status != B_OK)
		return what + ": no tree: " + status_text(status);
	std::string problem = check_tree_storage(*tree, *tree->Storage(), entries);
	if (!problem.empty())
		return what + ": " + problem;
	// Goes through the tree again with the iterator, as a second opinion on the checker's result.
	// Only the number of entries is compared, not their contents.
	std::vector<TreeEntry> forward;
	problem = iterate_tree(*tree, BPLUSTREE_FORWARD, &forward);
	if (!problem.empty())
		return what + ": " + problem;
	if (forward.size() != entries->size())
		return what + ": the iteration and the checker disagree";
	return "";
}

// The same for a node reached by id.
std::string read_tree_of(Volume* volume, int64_t id, const std::string& what,
	std::vector<TreeEntry>* entries)
{
	void* node = nullptr;
	status_t status = get_vnode(volume->ID(), id, &node);
	if (status != B_OK)
		return what + ": cannot be loaded: " + status_text(status);
	// The result is held until the reference is given back, so that happens for a bad tree as
	// well.
	std::string problem = read_tree(static_cast<Inode*>(node), what, entries);
	// Giving back a reference this holds: it cannot be missing.
	ignore_status(put_vnode(volume->ID(), id));
	return problem;
}

std::string last_component(const std::string& path)
{
	size_t slash = path.rfind('/');
	return slash == std::string::npos ? path : path.substr(slash + 1);
}

using Pairs = std::multiset<std::pair<std::string, int64_t>>;

// Flattens the entries: a key with the values 5 and 9 becomes two pairs. A multiset keeps
// duplicates, so a pair held twice does not equal the same pair held once.
Pairs pairs_of(const std::vector<TreeEntry>& entries)
{
	Pairs pairs;
	for (const TreeEntry& entry : entries) {
		for (int64_t value : entry.values)
			pairs.emplace(entry.key, value);
	}
	return pairs;
}

std::string describe_pairs(const Pairs& pairs)
{
	std::ostringstream out;
	for (const auto& pair : pairs)
		out << " (" << pair.first << ", " << pair.second << ")";
	return out.str();
}

// Size keys are the raw bytes of an int64_t, unreadable as text. They are copied out because
// string data need not be aligned for one; a shorter key leaves the other bytes zero.
std::string describe_sizes(const Pairs& pairs)
{
	std::ostringstream out;
	for (const auto& pair : pairs) {
		int64_t size = 0;
		memcpy(&size, pair.first.data(), std::min(pair.first.size(), sizeof(size)));
		out << " (" << size << ", " << pair.second << ")";
	}
	return out.str();
}

// Builds the key from the eight bytes in host order, zeros included, so that it compares equal to
// a key of the size index. describe_sizes() is the way back.
std::string int64_key(int64_t value)
{
	return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}

}  // namespace

std::string describe_state(const VisibleState& state)
{
	std::ostringstream out;
	for (const auto& entry : state) {
		const VisibleNode& node = entry.second;
		// std::dec undoes std::oct, which would otherwise stick to the stream and print a link
		// count of 10 as 12.
		out << "  " << entry.first << ": ino " << node.ino << " mode 0" << std::oct
			<< node.mode << std::dec << " nlink " << node.nlink << " size " << node.size;
		if (!node.link.empty())
			out << " -> " << node.link;
		if (node.hasNote)
			out << " note \"" << node.note << "\"";
		out << "\n";
	}
	return out.str();
}

// When `problem` is set the state may be partial: nodes that could not be stat'ed and the contents
// of unreadable directories are absent.
VisibleState read_visible_state(std::string* problem)
{
	VisibleState state;
	std::set<int64_t> seen;
	walk_directory("", seen, &state, problem);
	return state;
}

// `ok` becomes true only if reading ended at the end of the file. After an error the bytes read so
// far are still returned, and an empty file differs from a failed open only by `ok`.
std::vector<uint8_t> read_file(const std::string& path, bool* ok)
{
	std::vector<uint8_t> data;
	*ok = false;
	int fd = sys_open(true, -1, full_path(path).c_str(), OPEN_READ_ONLY, 0, false);
	if (fd < 0)
		return data;
	uint8_t buffer[4096];
	ssize_t got;
	while ((got = sys_read(true, fd, buffer, sizeof(buffer))) > 0)
		data.insert(data.end(), buffer, buffer + got);
	*ok = got == 0;
	// Closing a descriptor only read from: there is nothing of it left to lose.
	ignore_status(sys_close(true, fd));
	return data;
}

// The same arguments give the same bytes, so a test can recompute what a file should hold instead
// of keeping it. Unsigned arithmetic wraps by definition. Bits 16 to 23 are used because the low
// bits of such a generator repeat quickly; seed 0 with salt 0 starts with 0, 220.
std::vector<uint8_t> pattern_bytes(size_t size, uint32_t seed, uint32_t salt)
{
	std::vector<uint8_t> data(size);
	uint32_t x = seed * 2654435761u + salt;
	for (size_t i = 0; i < size; i++) {
		x = x * 1103515245u + 12345u;
		data[i] = uint8_t(x >> 16);
	}
	return data;
}

// The file is closed before any result is judged, so no path leaks the descriptor. A write error
// wins over a short write, and that over the status of the close. With 1000 of 4096 bytes written
// the answer is `shortWrite`, as a short write brings no error code of its own.
status_t write_whole(const std::string& path, const std::vector<uint8_t>& data, int mode,
	status_t shortWrite)
{
	int fd = sys_open(true, -1, full_path(path).c_str(), mode, 0644, false);
	if (fd < 0)
		return fd;
	ssize_t written = sys_write(true, fd, data.data(), data.size());
	status_t closed = sys_close(true, fd);
	if (written < 0)
		return status_t(written);
	if (size_t(written) != data.size())
		return shortWrite;
	return closed;
}

// Treats a short write as a full device, so callers see one status whether the write failed
// outright or stopped partway.
status_t write_on_full(const std::string& path, const std::vector<uint8_t>& data, int mode)
{
	return write_whole(path, data, mode, B_DEVICE_FULL);
}

status_t create_on_full(const std::string& path, const std::vector<uint8_t>& data)
{
	return write_on_full(path, data, OPEN_CREATE | OPEN_TRUNCATE | OPEN_WRITE_ONLY);
}

// The name is always 200 characters: "f" and 7 give "f7-" and 197 times 'x'. Stem and number must
// fit within that, or the resize cuts off the number that tells names apart.
std::string long_name(const char* stem, int i)
{
	std::string name = std::string(stem) + std::to_string(i) + "-";
	name.resize(200, 'x');
	return name;
}

status_t write_note(const std::string& path, const std::string& note)
{
	int fd = sys_open(true, -1, full_path(path).c_str(), OPEN_READ_WRITE, 0, false);
	if (fd < 0)
		return fd;
	ssize_t written = sys_write_attr(true, fd, kNoteAttribute, KEL_STRING_TYPE, note.data(),
		note.size(), 0);
	status_t closed = sys_close(true, fd);
	if (written < 0)
		return status_t(written);
	return closed;
}

// Sets the attribute that write_note() writes, but in a single ioctl carrying name, type and value
// together. An error of the request wins over one of the close.
status_t set_note(const std::string& path, const std::string& note)
{
	int fd = sys_open(true, -1, full_path(path).c_str(), OPEN_READ_WRITE, 0, false);
	if (fd < 0)
		return fd;
	set_attribute_request request{};
	request.name = kNoteAttribute;
	request.type = KEL_STRING_TYPE;
	// The request only points into `note`, which has to stay unchanged until the ioctl returns.
	request.value = note.data();
	request.length = note.size();
	request.flags = KEL_SET_ATTRIBUTE_REPLACE;
	status_t status = sys_ioctl(true, fd, IOCTL_SET_ATTRIBUTE, &request, sizeof(request));
	status_t closed = sys_close(true, fd);
	return status != B_OK ? status : closed;
}

std::string check_volume_trees(Volume* volume, const VisibleState& state)
{
	// Directories: every entry but "." and ".." is a node of the state.
	std::vector<TreeEntry> entries;
	std::string problem = read_tree(volume->RootNode(), "the root directory", &entries);
	if (!problem.empty())
		return problem;
	for (const auto& entry : state) {
		if (!is_directory(entry.second.mode))
			continue;
		std::vector<TreeEntry> directory;
		problem = read_tree_of(volume, entry.second.ino, "directory " + entry.first, &directory);
		if (!problem.empty())
			return problem;
	}

	// The indices.
	if (volume->IndicesNode() == nullptr)
		return "the volume has no indices root";
	std::vector<TreeEntry> indices;
	problem = read_tree(volume->IndicesNode(), "the indices root", &indices);
	if (!problem.empty())
		return problem;
	Pairs names;
	Pairs sizes;
	// Builds what the indices should hold from the visible state. The root is not part of the
	// state, so a name index that listed it would be reported.
	for (const auto& entry : state) {
		names.emplace(last_component(entry.first), entry.second.ino);
		// Symbolic links carry the file bit and are indexed by size too.
		if ((entry.second.mode & S_FILE) != 0)
			sizes.emplace(int64_key(entry.second.size), entry.second.ino);
	}
	bool checkedNames = false;
	bool checkedSizes = false;
	for (const TreeEntry& index : indices) {
		// An index name must lead to exactly one node; the first value is used below without
		// another test.
		if (index.values.size() != 1)
			return "index " + index.key + " has " + std::to_string(index.values.size())
				+ " nodes";
		std::vector<TreeEntry> keys;
		// The tree of each index is read and checked, also of those whose contents are not
		// compared with the state.
		problem = read_tree_of(volume, index.values[0], "index " + index.key, &keys);
		if (!problem.empty())
			return problem;
		if (index.key == "name") {
			checkedNames = true;
			Pairs held = pairs_of(keys);
			if (held != names)
				return "the name index holds" + describe_pairs(held)
					+ "\n  the volume has" + describe_pairs(names);
		} else if (index.key == "size") {
			checkedSizes = true;
			Pairs held = pairs_of(keys);
			if (held != sizes)
				return "the size index holds" + describe_sizes(held)
					+ "\n  the files have" + describe_sizes(sizes);
		}
	}
	// The loop compares only indices it meets, so without these flags a volume that lost one would
	// pass.
	if (!checkedNames || !checkedSizes)
		return "the name or the size index is missing";
	return "";
}

// The checker's whole run over the mounted volume; "" when it finds nothing.
std::string checker_problems()
{
	int fd = sys_open(true, -1, "/myfs/.", OPEN_READ_ONLY, 0, false);
	if (fd < 0)
		return "cannot open the root";
	// The same structure goes through start, next and stop, and brings back the results of each
	// step.
	check_control control{};
	std::string problems;
	status_t status = sys_ioctl(true, fd, IOCTL_CHECK_START, &control, sizeof(control));
	if (status != B_OK)
		problems += "check start: " + std::to_string(status) + "\n";
	// Each B_OK reports one checked node. B_ENTRY_NOT_FOUND is the normal end; another status ends
	// the loop too and is reported below. If the start failed, no step is made.
	while (status == B_OK
		&& (status = sys_ioctl(true, fd, IOCTL_CHECK_NEXT, &control, sizeof(control))) == B_OK) {
		if (control.errors != 0 || control.status != B_OK) {
			problems += std::string(control.name) + ": errors " + std::to_string(control.errors)
				+ ", status " + std::to_string(control.status) + "\n";
		}
	}
	if (status != B_ENTRY_NOT_FOUND)
		problems += "check step: " + std::to_string(status) + "\n";
	// Stopped even after a failed step. The block counts are looked at only after this call.
	status = sys_ioctl(true, fd, IOCTL_CHECK_STOP, &control, sizeof(control));
	if (status != B_OK)
		problems += "check stop: " + std::to_string(status) + "\n";
	if (control.stats.missing != 0 || control.stats.already_set != 0
		|| control.stats.freed != 0) {
		problems += "blocks: " + std::to_string(control.stats.missing) + " missing, "
			+ std::to_string(control.stats.already_set) + " doubly used, "
			+ std::to_string(control.stats.freed) + " marked but unused\n";
	}
	// Closing a descriptor only read from: there is nothing of it left to lose.
	ignore_status(sys_close(true, fd));
	return problems;
}

}  // namespace kel_test
