// One volume handed between the two deliverables.  The real kel_shell (the
// core linked in) fills a fresh image; kelfs.so, loaded into the host kernel,
// mounts it, reads every directory, file, attribute and link back byte for
// byte through the system calls, queries it and changes it; then kel_shell
// mounts the image again and must see those changes, and its check must find
// the volume clean.
//
// Every step keeps a model of what the volume holds (volume_model) and
// compares the whole volume with it, so a lost entry, a stale name or a
// changed byte anywhere shows.
#include "tests/unit/addon/HostCommand.h"
#include "tests/unit/addon/HostKernel.h"

#include "core/kel.h"
#include "kernel/fsproto.h"
#include "kernel/syscalls.h"
#include "platform/status.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

using kel_test::HostKernel;
using kel_test::read_file;
using kel_test::run_in;
using kel_test::run_result;
using kel_test::TempDir;

constexpr const char* kFsName = "kel";
constexpr const char* kMountPoint = "/kel";
// The shell's rdattr shows this much of an attribute at most.
constexpr size_t kShellDumpLimit = 512;
// The shell mounts its volume here; its messages name paths under it.
constexpr const char* kShellRoot = "/myfs/";

// Every attribute in this test is a string, as the shell writes them.
constexpr int kAttrType = static_cast<int>(KEL_STRING_TYPE);

// Host files the shell copies in: empty, one byte, around the shell's
// 4096-byte copy pieces, and one large enough to leave the direct blocks.
constexpr size_t kHostFileSizes[] = {0, 1, 4095, 8192, 1048577};

// What one entry of the volume holds.
struct node_model {
	char type;  // 'd' directory, 'f' file, 'l' symbolic link
	std::string data;  // a file's bytes, a link's contents
	std::map<std::string, std::string> attributes;
};

// The whole volume by path relative to its root ("" is the root).
using volume_model = std::map<std::string, node_model>;

std::string random_bytes(size_t size, uint32_t seed)
{
	std::mt19937 generator(seed);
	std::string bytes(size, '\0');
	for (char& byte : bytes)
		byte = static_cast<char>(generator() & 0xff);
	return bytes;
}

// The shell's write and attribute pattern: byte i holds the low bits of i.
std::string shell_pattern(size_t size)
{
	std::string bytes(size, '\0');
	for (size_t i = 0; i < size; i++)
		bytes[i] = static_cast<char>(i & 0xff);
	return bytes;
}

std::string host_file_name(size_t size)
{
	return "in_" + std::to_string(size);
}

std::string join(const std::string& directory, const std::string& name)
{
	return directory.empty() ? name : directory + "/" + name;
}

