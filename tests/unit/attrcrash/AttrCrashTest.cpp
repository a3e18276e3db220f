// Crash images cut from the recorded writes of a run of attribute changes on
// a fresh volume with two attribute indices ("tag", a string index, and
// "rank", an int32 index): small indexed values written, grown past the
// small-data area (they move to attribute inodes), overwritten with shorter
// values, removed and written small again; several attributes written so
// that a later one no longer fits the free space and moves out; an indexed
// value emptied; a file whose value lives in an attribute inode removed; with
// syncs between some of the steps.  A FaultDevice records every write and
// flush of the run.
//
// For every cut point (after write k, for every k the run made) and for the
// writes a volatile cache may have lost since the last flush before it (none
// lost, all lost, and a seeded sample of subsets), the crash image is built
// and mounted (which replays the log).  On each:
// - every file shows, for every attribute, exactly the type and bytes it had
//   after some prefix of the changes, the same prefix for all attributes of
//   all files (never neither value, never a mix), and never less than the
//   last sync before the cut covered;
// - the "tag" and "rank" index trees pass the tree checker and hold exactly
//   one entry per node whose value is not empty, keyed by that value (its
//   first bytes for a long one), and nothing else; the entries are those the
//   run's index held after the same prefix;
// - a query on each indexed attribute for each value shown returns exactly
//   the nodes carrying that value;
// - the directory, name and size index trees pass the checks of the
//   metadata crash tests.
//
// Images made of the same writes are mounted once.  KEL_CRASH_CUTS (a
// number) limits the cut points mounted to a seeded sample of that size
// (the last cut always included), KEL_CRASH_SUBSETS sets the random subsets
// tried at each cut (3 by default).  Under the thread sanitizer the defaults
// are 60 cuts and 1 subset.
#include "tests/unit/crash/CrashFixture.h"

#include "core/BPlusTree.h"
#include "core/Inode.h"
#include "core/kel.h"
#include "core/kernel_interface.h"
#include "kernel/fsproto.h"
#include "kernel/syscalls.h"
#include "tests/support/CrashScratch.h"
#include "tests/support/FaultDevice.h"
#include "tests/support/TreeCheck.h"
#include "tests/support/VolumeHarness.h"
#include "tests/support/status_assert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <unistd.h>

namespace kel_test {
namespace {

constexpr uint32_t kBlockSize = 1024;
constexpr off_t kVolumeBlocks = 2048;
constexpr uint32_t kRawType = 0x52415754;  // 'RAWT', never indexed

const char* const kTagIndex = "tag";
const char* const kRankIndex = "rank";

#if defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedForThreads = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kSanitizedForThreads = true;
#else
constexpr bool kSanitizedForThreads = false;
#endif
#else
constexpr bool kSanitizedForThreads = false;
#endif

std::string P(const std::string& path)
{
	return "/myfs/" + path;
}

// `size` bytes of letters, different for each seed.
std::string Letters(size_t size, uint32_t seed)
{
	std::string text(size, 'a');
	for (size_t i = 0; i < size; i++)
		text[i] = char('a' + (i * 7 + seed * 13) % 26);
	return text;
}

std::string Int32Bytes(int32_t value)
{
	return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}

status_t CreateFile(const std::string& path)
{
	int fd = sys_open(true, -1, P(path).c_str(), OPEN_CREATE | OPEN_TRUNCATE | OPEN_WRITE_ONLY,
		0644, false);
	if (fd < 0)
		return fd;
	return sys_close(true, fd);
}

status_t WriteAttr(const std::string& path, const char* name, uint32_t type,
	const std::string& value)
{
	int fd = sys_open(true, -1, P(path).c_str(), OPEN_READ_WRITE, 0, false);
	if (fd < 0)
		return fd;
	ssize_t written = sys_write_attr(true, fd, name, int(type), value.data(), value.size(), 0);
	status_t closed = sys_close(true, fd);
	if (written < 0)
		return status_t(written);
	if (size_t(written) != value.size())
		return B_ERROR;
	return closed;
}

status_t RemoveAttr(const std::string& path, const char* name)
{
	int fd = sys_open(true, -1, P(path).c_str(), OPEN_READ_WRITE, 0, false);
	if (fd < 0)
		return fd;
	status_t status = sys_remove_attr(true, fd, name);
	status_t closed = sys_close(true, fd);
	return status != B_OK ? status : closed;
}

// #pragma mark - what the volume shows

struct AttrValue {
	uint32_t type = 0;
	std::string bytes;

