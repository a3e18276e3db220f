// Long random sequences of inserts, removes and replaces on a tree, compared
// with a std::map model after every few steps: iteration in both directions,
// Find, and the tree's invariants (check_tree).  One case per key type, with
// and without duplicates; fixed seeds.
#include "tests/support/status_assert.h"
#include "tests/unit/bplustree/TreeTestSupport.h"

#include "core/Journal.h"
#include "platform/debug.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace kel_test {
namespace {

struct ModelCase {
	const char* name;
	uint32_t typeCode;
	int32_t keyBit;
	bool duplicates;
	int32_t steps;
	uint32_t blockSize;
	uint32_t seed;
};

template<typename T>
std::string encode(T value)
{
	return std::string(reinterpret_cast<const char*>(&value), sizeof(T));
}

template<typename T>
T decode(const std::string& key)
{
	T value;
	memcpy(&value, key.data(), sizeof(T));
	return value;
}

// The model's order, written from the key types' meaning (not from the
// tree's comparison code).
struct ModelLess {
	uint32_t typeCode;

	template<typename T>
	static bool Less(const std::string& a, const std::string& b)
	{
		return decode<T>(a) < decode<T>(b);
	}

	bool operator()(const std::string& a, const std::string& b) const
	{
		switch (typeCode) {
			case KEL_INT32_TYPE: return Less<int32_t>(a, b);
			case KEL_UINT32_TYPE: return Less<uint32_t>(a, b);
			case KEL_INT64_TYPE: return Less<int64_t>(a, b);
			case KEL_UINT64_TYPE: return Less<uint64_t>(a, b);
			case KEL_FLOAT_TYPE: return Less<float>(a, b);
			case KEL_DOUBLE_TYPE: return Less<double>(a, b);
			default: return a < b;  // unsigned bytes, a prefix first
		}
	}
};

typedef std::map<std::string, std::vector<int64_t>, ModelLess> Model;

class KeySource {
public:
	KeySource(const ModelCase& testCase) : fCase(testCase), fRandom(testCase.seed) {}

	std::mt19937_64& Random() { return fRandom; }

	int64_t Uniform(int64_t low, int64_t high)
	{
		return std::uniform_int_distribution<int64_t>(low, high)(fRandom);
	}

	std::string Key()
	{
		// Duplicate trees draw from a small key space so that keys gather
		// many values (fragments, duplicate nodes, chains of them).
		int64_t range = fCase.duplicates ? 40 : 20000;
		int64_t pick = Uniform(-range, range);
		bool extreme = Uniform(0, 99) == 0;
		switch (fCase.typeCode) {
			case KEL_INT32_TYPE:
				return encode<int32_t>(extreme ? (pick < 0 ? INT32_MIN : INT32_MAX)
					: int32_t(pick * 7919));
			case KEL_UINT32_TYPE:
				return encode<uint32_t>(extreme ? UINT32_MAX : uint32_t(pick * 7919));
			case KEL_INT64_TYPE:
				return encode<int64_t>(extreme ? (pick < 0 ? INT64_MIN : INT64_MAX)
					: pick * 1000000007LL);
			case KEL_UINT64_TYPE:
				return encode<uint64_t>(extreme ? UINT64_MAX : uint64_t(pick) * 1000000007ULL);
			case KEL_FLOAT_TYPE:
				return encode<float>(Special<float>(extreme, pick));
			case KEL_DOUBLE_TYPE:
				return encode<double>(Special<double>(extreme, pick));
			default:
				return String();
		}
	}

private:
	template<typename T>
	T Special(bool extreme, int64_t pick)
	{
		if (!extreme)
			return T(pick) / 8;
		switch (Uniform(0, 3)) {
			case 0: return std::numeric_limits<T>::infinity();
			case 1: return -std::numeric_limits<T>::infinity();
			case 2: return -T(0);
			default: return std::numeric_limits<T>::max();
		}
	}

	// Lengths from 1 to 256 bytes, short ones from a small alphabet so that
	// keys share prefixes and collide, long ones mostly unique.
	std::string String()
	{
		int64_t kind = Uniform(0, 99);
		size_t length;
		if (kind < 5)
			length = 1;
		else if (kind < 50)
			length = size_t(Uniform(2, 12));
		else if (kind < 75)
			length = size_t(Uniform(13, 100));
		else if (kind < 92)
			length = size_t(Uniform(200, 255));
		else
			length = BPLUSTREE_MAX_KEY_LENGTH;
		std::string key;
		for (size_t i = 0; i < length; i++) {
			if (i < 3)
				key += char('a' + Uniform(0, 5));
			else
				key += char(Uniform(1, 255));
		}
		return key;
	}

