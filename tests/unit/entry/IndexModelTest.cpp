// Random sequences of what users do to files, run against a mounted volume
// through the system calls and against a plain model of the files.  After
// every step each index holds exactly the model's entries, a set of one-shot
// queries answers the model's nodes, and a set of live queries has sent
// exactly the changes the model expects.
//
// KEL_MODEL_STEPS and KEL_MODEL_SEED (environment) run one longer sequence
// (scripts/index_model.sh); CI runs a few short ones with fixed seeds.
// KEL_MODEL_TRACE prints each step.
#include "tests/unit/entry/EntryFixture.h"
#include "tests/unit/entry/IndexProbe.h"

#include "core/QueryRun.h"
#include "core/kernel_interface.h"
#include "kernel/syscalls.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>

namespace kel_test {
namespace {

// Keeps a model of the files in fNodes and compares it with the volume after each random step. Run
// creates the fixed indices, opens the live queries and then repeats one cycle: note which nodes
// match each live query, let Step change volume and model alike, and have Check compare indices,
// one-shot queries and live messages with the model. The noted sets must be taken before the step,
// since the expected messages are the difference between them and the sets afterwards. Descriptors
// in fHeld outlive a step, so a removed node stays in fNodes until its descriptor is closed.
struct Value {
	uint32_t type;
	std::string bytes;
};

struct Node {
	off_t id = -1;
	std::string name;
	bool removed = false;
	// The length by the last write, which can run ahead of indexedSize. Writing 300 bytes at 0 to
	// an empty held file gives size 300 and indexedSize 0 until the close.
	off_t size = 0;
	// What "size" holds: the size at the last close of a writer or the last
	// size change.
	off_t indexedSize = 0;
	// Holds what was written even if it does not fit an index; Seen decides what queries may find.
	std::map<std::string, Value> attributes;
};

// The attributes the sequences write, with the type of their index.
struct AttributeKind {
	const char* name;
	uint32_t indexType;  // 0: never indexed
};
constexpr AttributeKind kAttributes[] = {
	{"prio", KEL_INT32_TYPE},
	{"tag", KEL_STRING_TYPE},
	{"extra", KEL_INT64_TYPE},  // its index comes and goes
	{"plain", 0},
};

// Every step may leave these many files open.
constexpr size_t kMaxHeld = 3;
// Ten names are few enough for renames to hit existing files, and half begin with 'a', so renames
// also move files in and out of "name == a*".
constexpr const char* kNames[] = {"a0", "a1", "a2", "a3", "a4", "b0", "b1", "b2", "b3", "b4"};

// A MIME string counts as a string, and numbers need their exact length: two bytes labelled
// KEL_INT32_TYPE do not fit. An empty value fits nothing.
bool fits(uint32_t indexType, const Value& value)
{
	uint32_t type = value.type == KEL_MIME_STRING_TYPE ? KEL_STRING_TYPE : value.type;
	if (type != indexType || value.bytes.empty())
		return false;
	switch (indexType) {
		case KEL_INT32_TYPE:
			return value.bytes.size() == 4;
		case KEL_INT64_TYPE:
			return value.bytes.size() == 8;
		default:
			return true;
	}
}

// Gives the bytes as they lie in memory, which is the form in which attributes are written and
// index keys compared.
template<typename T>
std::string raw(T value)
{
	return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}

class IndexModelTest : public EntryFixture {
protected:
	// Also runs after a failed step, so it closes whatever that step left open. The live queries
	// go before the recorder that opened them, and the fixture's own teardown comes last.
	void TearDown() override
	{
		CloseLive();
		for (auto& held : fHeld)
			EXPECT_EQ(B_OK, sys_close(true, held.second));
		fHeld.clear();
		fRecorder.reset();
		EntryFixture::TearDown();
	}

	void Run(uint32_t seed, int steps);

