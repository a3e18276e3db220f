// Operations on a full volume.  A small volume gets files with data and a
// small attribute, a directory of files to rename and a directory of rename
// targets, and is then filled to its last block (or to all but one).  Each operation of the table
// is then repeated (with a new name each time) until it fails; after every
// step the checker finds the volume clean, and after the failing step the
// error is one the operation may answer and everything the volume showed
// before the step (every name, stat, link, attribute and the bytes of the
// data files) reads back unchanged, also after a remount.
#include "tests/unit/crash/CrashFixture.h"

#include "core/kel.h"
#include "kernel/fsproto.h"
#include "kernel/syscalls.h"
#include "tests/support/VolumeHarness.h"
#include "tests/support/status_assert.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace kel_test {
namespace {

constexpr uint32_t kBlockSize = 1024;
constexpr off_t kVolumeBlocks = 2048;
constexpr int kFiles = 40;
constexpr int kRenamed = 150;
constexpr int kMaxSteps = 400;

std::string P(const std::string& path)
{
	return "/myfs/" + path;
}

std::vector<uint8_t> Pattern(size_t size, uint32_t seed)
{
	return pattern_bytes(size, seed, 3u);
}

// Writes into new files in 1 KiB pieces until nothing more fits: with syncs
// in between, so that blocks given back (preallocations trimmed at close,
// frees waiting for the log) are taken too.
void Fill(Volume* volume)
{
	const std::vector<uint8_t> piece = Pattern(kBlockSize, 99);
	for (int round = 0; round < 8 && volume->FreeBlocks() > 0; round++) {
		std::string path = "filler" + std::to_string(round);
		int fd = sys_open(true, -1, P(path).c_str(), OPEN_CREATE | OPEN_WRITE_ONLY, 0644, false);
		if (fd < 0)
			break;
		while (sys_write(true, fd, piece.data(), piece.size()) == ssize_t(piece.size())) {
		}
		// On a full volume this may fail; the fill only needs the space used.
		ignore_status(sys_close(true, fd));
		// On a full volume this may fail; the fill only needs the space used.
		ignore_status(sys_sync());
	}
}

struct Operation {
	const char* what;
	std::function<status_t(int)> run;   // step i
	std::set<status_t> errors;          // what a failing step may answer
	bool mustFail;                      // it needs room at some step
};

// Which operation, and how many blocks are left free (1: the node of a new
// entry fits, what it needs next does not).
class FullVolumeTest : public ::testing::TestWithParam<std::tuple<int, int>> {
protected:
	VolumeHarness fHarness{"kel-full"};
};

const std::vector<Operation>& Operations()
{
	static const std::vector<Operation> operations = {
		{"create", [](int i) { return create_on_full("new" + std::to_string(i), {}); },
			{B_DEVICE_FULL}, true},
		{"mkdir", [](int i) { return sys_mkdir(true, -1, P("dir" + std::to_string(i)).c_str(),
			0755); }, {B_DEVICE_FULL}, true},
		{"symlink", [](int i) {
			return sys_symlink(true, std::string(250, 't').c_str(), -1,
				P("link" + std::to_string(i)).c_str());
		}, {B_DEVICE_FULL}, true},
		{"rename to a long name", [](int i) {
			return sys_rename(true, -1, P("r/f" + std::to_string(i % kRenamed)).c_str(), -1,
				P("r/" + long_name("renamed", i)).c_str());
		}, {B_DEVICE_FULL}, true},
		// The target is freed, so the volume may never run out of room; every
		// step is checked all the same.
		{"rename over an existing file", [](int i) {
			return sys_rename(true, -1, P("r/f" + std::to_string(i % kRenamed)).c_str(), -1,
				P("t/" + long_name("target", i % kFiles)).c_str());
		}, {B_DEVICE_FULL}, false},
		{"attribute replace", [](int i) {
			return write_note("data" + std::to_string(i % kFiles), std::string(3000, 'n'));
		}, {B_DEVICE_FULL}, true},
		{"attribute set in one step", [](int i) {
			return set_note("data" + std::to_string(i % kFiles), std::string(3000, 's'));
		}, {B_DEVICE_FULL}, true},
		{"append", [](int) {
			return write_on_full("data0", Pattern(4 * kBlockSize, 7), OPEN_WRITE_ONLY | OPEN_APPEND);
		}, {B_DEVICE_FULL}, true},
		{"truncate growth", [](int i) {
			kernel::stat st{};
			st.st_size = off_t(5 + i) << 20;
			return sys_wstat(true, -1, P("data1").c_str(), &st, WSTAT_SIZE, false);
		}, {B_DEVICE_FULL, EFBIG_STATUS}, true},
	};
	return operations;
}

INSTANTIATE_TEST_SUITE_P(Operations, FullVolumeTest,
	::testing::Combine(::testing::Range(0, int(Operations().size())), ::testing::Values(0, 1)),
	[](const ::testing::TestParamInfo<std::tuple<int, int>>& info) {
		std::string name = Operations()[size_t(std::get<0>(info.param))].what;
		for (char& c : name) {
			if (c == ' ')
				c = '_';
		}
		return name + "_" + std::to_string(std::get<1>(info.param)) + "_free";
	});

TEST_P(FullVolumeTest, AFailingStepLeavesEverythingAsItWas)
{
	const Operation& operation = Operations()[size_t(std::get<0>(GetParam()))];
	const int spare = std::get<1>(GetParam());
	ASSERT_STATUS(B_OK, fHarness.FormatAndMount(kBlockSize, kVolumeBlocks));
	Volume* volume = fHarness.GetVolume();
	volume->Allocator().WaitForCounting();

	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, P("r").c_str(), 0755));
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, P("t").c_str(), 0755));
	for (int i = 0; i < kFiles; i++) {
		std::string data = "data" + std::to_string(i);
		ASSERT_STATUS(B_OK, create_on_full(data, Pattern(1500, uint32_t(i))));
		ASSERT_STATUS(B_OK, write_note(data, "small note " + std::to_string(i)));
		ASSERT_STATUS(B_OK, create_on_full("t/" + long_name("target", i), Pattern(10, 1)));
	}
	for (int i = 0; i < kRenamed; i++)
		ASSERT_STATUS(B_OK, create_on_full("r/f" + std::to_string(i), {}));
	for (int i = 0; i < spare; i++)
		ASSERT_STATUS(B_OK, create_on_full("spare" + std::to_string(i), {}));
	Fill(volume);
	ASSERT_EQ(0, volume->FreeBlocks()) << "the volume could not be filled";
	for (int i = 0; i < spare; i++)
		ASSERT_STATUS(B_OK, sys_unlink(true, -1, P("spare" + std::to_string(i)).c_str()));
	ASSERT_STATUS(B_OK, sys_sync());
	ASSERT_EQ(spare, volume->FreeBlocks());

	bool failed = false;
	// An operation that frees what it needs is followed for a while only.
	const int steps = operation.mustFail ? kMaxSteps : 60;
	for (int step = 0; step < steps && !failed; step++) {
		SCOPED_TRACE(::testing::Message() << operation.what << ", step " << step);
		std::string problem;
		VisibleState before = read_visible_state(&problem);
		ASSERT_EQ("", problem);
		std::vector<std::vector<uint8_t>> bytes;
		for (int i = 0; i < kFiles; i++) {
			bool ok = false;
			bytes.push_back(read_file("data" + std::to_string(i), &ok));
		}

		status_t status = operation.run(step);
		EXPECT_EQ("", checker_problems());
		if (status == B_OK)
			continue;
		failed = true;
		EXPECT_EQ(1u, operation.errors.count(status)) << "answered " << status_text(status);

		for (int remounted = 0; remounted < 2; remounted++) {
			SCOPED_TRACE(remounted ? "after a remount" : "before a remount");
			VisibleState after = read_visible_state(&problem);
			EXPECT_EQ("", problem);
			EXPECT_TRUE(before == after) << "before:\n" << describe_state(before)
				<< "after:\n" << describe_state(after);
			for (int i = 0; i < kFiles; i++) {
				bool ok = false;
				std::string data = "data" + std::to_string(i);
				if (after.count(data) != 0) {
					EXPECT_TRUE(read_file(data, &ok) == bytes[size_t(i)] && ok) << data;
				}
			}
			EXPECT_EQ("", check_volume_trees(fHarness.GetVolume(), after));
			if (remounted == 0) {
				ASSERT_STATUS(B_OK, fHarness.Remount());
				fHarness.GetVolume()->Allocator().WaitForCounting();
			}
		}
		EXPECT_EQ("", checker_problems());
	}
	EXPECT_TRUE(failed || !operation.mustFail) << "the operation never ran out of space";
}

}  // namespace
}  // namespace kel_test