	const ModelCase& fCase;
	std::mt19937_64 fRandom;
};

std::string describe(const std::string& key)
{
	std::string text;
	for (unsigned char c : key) {
		char buffer[4];
		snprintf(buffer, sizeof(buffer), "%02x", c);
		text += buffer;
	}
	return text.substr(0, 40);
}

int gUnexpectedStops = 0;

void count_stop(const char* /*message*/)
{
	gUnexpectedStops++;
}

class TreeModelTest : public ::testing::TestWithParam<ModelCase> {
protected:
	TreeModelTest()
		:
		fCase(GetParam()),
		fStorage(Mode(), fCase.blockSize, !fCase.duplicates && fCase.keyBit != 0),
		fModel(ModelLess{fCase.typeCode}),
		fKeys(fCase)
	{
	}

	int32_t Mode() const
	{
		if (fCase.keyBit == 0 && !fCase.duplicates)
			return S_DIRECTORY | 0755;
		return S_INDEX_DIRECTORY | S_DIRECTORY | fCase.keyBit;
	}

	void SetUp() override
	{
		fPreviousHook = set_debugger_hook(count_stop);
		gUnexpectedStops = 0;
		WriteLocked locked(fStorage.Lock());
		fTree.reset(new BPlusTree(&fTransaction, &fStorage));
		ASSERT_STATUS(B_OK, fTree->InitCheck());
		ASSERT_EQ(fCase.duplicates, fTree->AllowDuplicates());
	}

	void TearDown() override
	{
		EXPECT_EQ(0, gUnexpectedStops);
		EXPECT_EQ(0, fStorage.Panics());
		set_debugger_hook(fPreviousHook);
	}

	size_t ModelValues() const
	{
		size_t count = 0;
		for (const auto& entry : fModel)
			count += entry.second.size();
		return count;
	}

	const std::string* PickExisting()
	{
		if (fModel.empty())
			return nullptr;
		auto it = fModel.begin();
		std::advance(it, fKeys.Uniform(0, int64_t(fModel.size()) - 1));
		return &it->first;
	}

	void Insert(const std::string& key)
	{
		int64_t value = fKeys.Uniform(0, (int64_t(1) << 50));
		auto found = fModel.find(key);
		if (fCase.duplicates && found != fModel.end() && fKeys.Uniform(0, 9) == 0)
			value = found->second[0];  // the same value twice is kept twice
		status_t status = fTree->Insert(&fTransaction, Bytes(key), Length(key), value);
		if (!fCase.duplicates && found != fModel.end()) {
			ASSERT_STATUS(B_NAME_IN_USE, status) << describe(key);
			return;
		}
		ASSERT_STATUS(B_OK, status) << describe(key);
		fModel[key].push_back(value);
		fLiveTouched.insert(key);
	}

	void Remove(const std::string& key)
	{
		auto found = fModel.find(key);
		if (found == fModel.end()) {
			ASSERT_STATUS(B_ENTRY_NOT_FOUND,
				fTree->Remove(&fTransaction, Bytes(key), Length(key), 1));
			return;
		}
		std::vector<int64_t>& values = found->second;
		if (fCase.duplicates && fKeys.Uniform(0, 9) == 0) {
			// A value the key does not hold.
			int64_t absent = -int64_t(fKeys.Uniform(1, 1000));
			status_t status = fTree->Remove(&fTransaction, Bytes(key), Length(key), absent);
			// A plain key holding another value does not hold this entry; a
			// fragment only reports the missing value and stays as it was.
			if (values.size() == 1 || status != B_OK) {
				ASSERT_STATUS(B_ENTRY_NOT_FOUND, status);
			}
			return;
		}
		size_t index = size_t(fKeys.Uniform(0, int64_t(values.size()) - 1));
		int64_t value = values[index];
		ASSERT_STATUS(B_OK, fTree->Remove(&fTransaction, Bytes(key), Length(key),
			fCase.duplicates ? value : value + 1)) << describe(key);
		values.erase(values.begin() + long(index));
		if (values.empty()) {
			fModel.erase(found);
			fLiveTouched.insert(key);
		}
	}