	// -- the model's answers
	const Node* Find(const std::string& name) const
	{
		for (const Node& node : fNodes) {
			if (!node.removed && node.name == name)
				return &node;
		}
		return nullptr;
	}
	Node* Find(const std::string& name)
	{
		// The cast only takes back the const added in this line; the node belongs to this object,
		// which is not const here.
		return const_cast<Node*>(static_cast<const IndexModelTest*>(this)->Find(name));
	}
	// Unlike Find this also returns removed nodes, which is how a held descriptor gets back to its
	// unlinked file.
	Node* ById(off_t id)
	{
		for (Node& node : fNodes) {
			if (node.id == id)
				return &node;
		}
		return nullptr;
	}
	bool HasIndex(const char* attribute) const
	{
		// Only "extra" comes and goes. The answer for "plain" is true as well, so callers look at
		// indexType first.
		return strcmp(attribute, "extra") != 0 || fExtraIndex;
	}
	// The value of `attribute` as queries see it: none where it does not
	// fit the attribute's index.
	const Value* Seen(const Node& node, const AttributeKind& kind) const
	{
		auto found = node.attributes.find(kind.name);
		if (found == node.attributes.end() || found->second.bytes.empty())
			return nullptr;
		// Without an index there is no type to fit, so a string written to "extra" is seen while
		// its index is missing and disappears once the index exists.
		if (kind.indexType != 0 && HasIndex(kind.name) && !fits(kind.indexType, found->second))
			return nullptr;
		return &found->second;
	}
	const Value* Seen(const Node& node, const char* attribute) const
	{
		for (const AttributeKind& kind : kAttributes) {
			if (strcmp(kind.name, attribute) == 0)
				return Seen(node, kind);
		}
		return nullptr;
	}
	// Returns 0 with `has` false if there is no usable value. Copying four bytes relies on Seen,
	// which lets only values of that length through for "prio".
	int32_t Prio(const Node& node, bool* has) const
	{
		const Value* value = Seen(node, "prio");
		*has = value != nullptr;
		int32_t prio = 0;
		if (*has)
			memcpy(&prio, value->bytes.data(), sizeof(prio));
		return prio;
	}
	bool TagStartsWith(const Node& node, char first) const
	{
		const Value* value = Seen(node, "tag");
		// Seen drops empty values, so a first byte exists.
		return value != nullptr && value->bytes[0] == first;
	}

	// The live queries and the one-shot queries, with the model's test.
	struct Live {
		const char* query;
		bool (*matches)(const IndexModelTest* model, const Node& node);
	};
	static const Live kLive[];
	struct Shot {
		const char* query;
		// How often the node is delivered.
		int (*count)(const IndexModelTest* model, const Node& node);
	};
	static const Shot kShots[];

	std::set<off_t> Matching(const Live& live) const
	{
		std::set<off_t> ids;
		for (const Node& node : fNodes) {
			if (!node.removed && live.matches(this, node))
				ids.insert(node.id);
		}
		return ids;
	}
	// The position in the result is the position in kLive, which is also the token of the live
	// query.
	std::vector<std::set<off_t>> AllMatching() const
	{
		std::vector<std::set<off_t>> sets;
		for (size_t i = 0; kLive[i].query != nullptr; i++)
			sets.push_back(Matching(kLive[i]));
		return sets;
	}

	// -- the steps
	void Step(std::mt19937& random);
	void Create(const std::string& name, size_t length);
	void Write(Node& node, std::mt19937& random);
	void Hold(Node& node, std::mt19937& random);
	void CloseHeld(off_t id);
	void Truncate(Node& node, off_t size, bool byDescriptor);
	void Rename(const std::string& from, const std::string& to);
	void Remove(const std::string& name);
	void WriteAttribute(Node& node, std::mt19937& random);
	void RemoveAttribute(Node& node, const char* attribute);
	void ToggleExtraIndex();
	void Remount();
	void FillVolume();

	// A removed node without descriptor is gone: its id may name a new one.
	void Forget(off_t id)
	{
		// While a descriptor is open the node lives on and can still be written, so the model has
		// to keep it.
		if (fHeld.count(id) != 0)
			return;
		fNodes.erase(std::remove_if(fNodes.begin(), fNodes.end(),
			[id](const Node& node) { return node.removed && node.id == id; }), fNodes.end());
	}
	// Finds a descriptor to work with, and Release must follow with the same `opened`, so that a
	// held one stays open.
	int Descriptor(Node& node, bool* opened);
	void Release(int fd, bool opened, Node& node);

	// -- the checks
	void OpenLive();
	void CloseLive();
	void Check(const std::vector<std::set<off_t>>& before,
		const std::vector<std::pair<off_t, std::string>>& renamed);
	void CheckIndices();
	void CheckQueries();

