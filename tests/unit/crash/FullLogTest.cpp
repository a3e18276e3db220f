// Operations on a volume with a small log.  The log holds 24 blocks, so that
// every transaction is an entry of its own and the log is full again and
// again: entries wait there for their blocks to go home while the next
// transactions need room.  The attribute the files carry has an
// index, so that every attribute change is an index update as well.  Each
// operation of the table is repeated (with a new name each time); after
// every step the checker finds the volume clean.  An operation whose
// transaction fits the log must succeed at every step (the journal makes
// room); one that can never fit (a growth or an attribute value larger than
// the log) must fail at once with EFBIG, and everything the volume showed
// before (every name, stat, link, attribute and the bytes of the data
// files) reads back unchanged, also after a remount.  And since each
// transaction commits its own entry as it ends, a device that fails that
// write fails the operation itself.
#include "tests/unit/crash/CrashFixture.h"

#include "core/Journal.h"
#include "core/kel.h"
#include "core/kernel_interface.h"
#include "kernel/fsproto.h"
#include "kernel/syscalls.h"
#include "tests/support/FaultDevice.h"
#include "tests/support/VolumeHarness.h"
#include "tests/support/status_assert.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kel_test {
namespace {

constexpr uint32_t kBlockSize = 1024;
// A sparse 1 GiB image: room for a growth whose bitmap alone outgrows the log.
constexpr off_t kVolumeBlocks = off_t(1) << 20;
// Enough for what fits the log; a device fault recorder copies it whole.
constexpr off_t kSmallVolumeBlocks = 8192;
constexpr uint32_t kLogBlocks = 24;
constexpr int kFiles = 12;
constexpr int kRenamed = 60;
constexpr int kSteps = 40;

std::string P(const std::string& path)
{
	return "/myfs/" + path;
}

std::vector<uint8_t> Pattern(size_t size, uint32_t seed)
{
	return pattern_bytes(size, seed, 11u);
}

status_t Grow(const std::string& path, off_t size)
{
	kernel::stat st{};
	st.st_size = size;
	return sys_wstat(true, -1, P(path).c_str(), &st, WSTAT_SIZE, false);
}

enum class Outcome {
	kSucceeds,  // fits the log: every step succeeds
	kRefused,   // can never fit: the first step fails with EFBIG
};

struct Operation {
	const char* what;
	std::function<status_t(int)> run;  // step i
	Outcome outcome;
};

const std::vector<Operation>& Operations()
{
	// More than the log's blocks of logged attribute data.
	static const std::string kHugeNote(kLogBlocks * kBlockSize + 1, 'h');
	static const std::vector<Operation> operations = {
		{"create", [](int i) { return create_on_full("new" + std::to_string(i), {}); },
			Outcome::kSucceeds},
		{"mkdir", [](int i) {
			return sys_mkdir(true, -1, P("dir" + std::to_string(i)).c_str(), 0755);
		}, Outcome::kSucceeds},
		{"symlink", [](int i) {
			return sys_symlink(true, std::string(250, 't').c_str(), -1,
				P("link" + std::to_string(i)).c_str());
		}, Outcome::kSucceeds},
		{"rename to a long name", [](int i) {
			return sys_rename(true, -1, P("r/f" + std::to_string(i)).c_str(), -1,
				P("r/" + long_name("renamed", i)).c_str());
		}, Outcome::kSucceeds},
		{"rename over an existing file", [](int i) {
			return sys_rename(true, -1, P("r/f" + std::to_string(i)).c_str(), -1,
				P("t/" + long_name("target", i % kFiles)).c_str());
		}, Outcome::kSucceeds},
		{"remove", [](int i) { return sys_unlink(true, -1, P("r/f" + std::to_string(i)).c_str()); },
			Outcome::kSucceeds},
		{"append", [](int i) {
			return write_on_full("data0", Pattern(6 * kBlockSize, uint32_t(i)),
				OPEN_WRITE_ONLY | OPEN_APPEND);
		}, Outcome::kSucceeds},
		{"truncate growth", [](int i) { return Grow("data1", off_t(64 + i) << 10); },
			Outcome::kSucceeds},
		{"attribute replace with an index", [](int i) {
			return write_note("data" + std::to_string(i % kFiles),
				std::to_string(i) + std::string(3000, 'n'));
		}, Outcome::kSucceeds},
		{"attribute set with an index", [](int i) {
			return set_note("data" + std::to_string(i % kFiles), "set " + std::to_string(i));
		}, Outcome::kSucceeds},
		{"growth past the log", [](int) { return Grow("data2", off_t(512) << 20); },
			Outcome::kRefused},
		{"attribute write past the log", [](int) { return write_note("data3", kHugeNote); },
			Outcome::kRefused},
		{"attribute set past the log", [](int) { return set_note("data4", kHugeNote); },
			Outcome::kRefused},
	};
	return operations;
}

class FullLogTest : public ::testing::TestWithParam<int> {
protected:
	// Formats and mounts the volume and makes the files the operations use.
	void Populate(off_t blocks)
	{
		ASSERT_STATUS(B_OK, fHarness.FormatAndMount(kBlockSize, blocks, kLogBlocks));
		fHarness.GetVolume()->Allocator().WaitForCounting();
		ASSERT_STATUS(B_OK, fs_entry.create_index(fHarness.GetVolume(), kNoteAttribute,
			int(KEL_STRING_TYPE), 0));
		ASSERT_STATUS(B_OK, sys_mkdir(true, -1, P("r").c_str(), 0755));
		ASSERT_STATUS(B_OK, sys_mkdir(true, -1, P("t").c_str(), 0755));
		for (int i = 0; i < kFiles; i++) {
			std::string data = "data" + std::to_string(i);
			ASSERT_STATUS(B_OK, create_on_full(data, Pattern(1500, uint32_t(i))));
			ASSERT_STATUS(B_OK, write_note(data, "small note " + std::to_string(i)));
			ASSERT_STATUS(B_OK, create_on_full("t/" + long_name("target", i), Pattern(10, 1)));
		}
		for (int i = 0; i < kRenamed; i++) {
			ASSERT_STATUS(B_OK, create_on_full("r/f" + std::to_string(i),
				Pattern(3000, uint32_t(i))));
		}
		ASSERT_STATUS(B_OK, sys_sync());
	}