	void Replace(const std::string& key)
	{
		int64_t value = fKeys.Uniform(0, int64_t(1) << 50);
		status_t status = fTree->Replace(&fTransaction, Bytes(key), Length(key), value);
		auto found = fModel.find(key);
		if (found == fModel.end()) {
			ASSERT_STATUS(B_ENTRY_NOT_FOUND, status);
			return;
		}
		ASSERT_STATUS(B_OK, status);
		found->second[0] = value;
	}

	void CheckFind(const std::string& key)
	{
		off_t value = -1;
		status_t status = fTree->Find(Bytes(key), Length(key), &value);
		auto found = fModel.find(key);
		if (found == fModel.end()) {
			ASSERT_STATUS(B_ENTRY_NOT_FOUND, status);
		} else {
			ASSERT_STATUS(B_OK, status);
			ASSERT_EQ(found->second[0], value);
		}
	}

	// One step of the iterator that lives through all changes.  It returns
	// keys in strictly ascending order, each present when returned; at the
	// end of a pass every key that stayed in the tree since the pass began
	// has been returned.
	void StepLiveIterator()
	{
		if (!fLive) {
			fLive.reset(new TreeIterator(fTree.get()));
			fLiveReturned.clear();
			fLiveTouched.clear();
			fHaveLast = false;
		}
		uint8_t key[BPLUSTREE_MAX_KEY_LENGTH + 1];
		uint16_t keyLength;
		off_t value;
		fLive->SkipDuplicates();
		status_t status = fLive->GetNextEntry(key, &keyLength, sizeof(key), &value);
		if (status == B_ENTRY_NOT_FOUND) {
			for (const auto& entry : fModel) {
				if (fLiveTouched.count(entry.first) == 0) {
					ASSERT_EQ(1u, fLiveReturned.count(entry.first))
						<< "the live iterator missed " << describe(entry.first);
				}
			}
			fLive.reset();
			return;
		}
		ASSERT_STATUS(B_OK, status);
		std::string returned(reinterpret_cast<const char*>(key), keyLength);
		ASSERT_EQ(1u, fModel.count(returned)) << describe(returned);
		if (fHaveLast) {
			ASSERT_TRUE(fModel.key_comp()(fLast, returned)) << describe(returned);
		}
		fLast = returned;
		fHaveLast = true;
		fLiveReturned.insert(returned);
	}

	void CheckAll()
	{
		std::vector<TreeEntry> contents;
		ASSERT_EQ("", check_tree(*fTree, fStorage, &contents));
		ASSERT_EQ(fModel.size(), contents.size());

		std::vector<TreeEntry> forward;
		std::vector<TreeEntry> backward;
		ASSERT_EQ("", iterate_tree(*fTree, BPLUSTREE_FORWARD, &forward));
		ASSERT_EQ("", iterate_tree(*fTree, BPLUSTREE_BACKWARD, &backward));
		ASSERT_EQ(fModel.size(), forward.size());
		ASSERT_EQ(fModel.size(), backward.size());
		size_t i = 0;
		for (const auto& entry : fModel) {
			std::vector<int64_t> expected = entry.second;
			std::sort(expected.begin(), expected.end());
			const TreeEntry& reverse = backward[fModel.size() - 1 - i];
			const TreeEntry* seenBy[] = {&contents[i], &forward[i], &reverse};
			for (const TreeEntry* seen : seenBy) {
				ASSERT_EQ(describe(entry.first), describe(seen->key)) << "at " << i;
				std::vector<int64_t> values = seen->values;
				std::sort(values.begin(), values.end());
				ASSERT_EQ(expected, values) << describe(entry.first);
			}
			// Iteration returns the values in the order the tree keeps them.
			ASSERT_EQ(contents[i].values, forward[i].values);
			ASSERT_EQ(contents[i].values, reverse.values);
			i++;
		}
	}

	static const uint8_t* Bytes(const std::string& key)
	{
		return reinterpret_cast<const uint8_t*>(key.data());
	}
	static uint16_t Length(const std::string& key) { return uint16_t(key.size()); }

	const ModelCase fCase;
	MemoryTreeStorage fStorage;
	Transaction fTransaction;
	std::unique_ptr<BPlusTree> fTree;
	Model fModel;
	KeySource fKeys;
	debugger_hook fPreviousHook = nullptr;