	// Appending to or erasing from this vector can move the nodes, so a Node pointer must not be
	// used after Create, FillVolume's push_back or Forget.
	std::vector<Node> fNodes;
	// Open descriptors by node id.
	std::map<off_t, int> fHeld;
	bool fExtraIndex = false;
	std::unique_ptr<LiveRecorder> fRecorder;
	std::vector<void*> fLiveCookies;
	// Describes the seed, step number and action, and goes into the failure messages.
	std::string fStep;
	// Nodes renamed in the current step whose match stayed: one removal
	// and one creation each.
	std::vector<std::pair<off_t, std::string>> fRenamed;
	// KEL_MODEL_TRACE prints every step.
	const bool fTrace = getenv("KEL_MODEL_TRACE") != nullptr;
};

// The position of an entry is the token of its messages, and the null query ends the loops over
// the table.
const IndexModelTest::Live IndexModelTest::kLive[] = {
	{"name == a*", [](const IndexModelTest*, const Node& node) { return node.name[0] == 'a'; }},
	{"size > 100", [](const IndexModelTest*, const Node& node) { return node.indexedSize > 100; }},
	{"prio == 5", [](const IndexModelTest* model, const Node& node) {
		// The call has to stand left of && because it sets `has`.
		bool has;
		return model->Prio(node, &has) == 5 && has;
	}},
	{"tag == r*", [](const IndexModelTest* model, const Node& node) {
		return model->TagStartsWith(node, 'r');
	}},
	{"plain == x", [](const IndexModelTest* model, const Node& node) {
		const Value* value = model->Seen(node, "plain");
		return value != nullptr && value->bytes == "x";
	}},
	{nullptr, nullptr},
};

const IndexModelTest::Shot IndexModelTest::kShots[] = {
	{"name == a*", [](const IndexModelTest*, const Node& node) { return int(node.name[0] == 'a'); }},
	{"size > 100", [](const IndexModelTest*, const Node& node) { return int(node.indexedSize > 100); }},
	{"size == 0", [](const IndexModelTest*, const Node& node) { return int(node.indexedSize == 0); }},
	{"prio == 5", [](const IndexModelTest* model, const Node& node) {
		bool has;
		return int(model->Prio(node, &has) == 5 && has);
	}},
	{"prio > 2", [](const IndexModelTest* model, const Node& node) {
		bool has;
		return int(model->Prio(node, &has) > 2 && has);
	}},
	{"tag == r*", [](const IndexModelTest* model, const Node& node) {
		return int(model->TagStartsWith(node, 'r'));
	}},
	{"prio == 5 || tag == g*", [](const IndexModelTest* model, const Node& node) {
		bool has;
		// Each side of the || that matches delivers the node once: prio 5 with tag "green" counts
		// 2, prio 5 with tag "red" counts 1.
		return int(model->Prio(node, &has) == 5 && has) + int(model->TagStartsWith(node, 'g'));
	}},
	{"size > 100 && name == a*", [](const IndexModelTest*, const Node& node) {
		return int(node.indexedSize > 100 && node.name[0] == 'a');
	}},
	{"extra >= 0", [](const IndexModelTest* model, const Node& node) {
		// Without its index this query must find nothing. The test also protects the copy below,
		// since only with the index does Seen guarantee eight bytes.
		if (!model->fExtraIndex)
			return 0;
		const Value* value = model->Seen(node, "extra");
		int64_t extra = -1;
		if (value != nullptr)
			memcpy(&extra, value->bytes.data(), sizeof(extra));
		return int(value != nullptr && extra >= 0);
	}},
	{nullptr, nullptr},
};

// #pragma mark - steps

int IndexModelTest::Descriptor(Node& node, bool* opened)
{
	// A held descriptor is preferred, and for a removed node it is the only way, because its name
	// no longer leads to it.
	auto held = fHeld.find(node.id);
	*opened = held == fHeld.end();
	if (!*opened)
		return held->second;
	int fd = sys_open(true, -1, P(node.name).c_str(), OPEN_READ_WRITE, 0, false);
	EXPECT_GE(fd, 0) << fStep;
	return fd;
}

void IndexModelTest::Release(int fd, bool opened, Node& node)
{
	if (!opened)
		return;
	EXPECT_STATUS(B_OK, sys_close(true, fd)) << fStep;
	// Closing the step's own descriptor moves the size entry, even if another one is held for the
	// same file. A removed node has no entry to move.
	if (!node.removed)
		node.indexedSize = node.size;
}

void IndexModelTest::Create(const std::string& name, size_t length)
{
	// OPEN_EXCLUSIVE makes the call fail if the name exists, so the volume must agree with the
	// model that the name is free.
	int fd = sys_open(true, -1, P(name).c_str(), OPEN_CREATE | OPEN_EXCLUSIVE | OPEN_READ_WRITE,
		0644, false);
	ASSERT_GE(fd, 0) << fStep;
	std::vector<uint8_t> data = Pattern(length, uint32_t(length));
	EXPECT_EQ(ssize_t(length), sys_write(true, fd, data.data(), length)) << fStep;
	EXPECT_STATUS(B_OK, sys_close(true, fd)) << fStep;
	Node node;
	node.id = Ino(name);
	node.name = name;
	node.size = node.indexedSize = off_t(length);
	fNodes.push_back(node);
}

void IndexModelTest::Write(Node& node, std::mt19937& random)
{
	bool opened;
	int fd = Descriptor(node, &opened);
	if (fd < 0)
		return;
	// Positions reach 399 and lengths 299, so a write may start behind the end. With size 100, 50
	// bytes at 350 make the size 400, while a write of no bytes there changes nothing.
	const off_t pos = off_t(random() % 400);
	const size_t length = random() % 300;
	std::vector<uint8_t> data = Pattern(length, random());
	ASSERT_EQ(pos, sys_lseek(true, fd, pos, 0)) << fStep;
	EXPECT_EQ(ssize_t(length), sys_write(true, fd, data.data(), length)) << fStep;
	if (length > 0)
		node.size = std::max(node.size, pos + off_t(length));
	Release(fd, opened, node);
}

void IndexModelTest::Hold(Node& node, std::mt19937& random)
{
	int fd = sys_open(true, -1, P(node.name).c_str(), OPEN_READ_WRITE, 0, false);
	ASSERT_GE(fd, 0) << fStep;
	// Entered before Write is called, so that Write takes this descriptor and leaves it open; the
	// index then lags behind the size.
	fHeld[node.id] = fd;
	Write(node, random);
}

void IndexModelTest::CloseHeld(off_t id)
{
	auto held = fHeld.find(id);
	ASSERT_NE(fHeld.end(), held);
	// Looked up while the node is still in the model; Forget comes last because it may erase it.
	Node* node = ById(id);
	EXPECT_STATUS(B_OK, sys_close(true, held->second)) << fStep;
	fHeld.erase(held);
	if (!node->removed)
		node->indexedSize = node->size;
	Forget(id);
}

void IndexModelTest::Truncate(Node& node, off_t size, bool byDescriptor)
{
	kernel::stat st{};
	st.st_size = size;
	auto held = fHeld.find(node.id);
	// Without a held descriptor the request goes by path, whatever byDescriptor says.
	if (byDescriptor && held != fHeld.end()) {
		EXPECT_STATUS(B_OK, sys_wstat(true, held->second, nullptr, &st, WSTAT_SIZE, false))
			<< fStep;
	} else {
		EXPECT_STATUS(B_OK, sys_wstat(true, -1, P(node.name).c_str(), &st, WSTAT_SIZE, false))
			<< fStep;
	}
	// The size index moves at once, and a later close finds nothing to move;
	// the size the file has already changes nothing.
	if (node.removed || size == node.size)
		return;
	// A held file with size 300 and indexedSize 0 that is cut to 200 gets 200 for both. Setting it
	// to 300 returns above and leaves the index at 0.
	node.size = node.indexedSize = size;
}

void IndexModelTest::Rename(const std::string& from, const std::string& to)
{
	// Needs an existing `from` and a different `to`. A file already called `to` is replaced and
	// counts as removed.
	Node* source = Find(from);
	Node* target = Find(to);
	const std::vector<std::set<off_t>> before = AllMatching();
	ASSERT_STATUS(B_OK, sys_rename(true, -1, P(from).c_str(), -1, P(to).c_str())) << fStep;
	off_t replaced = -1;
	if (target != nullptr) {
		target->removed = true;
		replaced = target->id;
	}
	source->name = to;
	// A renamed node that matches under both names is reported as leaving
	// under the old one and coming under the new one.
	for (size_t i = 0; kLive[i].query != nullptr; i++) {
		// This holds for every query and not only for those on the name: a file of 200 indexed
		// bytes renamed from b0 to b1 leaves and enters "size > 100".
		if (before[i].count(source->id) != 0 && kLive[i].matches(this, *source))
			fRenamed.push_back({source->id, kLive[i].query});
	}
	// Erasing shifts the nodes behind the erased one, so this waits until source and target are no
	// longer used. If nothing was replaced, -1 matches no node.
	Forget(replaced);
}

void IndexModelTest::Remove(const std::string& name)
{
	Node* node = Find(name);
	ASSERT_STATUS(B_OK, sys_unlink(true, -1, P(name).c_str())) << fStep;
	// Marked first, since Forget erases only removed nodes and keeps this one if it is held.
	node->removed = true;
	Forget(node->id);
}

void IndexModelTest::WriteAttribute(Node& node, std::mt19937& random)
{
	const AttributeKind& kind = kAttributes[random() % std::size(kAttributes)];
	Value value;
	// The range is -1 to 9, so queries such as "prio > 2" and "extra >= 0" meet values on both
	// sides.
	const int32_t number = int32_t(random() % 11) - 1;
	switch (random() % 4) {
		case 0:
			value = {KEL_INT32_TYPE, raw(number)};
			break;
		case 1:
			value = {KEL_INT64_TYPE, raw(int64_t(number))};
			break;
		case 2:
			// Two bytes under a four-byte type: the attribute is stored, but the index must not
			// contain it.
			value = {KEL_INT32_TYPE, raw(int16_t(number))};
			break;
		default: {
			static const char* texts[] = {"r", "red", "g", "green", "b", "x", "y", ""};
			value = {random() % 5 == 0 ? KEL_MIME_STRING_TYPE : KEL_STRING_TYPE,
				texts[random() % std::size(texts)]};
			break;
		}
	}
	if (strcmp(kind.name, "plain") == 0)
		value = {KEL_STRING_TYPE, random() % 2 == 0 ? "x" : "y"};
	// Half of the writes to "prio" are turned into a fitting number. With the quarter of the rest
	// that fits anyway, 1/2 + 1/8 = 5/8 of them can enter the index; "extra" below works the same
	// way.
	if (strcmp(kind.name, "prio") == 0 && random() % 2 == 0)
		value = {KEL_INT32_TYPE, raw(number)};
	if (strcmp(kind.name, "extra") == 0 && random() % 2 == 0)
		value = {KEL_INT64_TYPE, raw(int64_t(number))};

	// Sometimes a write behind the start of a string value, which makes it
	// longer.
	off_t pos = 0;
	// Appending needs an old value and a new one that are both plain strings: "red" followed by
	// "g" written at 3 becomes "redg".
	auto old = node.attributes.find(kind.name);
	if (old != node.attributes.end() && old->second.type == value.type
		&& value.type == KEL_STRING_TYPE && !value.bytes.empty() && random() % 4 == 0)
		pos = off_t(old->second.bytes.size());

	bool opened;
	int fd = Descriptor(node, &opened);
	if (fd < 0)
		return;
	EXPECT_EQ(ssize_t(value.bytes.size()), sys_write_attr(true, fd, kind.name, int(value.type),
		value.bytes.data(), value.bytes.size(), pos)) << fStep;
	if (pos > 0)
		value.bytes = old->second.bytes + value.bytes;
	// A write at 0 replaces the whole value, so "g" written over "green" leaves just "g". The
	// appended case was joined above, while `old` still held the previous bytes.
	node.attributes[kind.name] = value;
	Release(fd, opened, node);
}

void IndexModelTest::RemoveAttribute(Node& node, const char* attribute)
{
	bool opened;
	int fd = Descriptor(node, &opened);
	if (fd < 0)
		return;
	// The attribute must exist for this to return B_OK; Step looks for it in the model first.
	EXPECT_STATUS(B_OK, sys_remove_attr(true, fd, attribute)) << fStep;
	node.attributes.erase(attribute);
	Release(fd, opened, node);
}

void IndexModelTest::ToggleExtraIndex()
{
	AsCaller root(0, 0);
	// A new index must also contain fitting values written before it existed, because CheckIndices
	// expects them from all nodes right after this step.
	if (fExtraIndex)
		ASSERT_STATUS(B_OK, fs_entry.remove_index(fVolume, "extra")) << fStep;
	else
		ASSERT_STATUS(B_OK, fs_entry.create_index(fVolume, "extra", int(KEL_INT64_TYPE), 0))
			<< fStep;
	fExtraIndex = !fExtraIndex;
}

void IndexModelTest::Remount()
{
	// The ids are copied because CloseHeld erases from fHeld. The files are closed while the live
	// queries are still open, since a close can move a node into or out of "size > 100" and that
	// message is expected.
	std::vector<off_t> held;
	for (const auto& entry : fHeld)
		held.push_back(entry.first);
	for (off_t id : held)
		CloseHeld(id);
	CloseLive();
	ASSERT_STATUS(B_OK, EntryFixture::Remount()) << fStep;
	// Opening must not report nodes that match already: Check expects messages only for what the
	// step changed.
	OpenLive();
}

// Writes until the volume is full, checks, and gives the space back.
void IndexModelTest::FillVolume()
{
	if (Find("big") != nullptr)
		return;
	int fd = sys_open(true, -1, P("big").c_str(), OPEN_CREATE | OPEN_READ_WRITE, 0644, false);
	ASSERT_GE(fd, 0) << fStep;
	Node node;
	node.id = Ino("big");
	node.name = "big";
	// Added right after creation, so that the model knows the file even if a later check ends this
	// function.
	fNodes.push_back(node);
	std::vector<uint8_t> chunk(1 << 20, 0x42);
	ssize_t written;
	// Goes on in pieces of 1 << 20 bytes until one is not taken completely, whether that shows as
	// a shorter count or an error.
	while ((written = sys_write(true, fd, chunk.data(), chunk.size())) == ssize_t(chunk.size()))
		;
	EXPECT_LT(written, ssize_t(chunk.size())) << fStep;
	EXPECT_STATUS(B_OK, sys_close(true, fd)) << fStep;
	Node* big = Find("big");
	// The model cannot foresee how much fits, so the size is taken from the volume this once.
	big->size = big->indexedSize = Stat("big").st_size;
	EXPECT_GT(big->size, 0) << fStep;
	fStep += " (" + std::to_string(big->size) + " bytes)";
	// Checked while the volume is full, because the check after the step sees the file already cut
	// to 3000 bytes.
	CheckIndices();
	CheckQueries();
	// Room again for the steps that follow.
	Truncate(*big, 3000, false);
}

void IndexModelTest::Step(std::mt19937& random)
{
	std::vector<Node*> live;
	for (Node& node : fNodes) {
		if (!node.removed)
			live.push_back(&node);
	}
	// May only be called with a live node present, as the division by live.size() requires; the
	// branch for an empty list comes before all its uses.
	auto anyLive = [&]() { return live[random() % live.size()]; };
	const std::string name = kNames[random() % std::size(kNames)];
	Node* named = Find(name);

	// A branch whose condition fails passes its range on. With the name taken, 0 to 49 all write,
	// and with three files held, 50 to 54 closes one instead.
	const uint32_t what = random() % 100;
	if (named == nullptr && what < 40) {
		fStep += "create " + name;
		Create(name, random() % 3 == 0 ? 0 : random() % 2000);
	} else if (live.empty()) {
		fStep += "nothing";
	} else if (what < 50) {
		Node* node = anyLive();
		fStep += "write " + node->name;
		Write(*node, random);
	} else if (what < 55 && fHeld.size() < kMaxHeld) {
		Node* node = anyLive();
		// If the chosen file is held already, the step does nothing, as there is one descriptor
		// for each node.
		if (fHeld.count(node->id) == 0) {
			fStep += "hold " + node->name;
			Hold(*node, random);
		}
	} else if (what < 60 && !fHeld.empty()) {
		auto held = fHeld.begin();
		std::advance(held, random() % fHeld.size());
		fStep += "close held " + std::to_string(held->first);
		CloseHeld(held->first);
	} else if (what < 65) {
		Node* node = anyLive();
		fStep += "truncate " + node->name;
		Truncate(*node, off_t(random() % 500), random() % 2 == 0);
	} else if (what < 72) {
		Node* node = anyLive();
		// Renaming a file to its own name is left out, since Rename would treat the file as its
		// own target and mark it removed.
		if (node->name != name) {
			fStep += "rename " + node->name + " to " + name;
			Rename(node->name, name);
		}
	} else if (what < 78) {
		Node* node = anyLive();
		fStep += "remove " + node->name;
		Remove(node->name);
	} else if (what < 90) {
		Node* node = anyLive();
		fStep += "write attribute of " + node->name;
		WriteAttribute(*node, random);
	} else if (what < 94) {
		Node* node = anyLive();
		const char* attribute = kAttributes[random() % std::size(kAttributes)].name;
		if (node->attributes.count(attribute) != 0) {
			fStep += std::string("remove attribute ") + attribute + " of " + node->name;
			RemoveAttribute(*node, attribute);
		}
	} else if (what < 96) {
		fStep += "toggle the extra index";
		ToggleExtraIndex();
	} else if (what < 98) {
		fStep += "remount";
		Remount();
	} else {
		fStep += "fill the volume";
		FillVolume();
	}
	// Attributes written through a held descriptor of a removed node.
	if (!fHeld.empty() && random() % 8 == 0) {
		// The node is always found, because Forget keeps held nodes. Its attribute must then show
		// up in no index, query or message.
		Node* node = ById(fHeld.begin()->first);
		if (node->removed) {
			fStep += ", write attribute of removed " + std::to_string(node->id);
			WriteAttribute(*node, random);
		}
	}
}

// #pragma mark - checks

void IndexModelTest::OpenLive()
{
	for (int32_t token = 0; kLive[token].query != nullptr; token++)
		fLiveCookies.push_back(fRecorder->Open(kLive[token].query, token));
}

void IndexModelTest::CloseLive()
{
	for (void* cookie : fLiveCookies)
		fRecorder->Close(cookie);
	// Emptied so that a later call, such as the one in TearDown, closes nothing twice.
	fLiveCookies.clear();
}

void IndexModelTest::CheckIndices()
{
	IndexContents names, sizes;
	std::set<off_t> files;
	for (const Node& node : fNodes) {
		if (node.removed)
			continue;
		names.insert({node.name, node.id});
		// Uses indexedSize and not size, so a held file that has grown is expected under its old
		// key.
		sizes.insert({raw(int64_t(node.indexedSize)), node.id});
		files.insert(node.id);
	}
	EXPECT_EQ(names, index_contents(fVolume, "name")) << fStep;
	EXPECT_EQ(sizes, index_contents(fVolume, "size")) << fStep;
	std::set<off_t> modified;
	// The model does not know the times, so only the ids are compared: a failed insert means that
	// a file is listed twice, and the set below finds missing or surplus ones.
	for (const auto& entry : index_contents(fVolume, "last_modified"))
		EXPECT_TRUE(modified.insert(entry.second).second) << fStep << ": twice " << entry.second;
	EXPECT_EQ(files, modified) << fStep;

	for (const AttributeKind& kind : kAttributes) {
		if (kind.indexType == 0 || !HasIndex(kind.name))
			continue;
		IndexContents expected;
		for (const Node& node : fNodes) {
			const Value* value = node.removed ? nullptr : Seen(node, kind);
			// The index key is the first 256 bytes of the value; shorter values are compared
			// whole.
			if (value != nullptr)
				expected.insert({value->bytes.substr(0, 256), node.id});
		}
		EXPECT_EQ(expected, index_contents(fVolume, kind.name)) << fStep << ": " << kind.name;
	}
	std::vector<std::string> indices = index_names(fVolume);
	EXPECT_EQ(fExtraIndex, std::count(indices.begin(), indices.end(), "extra") == 1) << fStep;
}

void IndexModelTest::CheckQueries()
{
	for (size_t i = 0; kShots[i].query != nullptr; i++) {
		std::multiset<off_t> expected;
		for (const Node& node : fNodes) {
			if (node.removed)
				continue;
			// The id goes in as often as the query should deliver it, so a duplicate too many
			// fails as much as a missing one.
			for (int n = kShots[i].count(this, node); n > 0; n--)
				expected.insert(node.id);
		}
		EXPECT_EQ(expected, run_query(kShots[i].query)) << fStep << ": " << kShots[i].query;
	}
}

void IndexModelTest::Check(const std::vector<std::set<off_t>>& before,
	const std::vector<std::pair<off_t, std::string>>& renamed)
{
	CheckIndices();
	CheckQueries();

	std::vector<LiveRecorder::Message> expected;
	const std::vector<std::set<off_t>> after = AllMatching();
	for (int32_t token = 0; kLive[token].query != nullptr; token++) {
		// A node that matched before and does not now must have left, and the loop after this
		// finds the ones that came. With indexed size 50 raised to 200, "size > 100" reports one
		// creation.
		for (off_t id : before[token]) {
			if (after[token].count(id) == 0)
				expected.push_back({token, B_ENTRY_REMOVED, id, ""});
		}
		for (off_t id : after[token]) {
			if (before[token].count(id) == 0)
				expected.push_back({token, B_ENTRY_CREATED, id, ""});
		}
		// Such a node is in both sets, so the loops above produced nothing for it.
		for (const auto& rename : renamed) {
			if (rename.second == kLive[token].query) {
				expected.push_back({token, B_ENTRY_REMOVED, rename.first, ""});
				expected.push_back({token, B_ENTRY_CREATED, rename.first, ""});
			}
		}
	}
	// What changed is checked, not the names the messages carry.
	std::vector<LiveRecorder::Message> got = fRecorder->Take();
	for (LiveRecorder::Message& message : got)
		message.name.clear();
	// Both lists are sorted, so the number and kind of messages count but not the order in which
	// they arrived.
	std::sort(expected.begin(), expected.end());
	std::sort(got.begin(), got.end());
	EXPECT_EQ(expected, got) << fStep;
}

void IndexModelTest::Run(uint32_t seed, int steps)
{
	{
		// Root rights end with this block. "extra" gets no index here, in keeping with fExtraIndex
		// starting as false.
		AsCaller root(0, 0);
		ASSERT_STATUS(B_OK, fs_entry.create_index(fVolume, "prio", int(KEL_INT32_TYPE), 0));
		ASSERT_STATUS(B_OK, fs_entry.create_index(fVolume, "tag", int(KEL_STRING_TYPE), 0));
	}
	fRecorder.reset(new LiveRecorder);
	OpenLive();
	// The numbers drawn depend only on the seed, which is why it is part of each failure message.
	std::mt19937 random(seed);
	// Stops at the first step with a failure, as model and volume may disagree from then on and
	// later failures would say little.
	for (int step = 0; step < steps && !HasFailure(); step++) {
		fStep = "seed " + std::to_string(seed) + " step " + std::to_string(step) + ": ";
		const std::vector<std::set<off_t>> before = AllMatching();
		fRenamed.clear();
		Step(random);
		// A failed ASSERT only leaves the helper it stands in, so the run has to be ended here.
		if (HasFatalFailure())
			return;
		if (fTrace)
			fprintf(stderr, "%s\n", fStep.c_str());
		Check(before, fRenamed);
	}
}

class IndexModelSeedTest : public IndexModelTest,
	public ::testing::WithParamInterface<uint32_t> {};

TEST_P(IndexModelSeedTest, RandomSequencesKeepIndicesAndQueriesExact)
{
	Run(GetParam(), 400);
}

INSTANTIATE_TEST_SUITE_P(Seeds, IndexModelSeedTest, ::testing::Values(1u, 2u, 3u, 4u));

// A longer run on demand: KEL_MODEL_STEPS steps with seed KEL_MODEL_SEED.
TEST_F(IndexModelTest, LongRunFromTheEnvironment)
{
	const char* steps = getenv("KEL_MODEL_STEPS");
	if (steps == nullptr)
		GTEST_SKIP() << "KEL_MODEL_STEPS is not set";
	const char* seed = getenv("KEL_MODEL_SEED");
	// Base 0 lets the seed be decimal or, with 0x, hexadecimal. Without a seed it is 1, and a step
	// count that is no number becomes 0 steps.
	Run(seed != nullptr ? uint32_t(strtoul(seed, nullptr, 0)) : 1u, atoi(steps));
}

}  // namespace
}  // namespace kel_test