	bool operator==(const AttrValue& other) const
	{
		return type == other.type && bytes == other.bytes;
	}
	bool operator!=(const AttrValue& other) const { return !(*this == other); }
};

// Regular file path -> (attribute name -> value); the name entry is not listed.
using AttrState = std::map<std::string, std::map<std::string, AttrValue>>;
// Index name -> (key, node id) entries.
using IndexPairs = std::multiset<std::pair<std::string, int64_t>>;
using IndexState = std::map<std::string, IndexPairs>;

struct Snapshot {
	VisibleState visible;
	AttrState attributes;
	IndexState indices;
};

std::string Printable(const std::string& bytes)
{
	std::string text;
	for (char c : bytes)
		text += (c >= 0x20 && c < 0x7f) ? c : '.';
	if (text.size() > 24)
		text = text.substr(0, 20) + "...(" + std::to_string(bytes.size()) + ")";
	return text;
}

std::string DescribeAttributes(const AttrState& state)
{
	std::ostringstream out;
	for (const auto& file : state) {
		out << "  " << file.first << ":";
		for (const auto& attribute : file.second) {
			out << " " << attribute.first << "=0x" << std::hex << attribute.second.type
				<< std::dec << ":\"" << Printable(attribute.second.bytes) << "\"";
		}
		out << "\n";
	}
	return out.str();
}

std::string DescribeIndices(const IndexState& state)
{
	std::ostringstream out;
	for (const auto& index : state) {
		out << "  " << index.first << ":";
		for (const auto& pair : index.second)
			out << " (\"" << Printable(pair.first) << "\", " << pair.second << ")";
		out << "\n";
	}
	return out.str();
}

void NoteProblem(std::string* problem, const std::string& text)
{
	if (problem->empty())
		*problem = text;
}

// Every attribute of the node `id`, listed by the attribute directory and
// read through the entry points.
std::map<std::string, AttrValue> ReadAttributes(Volume* volume, int64_t id,
	const std::string& what, std::string* problem)
{
	std::map<std::string, AttrValue> attributes;
	void* node = nullptr;
	status_t status = get_vnode(volume->ID(), id, &node);
	if (status != B_OK) {
		NoteProblem(problem, what + ": cannot be loaded: " + status_text(status));
		return attributes;
	}
	void* cookie = nullptr;
	status = fs_entry.open_attrdir(volume, node, &cookie);
	if (status != B_OK) {
		NoteProblem(problem, what + ": the attribute directory cannot be opened: "
			+ status_text(status));
		EXPECT_EQ(B_OK, put_vnode(volume->ID(), id));
		return attributes;
	}
	std::vector<std::string> names;
	alignas(8) char buffer[sizeof(kernel::dirent) + B_FILE_NAME_LENGTH + 8];
	kernel::dirent* dirent = reinterpret_cast<kernel::dirent*>(buffer);
	for (;;) {
		long num = 0;
		status = fs_entry.read_attrdir(volume, node, cookie, &num, dirent, sizeof(buffer));
		if (status != B_OK) {
			NoteProblem(problem, what + ": the attribute directory cannot be read: "
				+ status_text(status));
			break;
		}
		if (num != 1)
			break;
		names.push_back(dirent->d_name);
	}
	fs_entry.close_attrdir(volume, node, cookie);
	fs_entry.free_attrdircookie(volume, node, cookie);

	for (const std::string& name : names) {
		attr_info info{};
		status = fs_entry.stat_attr(volume, node, name.c_str(), &info);
		if (status != B_OK) {
			NoteProblem(problem, what + ": attribute " + name + " listed but not stat'able: "
				+ status_text(status));
			continue;
		}
		AttrValue value;
		value.type = info.type;
		value.bytes.resize(size_t(info.size) + 16);
		size_t length = value.bytes.size();
		status = fs_entry.read_attr(volume, node, name.c_str(), int(info.type), &value.bytes[0],
			&length, 0);
		if (status != B_OK) {
			NoteProblem(problem, what + ": attribute " + name + " cannot be read: "
				+ status_text(status));
			continue;
		}
		if (off_t(length) != info.size) {
			NoteProblem(problem, what + ": attribute " + name + " reads "
				+ std::to_string(length) + " bytes, stat says " + std::to_string(info.size));
		}
		value.bytes.resize(length);
		if (!attributes.emplace(name, value).second)
			NoteProblem(problem, what + ": attribute " + name + " listed twice");
	}
	EXPECT_EQ(B_OK, put_vnode(volume->ID(), id));
	return attributes;
}

AttrState ReadAttributeState(Volume* volume, const VisibleState& visible, std::string* problem)
{
	AttrState state;
	for (const auto& entry : visible) {
		if ((entry.second.mode & S_IFMT_MASK) != S_FILE)
			continue;
		state[entry.first] = ReadAttributes(volume, entry.second.ino, entry.first, problem);
	}
	return state;
}

// The entries of index `name`, its tree checked; a missing index is a
// problem.
IndexPairs ReadIndex(Volume* volume, const char* name, std::string* problem)
{
	IndexPairs pairs;
	Inode* indices = volume->IndicesNode();
	BPlusTree* indicesTree = nullptr;
	if (indices == nullptr || indices->GetTree(&indicesTree) != B_OK) {
		NoteProblem(problem, "the indices root has no tree");
		return pairs;
	}
	off_t id = 0;
	status_t status = indicesTree->Find(reinterpret_cast<const uint8_t*>(name),
		uint16_t(strlen(name)), &id);
	if (status != B_OK) {
		NoteProblem(problem, std::string("index ") + name + " is missing: "
			+ status_text(status));
		return pairs;
	}
	void* node = nullptr;
	status = get_vnode(volume->ID(), id, &node);
	if (status != B_OK) {
		NoteProblem(problem, std::string("index ") + name + " cannot be loaded");
		return pairs;
	}
	BPlusTree* tree = nullptr;
	std::vector<TreeEntry> entries;
	std::string treeProblem;
	if (static_cast<Inode*>(node)->GetTree(&tree) != B_OK)
		treeProblem = "no tree";
	else
		treeProblem = check_tree_storage(*tree, *tree->Storage(), &entries);
	if (treeProblem.empty()) {
		std::vector<TreeEntry> forward;
		treeProblem = iterate_tree(*tree, BPLUSTREE_FORWARD, &forward);
		if (treeProblem.empty() && forward.size() != entries.size())
			treeProblem = "the iteration and the checker disagree";
	}
	EXPECT_EQ(B_OK, put_vnode(volume->ID(), id));
	if (!treeProblem.empty()) {
		NoteProblem(problem, std::string("index ") + name + ": " + treeProblem);
		return pairs;
	}
	for (const TreeEntry& entry : entries) {
		for (int64_t value : entry.values)
			pairs.emplace(entry.key, value);
	}
	return pairs;
}

IndexState ReadIndexState(Volume* volume, std::string* problem)
{
	IndexState state;
	state[kTagIndex] = ReadIndex(volume, kTagIndex, problem);
	state[kRankIndex] = ReadIndex(volume, kRankIndex, problem);
	return state;
}

// Index `name` must hold one entry per node whose attribute `name` of
// `type` is not empty, keyed by the value (a long one by its first bytes),
// and nothing else.
std::string CheckIndexAgainstValues(const VisibleState& visible, const AttrState& attributes,
	const IndexState& indices, const char* name, uint32_t type)
{
	std::map<int64_t, std::string> expected;
	for (const auto& file : attributes) {
		auto found = file.second.find(name);
		if (found == file.second.end() || found->second.bytes.empty()
				|| found->second.type != type)
			continue;
		expected[visible.at(file.first).ino] = found->second.bytes;
	}
	const IndexPairs& held = indices.at(name);
	std::map<int64_t, std::string> keys;
	for (const auto& pair : held) {
		if (!keys.emplace(pair.second, pair.first).second)
			return std::string("index ") + name + " holds node " + std::to_string(pair.second)
				+ " twice";
	}
	for (const auto& entry : keys) {
		auto value = expected.find(entry.first);
		if (value == expected.end())
			return std::string("index ") + name + " holds node " + std::to_string(entry.first)
				+ " under \"" + Printable(entry.second) + "\", which has no such value";
		const std::string& key = entry.second;
		if (key.empty() || key.size() > value->second.size()
				|| value->second.compare(0, key.size(), key) != 0
				|| (key.size() < value->second.size() && key.size() < 200))
			return std::string("index ") + name + " holds node " + std::to_string(entry.first)
				+ " under \"" + Printable(key) + "\", its value is \""
				+ Printable(value->second) + "\"";
	}
	for (const auto& value : expected) {
		if (keys.find(value.first) == keys.end())
			return std::string("index ") + name + " lacks node " + std::to_string(value.first)
				+ " with \"" + Printable(value.second) + "\"";
	}
	return "";
}

// The nodes a one-shot query on the volume returns.
std::string RunQuery(const std::string& text, std::multiset<int64_t>* ids)
{
	void* cookie = nullptr;
	fflush(stdout);
	::testing::internal::CaptureStdout();
	status_t status = sys_open_query(true, -1, "/myfs", text.c_str(), 0, -1, 0, &cookie);
	std::string problem;
	if (status != B_OK) {
		problem = "query " + text + " cannot be opened: " + status_text(status);
	} else {
		alignas(8) char buffer[sizeof(kernel::dirent) + B_FILE_NAME_LENGTH + 8];
		kernel::dirent* dirent = reinterpret_cast<kernel::dirent*>(buffer);
		int count;
		while ((count = sys_read_query(true, -1, "/myfs", cookie, dirent, sizeof(buffer), 1))
				== 1)
			ids->insert(dirent->d_ino);
		if (count < 0)
			problem = "query " + text + " cannot be read: " + status_text(count);
		EXPECT_EQ(B_OK, sys_close_query(true, -1, "/myfs", cookie));
	}
	fflush(stdout);
	::testing::internal::GetCapturedStdout();
	return problem;
}

// For each short value of the indexed attributes, a query for it returns
// exactly the nodes carrying it.
std::string CheckQueries(const VisibleState& visible, const AttrState& attributes)
{
	std::map<std::string, std::multiset<int64_t>> expected;  // query -> ids
	for (const auto& file : attributes) {
		for (const auto& attribute : file.second) {
			const AttrValue& value = attribute.second;
			std::string text;
			if (attribute.first == kTagIndex && value.type == KEL_STRING_TYPE
					&& !value.bytes.empty() && value.bytes.size() < 64)
				text = std::string(kTagIndex) + " == \"" + value.bytes + "\"";
			else if (attribute.first == kRankIndex && value.type == KEL_INT32_TYPE
					&& value.bytes.size() == sizeof(int32_t)) {
				int32_t number;
				memcpy(&number, value.bytes.data(), sizeof(number));
				text = std::string(kRankIndex) + " == " + std::to_string(number);
			}
			if (!text.empty())
				expected[text].insert(visible.at(file.first).ino);
		}
	}
	// A value no node carries.
	expected[std::string(kTagIndex) + " == \"nobody\""];
	for (const auto& query : expected) {
		std::multiset<int64_t> ids;
		std::string problem = RunQuery(query.first, &ids);
		if (!problem.empty())
			return problem;
		if (ids != query.second) {
			std::ostringstream out;
			out << "query " << query.first << " returns";
			for (int64_t id : ids)
				out << " " << id;
			out << ", the nodes carrying the value are";
			for (int64_t id : query.second)
				out << " " << id;
			return out.str();
		}
	}
	return "";
}

// Everything the checks compare, with the problems met reading it.
Snapshot TakeSnapshot(Volume* volume, std::string* problem)
{
	Snapshot snapshot;
	snapshot.visible = read_visible_state(problem);
	snapshot.attributes = ReadAttributeState(volume, snapshot.visible, problem);
	snapshot.indices = ReadIndexState(volume, problem);
	return snapshot;
}

// The consistency of a snapshot on its own: indices against values, the
// queries, the directory and built-in index trees.
std::string CheckConsistency(Volume* volume, const Snapshot& snapshot)
{
	std::string problem = CheckIndexAgainstValues(snapshot.visible, snapshot.attributes,
		snapshot.indices, kTagIndex, KEL_STRING_TYPE);
	if (problem.empty())
		problem = CheckIndexAgainstValues(snapshot.visible, snapshot.attributes,
			snapshot.indices, kRankIndex, KEL_INT32_TYPE);
	if (problem.empty())
		problem = CheckQueries(snapshot.visible, snapshot.attributes);
	if (problem.empty())
		problem = check_volume_trees(volume, snapshot.visible);
	return problem;
}

struct Step {
	const char* what;
	std::function<status_t()> run;  // null: a sys_sync
};

TEST(AttrCrashTest, EveryCutShowsOldOrNewValuesAndMatchingIndices)
{
	const std::string longTag = Letters(1200, 1);   // larger than the whole area
	const std::string bigTag = Letters(900, 2);     // larger than the whole area
	const std::string crowdTag = Letters(300, 3);   // fits the area, not its free space
	const std::vector<Step> steps = {
		{"create f1", [] { return CreateFile("f1"); }},
		{"create f2", [] { return CreateFile("f2"); }},
		{"create f3", [] { return CreateFile("f3"); }},
		{"tag f1 alpha", [] { return WriteAttr("f1", kTagIndex, KEL_STRING_TYPE, "alpha"); }},
		{"tag f2 alpha", [] { return WriteAttr("f2", kTagIndex, KEL_STRING_TYPE, "alpha"); }},
		{"tag f3 beta", [] { return WriteAttr("f3", kTagIndex, KEL_STRING_TYPE, "beta"); }},
		{"sync", nullptr},
		{"rank f1 5",
			[] { return WriteAttr("f1", kRankIndex, KEL_INT32_TYPE, Int32Bytes(5)); }},
		{"tag f1 grows out of the area",
			[&] { return WriteAttr("f1", kTagIndex, KEL_STRING_TYPE, longTag); }},
		{"tag f3 grows out of the area",
			[&] { return WriteAttr("f3", kTagIndex, KEL_STRING_TYPE, bigTag); }},
		{"sync", nullptr},
		{"tag f1 overwritten short",
			[] { return WriteAttr("f1", kTagIndex, KEL_STRING_TYPE, "gamma"); }},
		{"rank f2 7",
			[] { return WriteAttr("f2", kRankIndex, KEL_INT32_TYPE, Int32Bytes(7)); }},
		{"tag f1 removed", [] { return RemoveAttr("f1", kTagIndex); }},
		{"tag f1 delta", [] { return WriteAttr("f1", kTagIndex, KEL_STRING_TYPE, "delta"); }},
		{"sync", nullptr},
		{"pad1 f2", [] { return WriteAttr("f2", "pad1", kRawType, Letters(300, 4)); }},
		{"pad2 f2", [] { return WriteAttr("f2", "pad2", kRawType, Letters(300, 5)); }},
		{"tag f2 moves out of the crowded area",
			[&] { return WriteAttr("f2", kTagIndex, KEL_STRING_TYPE, crowdTag); }},
		{"rank f1 9",
			[] { return WriteAttr("f1", kRankIndex, KEL_INT32_TYPE, Int32Bytes(9)); }},
		{"sync", nullptr},
		{"pad1 f2 shrinks", [] { return WriteAttr("f2", "pad1", kRawType, "short"); }},
		{"tag f2 epsilon",
			[] { return WriteAttr("f2", kTagIndex, KEL_STRING_TYPE, "epsilon"); }},
		{"rank f2 removed", [] { return RemoveAttr("f2", kRankIndex); }},
		{"tag f1 emptied", [] { return WriteAttr("f1", kTagIndex, KEL_STRING_TYPE, ""); }},
		{"sync", nullptr},
		{"tag f2 removed", [] { return RemoveAttr("f2", kTagIndex); }},
		{"unlink f3", [] { return sys_unlink(true, -1, P("f3").c_str()); }},
		{"tag f1 zeta", [] { return WriteAttr("f1", kTagIndex, KEL_STRING_TYPE, "zeta"); }},
	};

	VolumeHarness harness("kel-attrcrash");
	ASSERT_STATUS(B_OK, harness.FormatAndMount(kBlockSize, kVolumeBlocks));
	Volume* volume = harness.GetVolume();
	volume->Allocator().WaitForCounting();
	fflush(stdout);
	::testing::internal::CaptureStdout();
	status_t created = fs_entry.create_index(volume, kTagIndex, int(KEL_STRING_TYPE), 0);
	status_t createdRank = fs_entry.create_index(volume, kRankIndex, int(KEL_INT32_TYPE), 0);
	fflush(stdout);
	::testing::internal::GetCapturedStdout();
	ASSERT_STATUS(B_OK, created);
	ASSERT_STATUS(B_OK, createdRank);
	ASSERT_STATUS(B_OK, volume->Sync());

	FaultDevice device;
	ASSERT_STATUS(B_OK, device.Attach(volume->Device()));

	std::string problem;
	std::vector<Snapshot> prefixes(1, TakeSnapshot(volume, &problem));
	ASSERT_EQ("", problem);
	std::vector<std::string> names(1, "(nothing)");
	std::vector<off_t> usedBlocks(1, volume->UsedBlocks());
	// (writes seen when a sync returned, changes it covered)
	std::vector<std::pair<size_t, size_t>> synced;
	for (const Step& step : steps) {
		SCOPED_TRACE(step.what);
		if (step.run == nullptr) {
			ASSERT_STATUS(B_OK, sys_sync());
			ASSERT_FALSE(device.FlushPoints().empty());
			ASSERT_EQ(device.CountWrites(), device.FlushPoints().back())
				<< "a sync did not end with a flush";
			synced.emplace_back(device.CountWrites(), prefixes.size() - 1);
			continue;
		}
		fflush(stdout);
		::testing::internal::CaptureStdout();
		status_t status = step.run();
		fflush(stdout);
		::testing::internal::GetCapturedStdout();
		ASSERT_STATUS(B_OK, status);
		prefixes.push_back(TakeSnapshot(volume, &problem));
		ASSERT_EQ("", problem);
		const Snapshot& previous = prefixes[prefixes.size() - 2];
		ASSERT_TRUE(previous.visible != prefixes.back().visible
			|| previous.attributes != prefixes.back().attributes)
			<< "the change shows nothing";
		// The running volume itself must be consistent after every step.
		ASSERT_EQ("", CheckConsistency(volume, prefixes.back()))
			<< DescribeAttributes(prefixes.back().attributes)
			<< DescribeIndices(prefixes.back().indices);
		names.push_back(step.what);
		usedBlocks.push_back(volume->UsedBlocks());
	}
	ASSERT_STATUS(B_OK, volume->Sync());
	ASSERT_EQ(device.CountWrites(), device.FlushPoints().back());
	synced.emplace_back(device.CountWrites(), prefixes.size() - 1);
	device.Detach();
	ASSERT_STATUS(B_OK, harness.Unmount());
	const size_t totalWrites = device.CountWrites();
	ASSERT_GT(totalWrites, steps.size() / 2) << "the run wrote almost nothing";
	// The values really moved out: removing f3 freed its inode, its
	// attribute directory and its attribute inode.
	for (size_t i = 1; i < names.size(); i++) {
		if (names[i] == std::string("unlink f3")) {
			EXPECT_LE(usedBlocks[i] + 3, usedBlocks[i - 1])
				<< "the removal of f3 did not free its attribute inodes";
		}
	}

	std::vector<size_t> cuts;
	for (size_t cut = 0; cut <= totalWrites; cut++)
		cuts.push_back(cut);
	const size_t maxCuts = EnvironmentCount("KEL_CRASH_CUTS",
		kSanitizedForThreads ? std::min<size_t>(cuts.size(), 60) : cuts.size());
	std::mt19937 sampler(0x61747472);
	if (maxCuts < cuts.size()) {
		std::shuffle(cuts.begin(), cuts.end() - 1, sampler);
		cuts.erase(cuts.begin() + std::max<size_t>(maxCuts, 1) - 1, cuts.end() - 1);
		std::sort(cuts.begin(), cuts.end());
	}
	const size_t subsetsPerCut = EnvironmentCount("KEL_CRASH_SUBSETS",
		kSanitizedForThreads ? 1 : 3);

	ScratchFile crashImage("kel-attrcrash");
	ASSERT_FALSE(crashImage.Path().empty());
	const std::string& crashPath = crashImage.Path();
	std::set<std::string> mounted;
	size_t images = 0;
	size_t replays = 0;
	std::vector<size_t> prefixesSeen(prefixes.size(), 0);
	for (size_t cut : cuts) {
		size_t mustHave = 0;
		for (const auto& sync : synced) {
			if (cut > sync.first || cut == totalWrites)
				mustHave = std::max(mustHave, sync.second);
		}
		std::vector<size_t> atRisk = device.WritesAtRisk(cut);
		std::vector<std::vector<size_t>> survivorSets = {{}, atRisk};
		for (size_t sample = 0; sample < subsetsPerCut && atRisk.size() > 1; sample++) {
			std::vector<size_t> survivors;
			for (size_t write : atRisk) {
				if (sampler() & 1)
					survivors.push_back(write);
			}
			survivorSets.push_back(survivors);
		}
		if (cut == totalWrites)
			survivorSets = {atRisk};

		for (const std::vector<size_t>& survivors : survivorSets) {
			std::string key = std::to_string(atRisk.empty() ? cut : atRisk.front()) + ":";
			for (size_t write : survivors)
				key += std::to_string(write) + ",";
			if (!mounted.insert(key).second)
				continue;
			SCOPED_TRACE(::testing::Message() << "cut after " << cut << " of " << totalWrites
				<< " writes, " << survivors.size() << " of " << atRisk.size()
				<< " unflushed writes kept");

			std::vector<uint8_t> image;
			ASSERT_STATUS(B_OK, device.CrashImageWithCache(cut, survivors, &image));
			ASSERT_STATUS(B_OK, FaultDevice::SaveImage(image, crashPath.c_str()));
			images++;

			fflush(stdout);
			::testing::internal::CaptureStdout();
			status_t status = harness.Mount(crashPath);
			if (status == B_OK)
				harness.GetVolume()->Allocator().WaitForCounting();
			fflush(stdout);
			std::string output = ::testing::internal::GetCapturedStdout();
			ASSERT_STATUS(B_OK, status) << output;
			if (output.find("Replay log") != std::string::npos)
				replays++;
			Volume* crashed = harness.GetVolume();
			EXPECT_EQ(VolumeHarness::CountBitmap(crashPath), crashed->UsedBlocks())
				<< "the bitmap differs from used_blocks";

			problem.clear();
			Snapshot state = TakeSnapshot(crashed, &problem);
			EXPECT_EQ("", problem);
			EXPECT_EQ("", CheckConsistency(crashed, state))
				<< describe_state(state.visible) << DescribeAttributes(state.attributes)
				<< DescribeIndices(state.indices);

			// The latest prefix the volume shows, values, indices and blocks
			// in use alike.
			size_t prefix = prefixes.size();
			bool sameValues = false;
			for (size_t i = prefixes.size(); i-- > 0 && prefix == prefixes.size();) {
				if (prefixes[i].visible != state.visible
						|| prefixes[i].attributes != state.attributes)
					continue;
				sameValues = true;
				if (prefixes[i].indices == state.indices
						&& usedBlocks[i] == crashed->UsedBlocks())
					prefix = i;
			}
			EXPECT_TRUE(sameValues) << "the attributes show no prefix of the changes:\n"
				<< describe_state(state.visible) << DescribeAttributes(state.attributes);
			EXPECT_TRUE(!sameValues || prefix < prefixes.size())
				<< "the attributes show a prefix of the changes, but the indices or the "
				<< crashed->UsedBlocks() << " blocks in use differ:\n"
				<< DescribeAttributes(state.attributes) << DescribeIndices(state.indices);
			if (prefix < prefixes.size()) {
				prefixesSeen[prefix]++;
				EXPECT_GE(prefix, mustHave) << "synced changes are missing: the volume shows "
					<< "the state after \"" << names[prefix] << "\", the sync covered \""
					<< names[mustHave] << "\"";
			}

			ASSERT_STATUS(B_OK, harness.Unmount());
			if (HasFatalFailure() || HasFailure())
				return;
		}
	}
	size_t distinct = 0;
	for (size_t seen : prefixesSeen)
		distinct += seen > 0 ? 1 : 0;
	printf("[  figures ] %zu changes, %zu writes, %zu flushes; %zu cuts, %zu crash images "
		"mounted (%zu replayed a log), %zu distinct prefixes seen\n", prefixes.size() - 1,
		totalWrites, device.CountFlushes(), cuts.size(), images, replays, distinct);
	EXPECT_GT(replays, 0u) << "no crash image had a log to replay";
	std::set<size_t> syncedStates;
	for (const auto& sync : synced)
		syncedStates.insert(sync.second);
	if (cuts.size() == totalWrites + 1) {
		EXPECT_GE(distinct, syncedStates.size());
	}
}

}  // namespace
}  // namespace kel_test