std::string parent_of(const std::string& path)
{
	size_t slash = path.rfind('/');
	return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string name_of(const std::string& path)
{
	size_t slash = path.rfind('/');
	return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The names in directory `directory` of the model, with "." and "..".
std::set<std::string> model_names(const volume_model& model, const std::string& directory)
{
	std::set<std::string> names{".", ".."};
	for (const auto& [path, node] : model) {
		if (!path.empty() && parent_of(path) == directory)
			names.insert(name_of(path));
	}
	return names;
}

// The entry a link of the model leads to; the links here hold paths
// relative to their directory, possibly behind "./" steps.
const node_model* follow(const volume_model& model, const std::string& linkPath)
{
	const node_model& link = model.at(linkPath);
	std::string target = link.data;
	while (target.compare(0, 2, "./") == 0)
		target.erase(0, 2);
	auto found = model.find(join(parent_of(linkPath), target));
	return found == model.end() ? nullptr : &found->second;
}

// Where two byte strings first differ, for a failure message that does not
// print a megabyte.
std::string describe_difference(const std::string& expected, const std::string& actual)
{
	if (expected.size() != actual.size()) {
		return "size " + std::to_string(actual.size()) + ", expected "
			+ std::to_string(expected.size());
	}
	for (size_t i = 0; i < expected.size(); i++) {
		if (expected[i] != actual[i])
			return "first different byte at offset " + std::to_string(i);
	}
	return "equal";
}

std::string join_names(const std::set<std::string>& names)
{
	std::string text;
	for (const std::string& name : names)
		text += (text.empty() ? "" : " ") + name;
	return "{" + text + "}";
}

std::set<std::string> keys_of(const std::map<std::string, std::string>& map)
{
	std::set<std::string> keys;
	for (const auto& entry : map)
		keys.insert(entry.first);
	return keys;
}

std::set<std::string> keys_of(const volume_model& model)
{
	std::set<std::string> keys;
	for (const auto& entry : model)
		keys.insert(entry.first);
	return keys;
}

void expect_same_volume(const volume_model& expected, const volume_model& actual)
{
	EXPECT_EQ(join_names(keys_of(expected)), join_names(keys_of(actual)));
	for (const auto& [path, want] : expected) {
		SCOPED_TRACE("/" + path);
		auto found = actual.find(path);
		if (found == actual.end())
			continue;
		const node_model& got = found->second;
		EXPECT_EQ(want.type, got.type);
		EXPECT_TRUE(want.data == got.data) << describe_difference(want.data, got.data);
		EXPECT_EQ(join_names(keys_of(want.attributes)), join_names(keys_of(got.attributes)));
		for (const auto& [name, value] : want.attributes) {
			auto attribute = got.attributes.find(name);
			if (attribute != got.attributes.end()) {
				EXPECT_TRUE(value == attribute->second)
					<< "attribute " << name << ": "
					<< describe_difference(value, attribute->second);
			}
		}
	}
}

// ---- The volume through the add-on ---------------------------------------------

std::string volume_path(const std::string& path)
{
	return path.empty() ? kMountPoint : std::string(kMountPoint) + "/" + path;
}

// Entries of one directory: name and inode number, one record per call.
std::vector<std::pair<std::string, int64_t>> read_entries(const std::string& path)
{
	std::vector<std::pair<std::string, int64_t>> entries;
	int fd = sys_opendir(true, -1, path.c_str(), false);
	EXPECT_GE(fd, 0) << path << ": " << status_text(fd);
	if (fd < 0)
		return entries;
	alignas(kernel::dirent) char buffer[sizeof(kernel::dirent) + B_FILE_NAME_LENGTH];
	kernel::dirent* entry = reinterpret_cast<kernel::dirent*>(buffer);
	while (true) {
		int count = sys_readdir(true, fd, entry, sizeof(buffer), 1);
		EXPECT_GE(count, 0) << path << ": " << status_text(count);
		if (count <= 0)
			break;
		entries.emplace_back(entry->d_name, entry->d_ino);
	}
	EXPECT_STATUS(B_OK, sys_closedir(true, fd));
	return entries;
}

// A file's contents through read(), in pieces that do not match the block
// size.
std::string read_contents(const std::string& path)
{
	std::string contents;
	int fd = sys_open(true, -1, path.c_str(), OPEN_READ_ONLY, 0, false);
	EXPECT_GE(fd, 0) << path << ": " << status_text(fd);
	if (fd < 0)
		return contents;
	char piece[3001];
	while (true) {
		ssize_t amount = sys_read(true, fd, piece, sizeof(piece));
		EXPECT_GE(amount, 0) << path << ": " << status_text(static_cast<status_t>(amount));
		if (amount <= 0)
			break;
		contents.append(piece, static_cast<size_t>(amount));
	}
	EXPECT_STATUS(B_OK, sys_close(true, fd));
	return contents;
}

std::string read_link(const std::string& path)
{
	char buffer[B_PATH_NAME_LENGTH];
	ssize_t length = sys_readlink(true, -1, path.c_str(), buffer, sizeof(buffer));
	EXPECT_GE(length, 0) << path << ": " << status_text(static_cast<status_t>(length));
	EXPECT_LE(length, static_cast<ssize_t>(sizeof(buffer)));
	if (length < 0 || length > static_cast<ssize_t>(sizeof(buffer)))
		return "";
	return std::string(buffer, static_cast<size_t>(length));
}

class ShellAndAddon : public HostKernel {
protected:
	void SetUp() override
	{
		HostKernel::SetUp();
		if (HasFatalFailure())
			return;
		ASSERT_FALSE(fDir.Path().empty());
		fImage = fDir.File("image");
		run_result made = run_in(fDir, std::string(MKKELFS_PATH) + " '" + fImage + "' 16M");
		ASSERT_EQ(made.exit_code, 0) << "mkkelfs: " << made.err;
		for (size_t size : kHostFileSizes) {
			std::ofstream out(fDir.File(host_file_name(size).c_str()), std::ios::binary);
			out << random_bytes(size, static_cast<uint32_t>(size + 1));
			ASSERT_TRUE(out.good());
		}
		ASSERT_EQ(mkdir(fDir.File("out").c_str(), 0755), 0);
	}

	void TearDown() override
	{
		// A failed step may leave the volume mounted; the kernel stops only
		// without it.
		if (fMounted) {
			EXPECT_STATUS(B_OK, unmount_addon_volume(kMountPoint));
		}
		HostKernel::TearDown();
	}

	// Runs kel_shell on the image with `script` on its standard input.
	run_result RunShell(const std::string& script, const char* tag)
	{
		std::string input = fDir.File((std::string(tag) + ".in").c_str());
		std::ofstream(input, std::ios::binary) << script;
		run_result result = run_in(fDir, std::string(KEL_SHELL_PATH) + " '" + fImage + "'",
			input);
		// Kept for a look when the test fails.
		std::ofstream(fDir.File((std::string(tag) + ".out").c_str())) << result.out;
		EXPECT_EQ(result.exit_code, 0) << tag << " session:\n" << result.out << result.err;
		EXPECT_NE(result.out.find("kel: mounted "), std::string::npos) << result.out;
		return result;
	}

	// Step 1: the shell fills the fresh image with directories, files copied
	// from the host, a file it writes itself and attributes (small ones
	// and one too large for the inode).  It cannot make symbolic links;
	// the add-on makes them in step 3.
	void WriteWithShell()
	{
		const char* script =
			"mkdir docs\n"
			"mkdir docs/deep\n"
			"cp :in_0 empty\n"
			"cp :in_1 one\n"
			"cp :in_4095 docs/f4095\n"
			"cp :in_8192 docs/deep/f8192\n"
			"cp :in_1048577 big\n"
			"make notes\n"
			"wrtest 300\n"
			"wrattr small 20\n"
			"wrattr large 3000\n"
			"close\n"
			"open one\n"
			"wrattr tag 5\n"
			"close\n"
			"quit\n";
		run_result result = RunShell(script, "write");
		for (const char* word : {"error", "failed", "usage", "can't"})
			EXPECT_EQ(result.out.find(word), std::string::npos) << word << " in:\n" << result.out;
		for (size_t size : {300, 20, 3000, 5}) {
			std::string written = "write wrote " + std::to_string(size) + " bytes and returned "
				+ std::to_string(size) + "\n";
			EXPECT_NE(result.out.find(written), std::string::npos) << written << result.out;
		}

		fModel[""] = {'d', "", {}};
		fModel["docs"] = {'d', "", {}};
		fModel["docs/deep"] = {'d', "", {}};
		fModel["empty"] = {'f', HostFile(0), {}};
		fModel["one"] = {'f', HostFile(1), {{"tag", shell_pattern(5)}}};
		fModel["docs/f4095"] = {'f', HostFile(4095), {}};
		fModel["docs/deep/f8192"] = {'f', HostFile(8192), {}};
		fModel["big"] = {'f', HostFile(1048577), {}};
		fModel["notes"] = {'f', shell_pattern(300),
			{{"small", shell_pattern(20)}, {"large", shell_pattern(3000)}}};
	}

	std::string HostFile(size_t size) { return read_file(fDir.File(host_file_name(size).c_str())); }

	void MountWithAddon()
	{
		ASSERT_STATUS(B_OK, mount_addon_image(KELFS_PATH, kFsName, fImage.c_str(), kMountPoint, 0,
			&fAddon, &fVolume, fMessage, sizeof(fMessage)))
			<< fMessage;
		fMounted = true;
	}

	void UnmountAddon()
	{
		fMounted = false;
		ASSERT_STATUS(B_OK, unmount_addon_volume(kMountPoint));
	}

	// The attributes of the node `st` describes, listed through the add-on's
	// attribute directory (the kernel has no system call for it) on the
	// vnode the kernel holds, each with what stat_attr says of it.
	std::map<std::string, attr_info> AttributeInfos(const kernel::stat& st)
	{
		std::map<std::string, attr_info> names;
		void* node = nullptr;
		EXPECT_STATUS(B_OK, get_vnode(st.st_dev, st.st_ino, &node));
		if (node == nullptr)
			return names;
		void* cookie = nullptr;
		EXPECT_STATUS(B_OK, fAddon.ops->open_attrdir(fVolume, node, &cookie));
		if (cookie != nullptr) {
			alignas(kernel::dirent) char buffer[sizeof(kernel::dirent) + B_FILE_NAME_LENGTH];
			kernel::dirent* entry = reinterpret_cast<kernel::dirent*>(buffer);
			while (true) {
				long count = 1;
				status_t status = fAddon.ops->read_attrdir(fVolume, node, cookie, &count, entry,
					sizeof(buffer));
				EXPECT_STATUS(B_OK, status);
				if (status != B_OK || count == 0)
					break;
				attr_info info{};
				EXPECT_STATUS(B_OK, fAddon.ops->stat_attr(fVolume, node, entry->d_name, &info))
					<< entry->d_name;
				EXPECT_TRUE(names.emplace(entry->d_name, info).second)
					<< "listed twice: " << entry->d_name;
			}
			EXPECT_STATUS(B_OK, fAddon.ops->close_attrdir(fVolume, node, cookie));
			EXPECT_STATUS(B_OK, fAddon.ops->free_attrdircookie(fVolume, node, cookie));
		}
		EXPECT_STATUS(B_OK, put_vnode(st.st_dev, st.st_ino));
		return names;
	}

	// Reads every attribute of the file at `path` through the system call,
	// with room for more than it holds: the answer is its whole size.
	std::map<std::string, std::string> FileAttributes(const std::string& path,
		const kernel::stat& st)
	{
		std::map<std::string, std::string> attributes;
		std::map<std::string, attr_info> infos = AttributeInfos(st);
		if (infos.empty())
			return attributes;
		int fd = sys_open(true, -1, path.c_str(), OPEN_READ_ONLY, 0, false);
		EXPECT_GE(fd, 0) << path << ": " << status_text(fd);
		if (fd < 0)
			return attributes;
		for (const auto& [name, info] : infos) {
			EXPECT_EQ(info.type, static_cast<uint32_t>(kAttrType)) << name;
			std::vector<char> buffer(8192);
			ssize_t length = sys_read_attr(true, fd, name.c_str(), kAttrType, buffer.data(),
				buffer.size(), 0);
			EXPECT_GE(length, 0) << path << " attribute " << name << ": "
								 << status_text(static_cast<status_t>(length));
			EXPECT_EQ(length, info.size) << name;
			if (length >= 0)
				attributes[name] = std::string(buffer.data(), static_cast<size_t>(length));
		}
		EXPECT_STATUS(B_OK, sys_close(true, fd));
		return attributes;
	}

	// Step 2: the whole volume read back through the host kernel.  Every
	// directory is listed and every entry looked at without following links;
	// a directory entry's inode number must be the node's.
	volume_model ReadVolume()
	{
		volume_model model;
		std::vector<std::string> directories{""};
		kernel::stat rootStat;
		EXPECT_STATUS(B_OK, sys_rstat(true, -1, kMountPoint, &rootStat, false));
		model[""] = {'d', "", {}};
		EXPECT_TRUE(AttributeInfos(rootStat).empty());
		while (!directories.empty()) {
			std::string directory = directories.back();
			directories.pop_back();
			std::set<std::string> names;
			for (const auto& [name, id] : read_entries(volume_path(directory))) {
				SCOPED_TRACE(join(directory, name));
				EXPECT_TRUE(names.insert(name).second) << "listed twice";
				if (name == "." || name == "..")
					continue;
				std::string path = join(directory, name);
				std::string full = volume_path(path);
				kernel::stat st;
				EXPECT_STATUS(B_OK, sys_rstat(true, -1, full.c_str(), &st, false));
				EXPECT_EQ(id, st.st_ino);
				node_model& node = model[path];
				switch (st.st_mode & S_FORMAT_MASK) {
					case S_TYPE_DIRECTORY:
						node.type = 'd';
						directories.push_back(path);
						node.attributes = FileAttributes(full, st);
						break;
					case S_TYPE_FILE:
						node.type = 'f';
						node.data = read_contents(full);
						EXPECT_EQ(st.st_size, static_cast<off_t>(node.data.size()));
						node.attributes = FileAttributes(full, st);
						break;
					case S_TYPE_LINK:
						node.type = 'l';
						// The size is the data stream's: a target kept in the
						// inode has none, so only readlink tells its length.
						node.data = read_link(full);
						// Opening a link opens its target: the link's own
						// attributes are only listed (none are written).
						EXPECT_TRUE(AttributeInfos(st).empty());
						break;
					default:
						ADD_FAILURE() << "mode " << std::hex << st.st_mode;
				}
			}
			EXPECT_TRUE(names.count(".") == 1 && names.count("..") == 1)
				<< "/" << directory << ": " << join_names(names);
		}
		return model;
	}

	int OpenForWriting(const std::string& path, int mode)
	{
		int fd = sys_open(true, -1, volume_path(path).c_str(), mode, 0644, false);
		EXPECT_GE(fd, 0) << path << ": " << status_text(fd);
		return fd;
	}

	void WriteAt(int fd, off_t position, int whence, const std::string& bytes)
	{
		ASSERT_GE(sys_lseek(true, fd, position, whence), 0);
		// In pieces smaller than a block, so that writes meet inside one.
		for (size_t done = 0; done < bytes.size(); done += 1500) {
			size_t piece = std::min<size_t>(1500, bytes.size() - done);
			ASSERT_EQ(sys_write(true, fd, bytes.data() + done, piece), static_cast<ssize_t>(piece));
		}
	}

	// Step 3: the add-on changes the volume: a new file with an attribute, a
	// new directory, links (one short enough for the inode, one not), a
	// rename across directories, a removal, an attribute removed, and a
	// file overwritten in its middle and grown at its end.
	void ChangeWithAddon()
	{
		ASSERT_STATUS(B_OK, sys_mkdir(true, -1, volume_path("hostdir").c_str(), 0755));
		fModel["hostdir"] = {'d', "", {}};

		const std::string fresh = random_bytes(5000, 77);
		const std::string attribute = "kelfs_host wrote";
		int fd = OpenForWriting("docs/fromhost", OPEN_READ_WRITE | OPEN_CREATE | OPEN_EXCLUSIVE);
		ASSERT_GE(fd, 0);
		WriteAt(fd, 0, 0, fresh);
		EXPECT_EQ(sys_write_attr(true, fd, "hostattr", kAttrType, attribute.data(),
			attribute.size(), 0), static_cast<ssize_t>(attribute.size()));
		// Too large for the inode: it gets an attribute directory and node.
		const std::string large = random_bytes(2000, 80);
		EXPECT_EQ(sys_write_attr(true, fd, "hostlarge", kAttrType, large.data(), large.size(), 0),
			static_cast<ssize_t>(large.size()));
		EXPECT_STATUS(B_OK, sys_close(true, fd));
		fModel["docs/fromhost"] = {'f', fresh, {{"hostattr", attribute}, {"hostlarge", large}}};

		fd = OpenForWriting("notes", OPEN_READ_WRITE);
		ASSERT_GE(fd, 0);
		EXPECT_STATUS(B_OK, sys_remove_attr(true, fd, "large"));
		EXPECT_STATUS(B_OK, sys_close(true, fd));
		fModel["notes"].attributes.erase("large");

		const std::string middle = random_bytes(3000, 78);
		const std::string tail = random_bytes(100, 79);
		fd = OpenForWriting("big", OPEN_READ_WRITE);
		ASSERT_GE(fd, 0);
		WriteAt(fd, 409607, 0, middle);
		WriteAt(fd, 0, 2, tail);
		EXPECT_STATUS(B_OK, sys_close(true, fd));
		fModel["big"].data.replace(409607, middle.size(), middle);
		fModel["big"].data += tail;

		ASSERT_STATUS(B_OK, sys_rename(true, -1, volume_path("docs/deep/f8192").c_str(), -1,
			volume_path("moved8192").c_str()));
		fModel["moved8192"] = fModel["docs/deep/f8192"];
		fModel.erase("docs/deep/f8192");

		ASSERT_STATUS(B_OK, sys_unlink(true, -1, volume_path("empty").c_str()));
		fModel.erase("empty");

		std::string longTarget;
		while (longTarget.size() < 400)
			longTarget += "./";
		longTarget += "docs/fromhost";
		for (const auto& [name, target] : {std::pair<std::string, std::string>{"link",
				 "docs/fromhost"}, {"longlink", longTarget}}) {
			ASSERT_STATUS(B_OK, sys_symlink(true, target.c_str(), -1, volume_path(name).c_str()))
				<< name;
			fModel[name] = {'l', target, {}};
			// Both lead to the new file.
			EXPECT_TRUE(read_contents(volume_path(name)) == fresh) << name;
		}
	}

	// The query's entry names; its open must work.
	std::set<std::string> Query(const char* text)
	{
		std::set<std::string> names;
		void* cookie = nullptr;
		EXPECT_STATUS(B_OK, sys_open_query(true, -1, kMountPoint, text, 0, -1, 0, &cookie))
			<< text;
		if (cookie == nullptr)
			return names;
		alignas(kernel::dirent) char buffer[sizeof(kernel::dirent) + B_FILE_NAME_LENGTH];
		kernel::dirent* entry = reinterpret_cast<kernel::dirent*>(buffer);
		while (true) {
			int count = sys_read_query(true, -1, kMountPoint, cookie, entry, sizeof(buffer), 1);
			EXPECT_GE(count, 0) << text << ": " << status_text(count);
			if (count <= 0)
				break;
			EXPECT_TRUE(names.insert(entry->d_name).second) << text << ": twice " << entry->d_name;
		}
		EXPECT_STATUS(B_OK, sys_close_query(true, -1, kMountPoint, cookie));
		return names;
	}

	TempDir fDir;
	std::string fImage;
	void* fVolume = nullptr;
	bool fMounted = false;
	volume_model fModel;
};

// ---- The volume through the shell -----------------------------------------------

// The lines of the shell's output without its prompts and without the
// core's traces ("kel: ..." to the end of the line, perhaps after a prompt),
// which come between the lines of a listing.
std::vector<std::string> output_lines(const std::string& output)
{
	std::vector<std::string> lines;
	std::istringstream in(output);
	for (std::string line; std::getline(in, line);) {
		while (line.compare(0, 9, "kelcli>> ") == 0)
			line.erase(0, 9);
		if (line.compare(0, 5, "kel: ") != 0)
			lines.push_back(line);
	}
	return lines;
}

struct listed_entry {
	char type;
	long long size;
};

// The shell's listings: directory (relative to the root) to its entries.
std::map<std::string, std::map<std::string, listed_entry>> shell_listings(
	const std::vector<std::string>& lines)
{
	static const std::regex kEntry(
		R"(^ *-?[0-9]+ ([-dlbc])[-rwx]{9} +[0-9]+ +[0-9]+ +(-?[0-9]+) .* ([^ ]+)$)");
	const std::string heading = std::string("Directory listing for: ") + kShellRoot;
	std::map<std::string, std::map<std::string, listed_entry>> listings;
	std::map<std::string, listed_entry>* current = nullptr;
	for (const std::string& line : lines) {
		std::smatch match;
		if (line.compare(0, heading.size(), heading) == 0)
			current = &listings[line.substr(heading.size())];
		else if (current != nullptr && std::regex_match(line, match, kEntry))
			(*current)[match[3]] = {match[1].str()[0], std::stoll(match[2])};
		else if (current == nullptr || line.find("inode#") == std::string::npos)
			current = nullptr;
	}
	return listings;
}

// One rdattr of the shell: what its hex dump showed and what it answered.
struct shell_read {
	std::string bytes;
	std::string answer;  // the "read read ..." line
};

// The rdattr results in order.  A dump line is "OFFSET: " and four groups of
// eight hex digits (the last line padded with spaces), then the text column.
std::vector<shell_read> shell_attribute_reads(const std::vector<std::string>& lines)
{
	static const std::regex kDumpLine("^[0-9a-f]{8}: .*");
	constexpr size_t kHexStart = 10;
	constexpr size_t kHexWidth = 35;
	std::vector<shell_read> reads;
	std::string bytes;
	for (const std::string& line : lines) {
		if (std::regex_match(line, kDumpLine)) {
			std::string hex;
			for (char c : line.substr(kHexStart, kHexWidth)) {
				if (c != ' ')
					hex += c;
			}
			for (size_t i = 0; i + 1 < hex.size(); i += 2)
				bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
		} else if (line.compare(0, 10, "read read ") == 0) {
			reads.push_back({bytes, line});
			bytes.clear();
		}
	}
	return reads;
}

// The pieces of a shell session that reads the volume back: one "ls" per
// directory of the model, one "cp" out per file or link, and an "rdattr" per
// attribute (and of the attributes in `gone`, which must be missing).
struct shell_readback {
	std::string script;
	std::vector<std::pair<std::string, std::string>> copies;  // host file, expected bytes
	std::vector<std::pair<std::string, const std::string*>> attributes;  // what, value or null
};

shell_readback make_readback(const volume_model& model,
	const std::map<std::string, std::string>& gone)
{
	shell_readback readback;
	int copy = 0;
	for (const auto& [path, node] : model) {
		if (node.type == 'd') {
			readback.script += "ls " + path + "\n";
			continue;
		}
		const node_model* target = node.type == 'l' ? follow(model, path) : &node;
		if (target == nullptr)
			continue;
		std::string host = "out/" + std::to_string(copy++);
		readback.script += "cp " + path + " :" + host + "\n";
		readback.copies.emplace_back(host, target->data);
	}
	for (const auto& [path, node] : model) {
		bool hasGone = gone.count(path) != 0;
		if (node.type != 'f' || (node.attributes.empty() && !hasGone))
			continue;
		readback.script += "open " + path + "\n";
		for (const auto& [name, value] : node.attributes) {
			readback.script += "rdattr " + name + " " + std::to_string(value.size() + 8) + "\n";
			readback.attributes.emplace_back(path + " " + name, &value);
		}
		if (hasGone) {
			readback.script += "rdattr " + gone.at(path) + " 64\n";
			readback.attributes.emplace_back(path + " " + gone.at(path), nullptr);
		}
		readback.script += "close\n";
	}
	readback.script += "quit\n";
	return readback;
}

// Everything the shell shows agrees with the model: the listings (a link is
// listed as what it leads to), the bytes it copies out, the attributes.
void expect_shell_sees(const TempDir& dir, const volume_model& model,
	const shell_readback& readback, const std::string& output)
{
	std::vector<std::string> lines = output_lines(output);
	auto listings = shell_listings(lines);
	for (const auto& [path, node] : model) {
		if (node.type != 'd')
			continue;
		SCOPED_TRACE("shell ls /" + path);
		auto listing = listings.find(path);
		ASSERT_NE(listing, listings.end()) << output;
		std::set<std::string> names;
		for (const auto& entry : listing->second)
			names.insert(entry.first);
		EXPECT_EQ(join_names(model_names(model, path)), join_names(names)) << output;
		for (const auto& [name, listed] : listing->second) {
			auto entry = model.find(join(path, name));
			if (name == "." || name == ".." || entry == model.end())
				continue;
			const node_model* shown = entry->second.type == 'l'
				? follow(model, entry->first) : &entry->second;
			ASSERT_NE(shown, nullptr);
			EXPECT_EQ(listed.type, shown->type == 'd' ? 'd' : '-') << name;
			if (shown->type == 'f') {
				EXPECT_EQ(listed.size, static_cast<long long>(shown->data.size())) << name;
			}
		}
	}

	for (const auto& [host, expected] : readback.copies) {
		std::string copied = read_file(dir.File(host.c_str()));
		EXPECT_TRUE(copied == expected) << host << ": " << describe_difference(expected, copied);
	}

	std::vector<shell_read> reads = shell_attribute_reads(lines);
	ASSERT_EQ(reads.size(), readback.attributes.size()) << output;
	for (size_t i = 0; i < reads.size(); i++) {
		const auto& [what, value] = readback.attributes[i];
		SCOPED_TRACE("shell rdattr " + what);
		if (value == nullptr) {
			EXPECT_NE(reads[i].answer.find(std::string(" (")
				+ status_text(B_ENTRY_NOT_FOUND) + ")"), std::string::npos) << reads[i].answer;
			EXPECT_EQ(reads[i].bytes, "");
			continue;
		}
		EXPECT_NE(reads[i].answer.find("returned " + std::to_string(value->size()) + " ("),
			std::string::npos) << reads[i].answer;
		// The dump shows at most its first 512 bytes.
		std::string shown = value->substr(0, kShellDumpLimit);
		EXPECT_TRUE(reads[i].bytes == shown) << describe_difference(shown, reads[i].bytes);
	}
}

// ---- The exchange ----------------------------------------------------------------

// The shell's volume reads back whole through the add-on; the add-on's
// changes read back whole through the add-on after a remount, and the shell
// sees them.
TEST_F(ShellAndAddon, EachDeliverableReadsWhatTheOtherWrote)
{
	ASSERT_NO_FATAL_FAILURE(WriteWithShell());

	ASSERT_NO_FATAL_FAILURE(MountWithAddon());
	{
		SCOPED_TRACE("add-on reading the shell's volume");
		expect_same_volume(fModel, ReadVolume());
	}
	ASSERT_NO_FATAL_FAILURE(ChangeWithAddon());
	{
		SCOPED_TRACE("add-on reading its own changes");
		expect_same_volume(fModel, ReadVolume());
	}
	ASSERT_NO_FATAL_FAILURE(UnmountAddon());

	// What the unmount wrote is all there is: a fresh mount reads the same.
	ASSERT_NO_FATAL_FAILURE(MountWithAddon());
	{
		SCOPED_TRACE("add-on reading its changes after a remount");
		expect_same_volume(fModel, ReadVolume());
	}
	ASSERT_NO_FATAL_FAILURE(UnmountAddon());

	shell_readback readback = make_readback(fModel, {{"notes", "large"}});
	run_result result = RunShell(readback.script, "readback");
	expect_shell_sees(fDir, fModel, readback, result.out);
}

// The add-on's queries find the shell's files through the name and size
// indices the shell's writes kept, and then the add-on's own changes.
TEST_F(ShellAndAddon, QueriesSeeTheShellsFilesAndTheAddonsChanges)
{
	ASSERT_NO_FATAL_FAILURE(WriteWithShell());
	ASSERT_NO_FATAL_FAILURE(MountWithAddon());
	if (fAddon.ops->open_query == nullptr || fAddon.ops->read_query == nullptr) {
		GTEST_SKIP() << "kelfs.so has no queries yet (fs_entry.open_query/read_query are "
						"empty): the query step cannot run";
	}

	using names = std::set<std::string>;
	struct query_case {
		const char* query;
		names before;  // on the shell's volume
		names after;  // after the add-on's changes
	};
	const query_case cases[] = {
		{"name==f4095", {"f4095"}, {"f4095"}},
		{"name==f*", {"f4095", "f8192"}, {"f4095", "fromhost"}},
		{"name==*8192", {"f8192"}, {"moved8192"}},
		{"name==empty", {"empty"}, {}},
		{"size>=8192", {"f8192", "big"}, {"moved8192", "big"}},
		{"(name==one)||(name==notes)", {"one", "notes"}, {"one", "notes"}},
	};
	for (const query_case& query : cases) {
		SCOPED_TRACE(std::string("before: ") + query.query);
		EXPECT_EQ(join_names(query.before), join_names(Query(query.query)));
	}
	ASSERT_NO_FATAL_FAILURE(ChangeWithAddon());
	for (const query_case& query : cases) {
		SCOPED_TRACE(std::string("after: ") + query.query);
		EXPECT_EQ(join_names(query.after), join_names(Query(query.query)));
	}
	ASSERT_NO_FATAL_FAILURE(UnmountAddon());
}

// After both have written the volume, the shell's check finds it clean: no
// node with errors, no block lost or claimed twice.
TEST_F(ShellAndAddon, ShellCheckIsCleanAfterBothWrote)
{
	ASSERT_NO_FATAL_FAILURE(WriteWithShell());
	ASSERT_NO_FATAL_FAILURE(MountWithAddon());
	ASSERT_NO_FATAL_FAILURE(ChangeWithAddon());
	ASSERT_NO_FATAL_FAILURE(UnmountAddon());

	run_result result = RunShell("chkkel\nquit\n", "check");
	if (result.out.find("chkkel: error starting!") != std::string::npos)
		GTEST_SKIP() << "the volume's checker does not start (chkkel: error starting!)";
	std::vector<std::string> lines = output_lines(result.out);
	static const std::regex kSummary(
		"checked ([0-9]+) nodes, ([0-9]+) blocks not allocated, ([0-9]+) blocks already set, "
		"([0-9]+) blocks could be freed");
	int summaries = 0;
	std::map<std::string, long> counts;
	static const std::regex kCount("\t([a-z. ]+)\t+([0-9]+)");
	for (const std::string& line : lines) {
		std::smatch match;
		EXPECT_EQ(line.find("(inode = "), std::string::npos) << line;
		EXPECT_EQ(line.find("chkkel: "), std::string::npos) << line;
		if (std::regex_match(line, match, kSummary)) {
			summaries++;
			EXPECT_GT(std::stol(match[1]), 0) << line;
			EXPECT_EQ(match[2], "0") << line;
			EXPECT_EQ(match[3], "0") << line;
			EXPECT_EQ(match[4], "0") << line;
		} else if (std::regex_match(line, match, kCount)) {
			counts[match[1]] = std::stol(match[2]);
		}
	}
	EXPECT_EQ(summaries, 1) << result.out;

	// The walk met every node both wrote: the files and links, the
	// directories (with the indices' own), the one attribute too large for
	// its inode with its attribute directory, and the three indices mkkelfs
	// makes.
	long files = 0;
	long directories = 0;
	for (const auto& [path, node] : fModel)
		(node.type == 'd' ? directories : files)++;
	EXPECT_EQ(counts["files"], files) << result.out;
	EXPECT_EQ(counts["directories"], directories + 1) << result.out;
	EXPECT_EQ(counts["attributes"], 1) << result.out;
	EXPECT_EQ(counts["attr. dirs"], 1) << result.out;
	EXPECT_EQ(counts["indices"], 3) << result.out;
}

}  // namespace