	std::unique_ptr<TreeIterator> fLive;
	std::set<std::string> fLiveReturned;
	std::set<std::string> fLiveTouched;
	std::string fLast;
	bool fHaveLast = false;
};

TEST_P(TreeModelTest, MatchesModelThroughRandomChanges)
{
	const int32_t kCheckEvery = fCase.steps > 10000 ? 2000 : 250;
	for (int32_t step = 0; step < fCase.steps; step++) {
		SCOPED_TRACE("step " + std::to_string(step));
		// Grow for the first half, then shrink: the tree gets deep and then
		// gives its duplicate storage back.
		int64_t insertPercent = step < fCase.steps / 2 ? 65 : 35;
		int64_t action = fKeys.Uniform(0, 99);
		bool existing = fKeys.Uniform(0, 9) < 8;
		const std::string* picked = existing ? PickExisting() : nullptr;
		std::string key = picked != nullptr ? *picked : fKeys.Key();
		if (action < insertPercent) {
			ASSERT_NO_FATAL_FAILURE(Insert(fKeys.Uniform(0, 2) == 0 ? key : fKeys.Key()));
		} else if (!fCase.duplicates && action < insertPercent + 10) {
			ASSERT_NO_FATAL_FAILURE(Replace(key));
		} else {
			ASSERT_NO_FATAL_FAILURE(Remove(key));
		}

		if (!fCase.duplicates && step % 7 == 0) {
			ASSERT_NO_FATAL_FAILURE(CheckFind(key));
		}
		if (step % 3 == 0) {
			ASSERT_NO_FATAL_FAILURE(StepLiveIterator());
		}
		if (step % kCheckEvery == 0) {
			ASSERT_NO_FATAL_FAILURE(CheckAll());
		}
	}
	ASSERT_NO_FATAL_FAILURE(CheckAll());
	RecordProperty("levels", int(fTree->Header()->max_number_of_levels));
	RecordProperty("values", int(ModelValues()));

	// Empty the tree completely: every node but the tree's own comes back.
	while (!fModel.empty()) {
		std::string first = fModel.begin()->first;
		ASSERT_NO_FATAL_FAILURE(Remove(first));
	}
	ASSERT_NO_FATAL_FAILURE(CheckAll());
}

// The deepest trees come from the long string keys (3 per node at 256
// bytes); the numeric cases without duplicates grow to three levels; the
// duplicate cases reach fragments, duplicate nodes and chains of them.
const ModelCase kModelCases[] = {
	{"String", KEL_STRING_TYPE, 0, false, 6000, 1024, 11},
	{"StringDuplicates", KEL_STRING_TYPE, S_KEY_STRING, true, 6000, 1024, 12},
	{"Int32", KEL_INT32_TYPE, S_KEY_INT32, false, 50000, 1024, 13},
	{"Int32Duplicates", KEL_INT32_TYPE, S_KEY_INT32, true, 8000, 1024, 14},
	{"UInt32", KEL_UINT32_TYPE, S_KEY_UINT32, false, 50000, 1024, 15},
	{"UInt32Duplicates", KEL_UINT32_TYPE, S_KEY_UINT32, true, 8000, 1024, 16},
	{"Int64", KEL_INT64_TYPE, S_KEY_INT64, false, 50000, 1024, 17},
	{"Int64Duplicates", KEL_INT64_TYPE, S_KEY_INT64, true, 12000, 1024, 18},
	{"UInt64", KEL_UINT64_TYPE, S_KEY_UINT64, false, 50000, 1024, 19},
	{"UInt64Duplicates", KEL_UINT64_TYPE, S_KEY_UINT64, true, 8000, 1024, 20},
	{"Float", KEL_FLOAT_TYPE, S_KEY_FLOAT, false, 50000, 1024, 21},
	{"FloatDuplicates", KEL_FLOAT_TYPE, S_KEY_FLOAT, true, 8000, 1024, 22},
	{"Double", KEL_DOUBLE_TYPE, S_KEY_DOUBLE, false, 50000, 1024, 23},
	{"DoubleDuplicates", KEL_DOUBLE_TYPE, S_KEY_DOUBLE, true, 8000, 1024, 24},
	// Two and four nodes share one block.
	{"StringIn2048Blocks", KEL_STRING_TYPE, 0, false, 4000, 2048, 25},
	{"Int64DuplicatesIn4096Blocks", KEL_INT64_TYPE, S_KEY_INT64, true, 6000, 4096, 26},
};

INSTANTIATE_TEST_SUITE_P(AllKeyTypes, TreeModelTest, ::testing::ValuesIn(kModelCases),
	[](const ::testing::TestParamInfo<ModelCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kel_test
