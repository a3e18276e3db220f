// Trees in the data stream of a real inode on a mounted image, compared with
// a std::multimap through long random sequences of inserts, removes and
// replaces, one transaction for every few changes.  Between the phases
// (growing, mixed, shrinking, emptying) the volume is unmounted and mounted
// again and the tree reopened from its inode, so that what is checked (the
// invariants, both iteration directions, searches) is what reached the disk.
// One case per key type, with and without duplicates; fixed seeds.
#include "tests/unit/treedisk/TreeDiskFixture.h"

#include "core/Journal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace kel_test {
namespace {

struct ModelCase {
	const char* name;
	uint32_t typeCode;
	int32_t keyBit;       // the index's key type bit; 0 for a directory
	bool duplicates;
	int32_t stepsPerPhase;
	uint32_t blockSize;
	uint32_t minimumLevels;  // what the growing phase must reach
	uint32_t seed;
};

void PrintTo(const ModelCase& test, std::ostream* os)
{
	*os << test.name;
}

class KeySource {
public:
	KeySource(const ModelCase& test) : fCase(test), fRandom(test.seed) {}

	int64_t Uniform(int64_t low, int64_t high)
	{
		return std::uniform_int_distribution<int64_t>(low, high)(fRandom);
	}

	std::string Key()
	{
		// Trees with duplicates draw a third of their keys from a few hot
		// ones, which gather fragments, duplicate nodes and chains of them.
		int64_t pick = fCase.duplicates && Uniform(0, 2) == 0 ? Uniform(-6, 6)
			: Uniform(-6000, 6000);
		bool extreme = Uniform(0, 199) == 0;
		switch (fCase.typeCode) {
			case KEL_INT32_TYPE:
				return encode_key<int32_t>(extreme ? (pick < 0 ? INT32_MIN : INT32_MAX)
					: int32_t(pick * 7919));
			case KEL_UINT32_TYPE:
				return encode_key<uint32_t>(extreme ? UINT32_MAX : uint32_t(pick * 7919));
			case KEL_INT64_TYPE:
				return encode_key<int64_t>(extreme ? (pick < 0 ? INT64_MIN : INT64_MAX)
					: pick * 1000000007LL);
			case KEL_UINT64_TYPE:
				return encode_key<uint64_t>(extreme ? UINT64_MAX
					: uint64_t(pick) * 1000000007ULL);
			case KEL_FLOAT_TYPE:
				return encode_key<float>(Special<float>(extreme, pick));
			case KEL_DOUBLE_TYPE:
				return encode_key<double>(Special<double>(extreme, pick));
			default:
				return String(pick);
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

	// Lengths from 1 to 256 bytes; short ones from a small alphabet, so that
	// keys share prefixes and collide.  Hot picks of a duplicate tree are
	// fixed keys of every length class.
	std::string String(int64_t pick)
	{
		if (fCase.duplicates && pick >= -6 && pick <= 6 && Uniform(0, 1) == 0) {
			size_t lengths[] = {1, 2, 7, 40, 128, 255, BPLUSTREE_MAX_KEY_LENGTH};
			size_t length = lengths[size_t(pick + 6) % 7];
			return std::string(length, char('a' + (pick + 6) % 5));
		}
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
		for (size_t i = 0; i < length; i++)
			key += i < 3 ? char('a' + Uniform(0, 5)) : char(Uniform(1, 255));
		return key;
	}

	const ModelCase& fCase;
	std::mt19937_64 fRandom;
};

class TreeDiskModelTest : public TreeDiskTest,
	public ::testing::WithParamInterface<ModelCase> {
protected:
	TreeDiskModelTest() : fCase(GetParam()), fModel(KeyLess{fCase.typeCode}), fKeys(fCase) {}

	int32_t Mode() const
	{
		if (fCase.keyBit == 0)
			return S_DIRECTORY | 0755;
		return S_INDEX_DIRECTORY | S_DIRECTORY | fCase.keyBit;
	}

	// A key already in the tree (most of the time), else a new one.
	std::string PickKey()
	{
		if (!fModel.empty() && fKeys.Uniform(0, 9) < 7) {
			auto it = fModel.begin();
			std::advance(it, fKeys.Uniform(0, int64_t(fModel.size()) - 1));
			return it->first;
		}
		return fKeys.Key();
	}

	void InsertStep(Transaction& transaction)
	{
		std::string key = fKeys.Uniform(0, 2) == 0 ? PickKey() : fKeys.Key();
		int64_t value = fKeys.Uniform(0, int64_t(1) << 50);
		auto found = fModel.find(key);
		if (fCase.duplicates && found != fModel.end() && fKeys.Uniform(0, 9) == 0)
			value = found->second;  // the same value twice is kept twice
		status_t status = fTree->Insert(&transaction, Bytes(key), Length(key), value);
		if (!fCase.duplicates && found != fModel.end()) {
			ASSERT_STATUS(B_NAME_IN_USE, status) << describe_key(key);
			return;
		}
		ASSERT_STATUS(B_OK, status) << describe_key(key);
		fModel.emplace(key, value);
	}

	void RemoveStep(Transaction& transaction, const std::string& key)
	{
		auto range = fModel.equal_range(key);
		if (range.first == range.second) {
			ASSERT_STATUS(B_ENTRY_NOT_FOUND,
				fTree->Remove(&transaction, Bytes(key), Length(key), 1)) << describe_key(key);
			return;
		}
		if (fCase.duplicates && fKeys.Uniform(0, 9) == 0) {
			// A value the key does not hold takes nothing away, from a plain
			// key, a fragment or a duplicate node alike.
			int64_t absent = -fKeys.Uniform(1, 1000);
			ASSERT_STATUS(B_ENTRY_NOT_FOUND,
				fTree->Remove(&transaction, Bytes(key), Length(key), absent))
				<< describe_key(key) << " with " << std::distance(range.first, range.second)
				<< " values";
			return;
		}
		auto victim = range.first;
		std::advance(victim, fKeys.Uniform(0, std::distance(range.first, range.second) - 1));
		// Without duplicates the value is not compared.
		off_t value = fCase.duplicates ? victim->second : victim->second + 1;
		ASSERT_STATUS(B_OK, fTree->Remove(&transaction, Bytes(key), Length(key), value))
			<< describe_key(key);
		fModel.erase(victim);
	}

	void ReplaceStep(Transaction& transaction, const std::string& key)
	{
		int64_t value = fKeys.Uniform(0, int64_t(1) << 50);
		status_t status = fTree->Replace(&transaction, Bytes(key), Length(key), value);
		auto found = fModel.find(key);
		if (found == fModel.end()) {
			ASSERT_STATUS(B_ENTRY_NOT_FOUND, status) << describe_key(key);
			return;
		}
		ASSERT_STATUS(B_OK, status) << describe_key(key);
		found->second = value;
	}

	// `steps` changes, a transaction for every 1 to 8 of them.
	void RunPhase(int32_t steps, int64_t insertPercent)
	{
		int32_t step = 0;
		while (step < steps) {
			Transaction transaction(GetVolume(), fInode->BlockNumber());
			ASSERT_TRUE(transaction.IsStarted());
			int64_t changes = fKeys.Uniform(1, 8);
			for (int64_t i = 0; i < changes && step < steps; i++, step++) {
				SCOPED_TRACE("step " + std::to_string(step));
				int64_t action = fKeys.Uniform(0, 99);
				if (action < insertPercent) {
					ASSERT_NO_FATAL_FAILURE(InsertStep(transaction));
				} else if (!fCase.duplicates && action < insertPercent + 10) {
					ASSERT_NO_FATAL_FAILURE(ReplaceStep(transaction, PickKey()));
				} else {
					ASSERT_NO_FATAL_FAILURE(RemoveStep(transaction, PickKey()));
				}
			}
			EXPECT_STATUS(B_OK, transaction.Done());
		}
	}

	// Checks what the cache holds, then what the disk holds.
	void CheckAcrossRemount(const char* phase)
	{
		SCOPED_TRACE(phase);
		{
			SCOPED_TRACE("before the remount");
			ASSERT_NO_FATAL_FAILURE(ExpectMatches(fModel));
		}
		ASSERT_NO_FATAL_FAILURE(Remount());
		SCOPED_TRACE("after the remount");
		ASSERT_NO_FATAL_FAILURE(ExpectMatches(fModel));
	}

	const ModelCase fCase;
	TreeModel fModel;
	KeySource fKeys;
};

TEST_P(TreeDiskModelTest, MatchesModelAcrossRemounts)
{
	ASSERT_NO_FATAL_FAILURE(MakeVolumeAndTree(fCase.blockSize, 16384, Mode(),
		!fCase.duplicates && fCase.keyBit != 0));
	ASSERT_EQ(fCase.duplicates, fTree->AllowDuplicates());

	ASSERT_NO_FATAL_FAILURE(RunPhase(fCase.stepsPerPhase, 90));
	ASSERT_NO_FATAL_FAILURE(CheckAcrossRemount("growing"));
	EXPECT_GE(fTree->Header()->max_number_of_levels, fCase.minimumLevels);
	RecordProperty("levels", int(fTree->Header()->max_number_of_levels));
	RecordProperty("nodes", int(fInode->Size() / BPLUSTREE_NODE_SIZE));

	ASSERT_NO_FATAL_FAILURE(RunPhase(fCase.stepsPerPhase, 50));
	ASSERT_NO_FATAL_FAILURE(CheckAcrossRemount("mixed"));
	ASSERT_NO_FATAL_FAILURE(RunPhase(fCase.stepsPerPhase, 30));
	ASSERT_NO_FATAL_FAILURE(CheckAcrossRemount("shrinking"));

	// Emptied key by key, a transaction each: only the tree's own nodes stay
	// (duplicate storage is given back, emptied leaves stay linked).
	while (!fModel.empty()) {
		std::string key = fModel.begin()->first;
		off_t value = fModel.begin()->second;
		ASSERT_STATUS(B_OK, Remove(key, value)) << describe_key(key);
		fModel.erase(fModel.begin());
	}
	ASSERT_NO_FATAL_FAILURE(CheckAcrossRemount("emptied"));
}

// Long string keys give the deepest trees (3 keys of 256 bytes fill a
// node); numeric keys without duplicates reach three levels; the hot keys of
// the duplicate cases reach fragments, duplicate nodes and chains of them
// (their fewer distinct keys make two levels).
const ModelCase kModelCases[] = {
	{"String", KEL_STRING_TYPE, 0, false, 1500, 1024, 3, 31},
	{"StringDuplicates", KEL_STRING_TYPE, S_KEY_STRING, true, 1500, 1024, 3, 32},
	{"Int32", KEL_INT32_TYPE, S_KEY_INT32, false, 10000, 1024, 3, 33},
	{"Int32Duplicates", KEL_INT32_TYPE, S_KEY_INT32, true, 6000, 1024, 2, 34},
	{"UInt32", KEL_UINT32_TYPE, S_KEY_UINT32, false, 10000, 1024, 3, 35},
	{"UInt32Duplicates", KEL_UINT32_TYPE, S_KEY_UINT32, true, 6000, 1024, 2, 36},
	{"Int64", KEL_INT64_TYPE, S_KEY_INT64, false, 10000, 1024, 3, 37},
	{"Int64Duplicates", KEL_INT64_TYPE, S_KEY_INT64, true, 6000, 1024, 2, 38},
	{"UInt64", KEL_UINT64_TYPE, S_KEY_UINT64, false, 10000, 1024, 3, 39},
	{"UInt64Duplicates", KEL_UINT64_TYPE, S_KEY_UINT64, true, 6000, 1024, 2, 40},
	{"Float", KEL_FLOAT_TYPE, S_KEY_FLOAT, false, 10000, 1024, 3, 41},
	{"FloatDuplicates", KEL_FLOAT_TYPE, S_KEY_FLOAT, true, 6000, 1024, 2, 42},
	{"Double", KEL_DOUBLE_TYPE, S_KEY_DOUBLE, false, 10000, 1024, 3, 43},
	{"DoubleDuplicates", KEL_DOUBLE_TYPE, S_KEY_DOUBLE, true, 6000, 1024, 2, 44},
	// Two nodes share one block.
	{"StringIn2048Blocks", KEL_STRING_TYPE, 0, false, 1500, 2048, 3, 45},
};

INSTANTIATE_TEST_SUITE_P(AllKeyTypes, TreeDiskModelTest, ::testing::ValuesIn(kModelCases),
	[](const ::testing::TestParamInfo<ModelCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kel_test
