// Removing a value that a key of an index does not hold: whether the key's
// values are a plain value, a fragment or a chain of duplicate nodes, the
// answer is B_ENTRY_NOT_FOUND and nothing changes, neither in the cache nor
// on the disk; a fragment also says so with its message.
#include "tests/unit/treedisk/TreeDiskFixture.h"

#include <gtest/gtest.h>

namespace kel_test {
namespace {

struct AbsentValueCase {
	const char* name;
	int values;             // values of the key
	bool reportsFragment;   // the values live in a fragment
};

void PrintTo(const AbsentValueCase& test, std::ostream* os)
{
	*os << test.name;
}

class AbsentValueTest : public TreeDiskTest,
	public ::testing::WithParamInterface<AbsentValueCase> {};

TEST_P(AbsentValueTest, RemovingAValueTheKeyDoesNotHoldChangesNothing)
{
	const AbsentValueCase& test = GetParam();
	ASSERT_NO_FATAL_FAILURE(MakeVolumeAndTree(1024, 4096,
		S_INDEX_DIRECTORY | S_DIRECTORY | S_KEY_INT64));
	ASSERT_TRUE(fTree->AllowDuplicates());

	TreeModel model(KeyLess{KEL_INT64_TYPE});
	const std::string key = encode_key<int64_t>(500);
	// Neighbours with two values each share the leaf's fragment nodes.
	for (int64_t neighbour : {int64_t(499), int64_t(501)}) {
		for (off_t value : {off_t(7), off_t(9)}) {
			ASSERT_STATUS(B_OK, Insert(encode_key(neighbour), value));
			model.emplace(encode_key(neighbour), value);
		}
	}
	for (int i = 0; i < test.values; i++) {
		ASSERT_STATUS(B_OK, Insert(key, 1000 + 2 * i));
		model.emplace(key, 1000 + 2 * i);
	}
	ASSERT_NO_FATAL_FAILURE(ExpectMatches(model));
	std::vector<TreeEntry> before;
	ASSERT_EQ("", check_tree_storage(*fTree, *fTree->Storage(), &before));
	const off_t size = fInode->Size();

	// Below, between and above the values the key holds.
	for (off_t absent : {off_t(5), off_t(1001), off_t(1000 + 2 * test.values)}) {
		SCOPED_TRACE("value " + std::to_string(absent));
		::testing::internal::CaptureStdout();
		status_t status = Remove(key, absent);
		std::string printed = ::testing::internal::GetCapturedStdout();
		EXPECT_STATUS(B_ENTRY_NOT_FOUND, status);
		const std::string message = "kel: Oh no, value " + std::to_string(absent)
			+ " not found in fragments of node ";
		EXPECT_EQ(test.reportsFragment, printed.find(message) != std::string::npos)
			<< printed;

		std::vector<TreeEntry> after;
		ASSERT_EQ("", check_tree_storage(*fTree, *fTree->Storage(), &after));
		ASSERT_EQ(before.size(), after.size());
		for (size_t i = 0; i < before.size(); i++) {
			EXPECT_EQ(before[i].key, after[i].key);
			EXPECT_EQ(before[i].values, after[i].values);
		}
		EXPECT_EQ(size, fInode->Size());
	}
	ASSERT_NO_FATAL_FAILURE(Remount());
	ASSERT_NO_FATAL_FAILURE(ExpectMatches(model));

	// A value the key holds still goes.
	ASSERT_STATUS(B_OK, Remove(key, 1000));
	model.erase(model.find(key));
	ASSERT_NO_FATAL_FAILURE(Remount());
	ASSERT_NO_FATAL_FAILURE(ExpectMatches(model));
}

// A fragment holds 2 to 7 values, a duplicate node up to 125; 130 values
// make a chain of two duplicate nodes.
INSTANTIATE_TEST_SUITE_P(Forms, AbsentValueTest, ::testing::Values(
	AbsentValueCase{"PlainValue", 1, false},
	AbsentValueCase{"FragmentOfTwo", 2, true},
	AbsentValueCase{"FullFragment", 7, true},
	AbsentValueCase{"DuplicateNode", 8, false},
	AbsentValueCase{"ChainOfDuplicateNodes", 130, false}),
	[](const ::testing::TestParamInfo<AbsentValueCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kel_test