	VolumeHarness fHarness{"kel-log"};
};

// The operations whose transactions fit the log.
std::vector<int> FittingOperations()
{
	std::vector<int> fitting;
	for (size_t i = 0; i < Operations().size(); i++) {
		if (Operations()[i].outcome == Outcome::kSucceeds)
			fitting.push_back(int(i));
	}
	return fitting;
}

class FailedCommitTest : public FullLogTest {
};

std::string OperationName(const ::testing::TestParamInfo<int>& info)
{
	std::string name = Operations()[size_t(info.param)].what;
	for (char& c : name) {
		if (c == ' ')
			c = '_';
	}
	return name;
}

INSTANTIATE_TEST_SUITE_P(Operations, FullLogTest, ::testing::Range(0, int(Operations().size())),
	OperationName);
INSTANTIATE_TEST_SUITE_P(Operations, FailedCommitTest, ::testing::ValuesIn(FittingOperations()),
	OperationName);

struct Before {
	VisibleState state;
	std::vector<std::vector<uint8_t>> bytes;  // "data<i>"
};

Before Take()
{
	Before before;
	std::string problem;
	before.state = read_visible_state(&problem);
	EXPECT_EQ("", problem);
	for (int i = 0; i < kFiles; i++) {
		bool ok = false;
		before.bytes.push_back(read_file("data" + std::to_string(i), &ok));
	}
	return before;
}

TEST_P(FullLogTest, EveryStepFitsOrIsRefusedWhole)
{
	const Operation& operation = Operations()[size_t(GetParam())];
	ASSERT_NO_FATAL_FAILURE(Populate(kVolumeBlocks));

	const int steps = operation.outcome == Outcome::kSucceeds ? kSteps : 1;
	for (int step = 0; step < steps; step++) {
		SCOPED_TRACE(::testing::Message() << operation.what << ", step " << step);
		const Before before = Take();
		status_t status = operation.run(step);
		EXPECT_EQ("", checker_problems());
		if (operation.outcome == Outcome::kSucceeds) {
			EXPECT_STATUS(B_OK, status);
			continue;
		}
		EXPECT_STATUS(EFBIG_STATUS, status);
		for (int remounted = 0; remounted < 2; remounted++) {
			SCOPED_TRACE(remounted ? "after a remount" : "before a remount");
			std::string problem;
			VisibleState after = read_visible_state(&problem);
			EXPECT_EQ("", problem);
			EXPECT_TRUE(before.state == after) << "before:\n" << describe_state(before.state)
				<< "after:\n" << describe_state(after);
			for (int i = 0; i < kFiles; i++) {
				bool ok = false;
				const std::string data = "data" + std::to_string(i);
				EXPECT_TRUE(read_file(data, &ok) == before.bytes[size_t(i)] && ok) << data;
			}
			EXPECT_EQ("", check_volume_trees(fHarness.GetVolume(), after));
			if (remounted == 0) {
				ASSERT_STATUS(B_OK, fHarness.Remount());
				fHarness.GetVolume()->Allocator().WaitForCounting();
			}
		}
		EXPECT_EQ("", checker_problems());
	}
}


// The device fails every write from the step on: the commit that ends the
// step's transaction cannot be written, and the step must say so.  The
// image then still shows everything as it was before the step.
TEST_P(FailedCommitTest, TheStepAnswersTheFailedCommit)
{
	const Operation& operation = Operations()[size_t(GetParam())];
	ASSERT_NO_FATAL_FAILURE(Populate(kSmallVolumeBlocks));
	const Before before = Take();

	FaultDevice device;
	ASSERT_STATUS(B_OK, device.Attach(fHarness.GetVolume()->Device()));
	device.CutAfter(0, FaultDevice::Action::kFail);
	fflush(stdout);
	testing::internal::CaptureStdout();
	status_t status = operation.run(0);
	device.Detach();
	// The volume is read-only by now; its unmount may report what it could
	// not write.
	ignore_status(fHarness.Unmount());
	testing::internal::GetCapturedStdout();
	EXPECT_NE(B_OK, status) << "the step answered success";

	ASSERT_STATUS(B_OK, fHarness.Mount());
	fHarness.GetVolume()->Allocator().WaitForCounting();
	EXPECT_EQ("", checker_problems());
	const Before now = Take();
	EXPECT_TRUE(before.state == now.state) << "before:\n" << describe_state(before.state)
		<< "now:\n" << describe_state(now.state);
	EXPECT_TRUE(before.bytes == now.bytes);
}

// A log of 64 blocks lets finished transactions collect in the pending
// entry (up to 11 blocks).  A value that the log holds on its own, but not
// together with that entry, must still be written: the entry goes first.
TEST(PendingEntryTest, AChangeTheLogHoldsDoesNotFailForTheEntryBeforeIt)
{
	constexpr uint32_t kSmallLog = 64;
	constexpr int kNotes = 8;
	VolumeHarness harness("kel-pending");
	ASSERT_STATUS(B_OK, harness.FormatAndMount(kBlockSize, kSmallVolumeBlocks, kSmallLog));
	harness.GetVolume()->Allocator().WaitForCounting();
	for (int i = 0; i <= kNotes; i++) {
		ASSERT_STATUS(B_OK, create_on_full("f" + std::to_string(i), Pattern(100, uint32_t(i))));
		ASSERT_STATUS(B_OK, write_note("f" + std::to_string(i), "note"));
	}
	ASSERT_STATUS(B_OK, sys_sync());
	// Each small note changes its node's block alone.
	for (int i = 0; i < kNotes; i++)
		ASSERT_STATUS(B_OK, write_note("f" + std::to_string(i), "other"));
	const uint32_t pending = harness.GetVolume()->GetJournal(0)->TransactionSize();
	ASSERT_EQ(uint32_t(kNotes + 1), pending) << "the notes were not left in the pending entry";

	// 50 blocks of logged data with the attribute's inode, directory and
	// bitmap fit the log alone, not with the pending entry.
	const std::string value(50 * kBlockSize, 'v');
	const std::string file = "f" + std::to_string(kNotes);
	EXPECT_STATUS(B_OK, write_note(file, value));
	for (int remounted = 0; remounted < 2; remounted++) {
		SCOPED_TRACE(remounted ? "after a remount" : "before a remount");
		int fd = sys_open(true, -1, P(file).c_str(), OPEN_READ_ONLY, 0, false);
		ASSERT_GE(fd, 0);
		std::string read(value.size() + 1, '\0');
		EXPECT_EQ(ssize_t(value.size()), sys_read_attr(true, fd, kNoteAttribute,
			int(KEL_STRING_TYPE), &read[0], read.size(), 0));
		EXPECT_STATUS(B_OK, sys_close(true, fd));
		read.resize(value.size());
		EXPECT_TRUE(read == value) << "the value reads back otherwise";
		EXPECT_EQ("", checker_problems());
		if (remounted == 0) {
			ASSERT_STATUS(B_OK, harness.Remount());
			harness.GetVolume()->Allocator().WaitForCounting();
		}
	}
}

}  // namespace
}  // namespace kel_test
