// chkkel against a scripted checker behind the volume's ioctl.
#include "core/kel_control.h"
#include "core/kernel_interface.h"
#include "shell/commands.h"
#include "tests/unit/shell/ShellFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using kel_test::count_of;

// One record for the checker to hand out. The mode decides which counter it adds to, and errors is
// a set of CHECK_ bits.
struct scripted_node {
	std::string name;
	vnode_id inode;
	uint32_t mode;
	uint32_t errors;
};

// What the checker answers, and what it was asked.
struct check_script {
	status_t startResult = B_OK;
	std::vector<scripted_node> nodes;
	// What the step after the last node returns, and the status it leaves in the record.
	// B_ENTRY_NOT_FOUND in both is the normal end of a scan.
	status_t endResult = B_ENTRY_NOT_FOUND;
	status_t endStatus = B_ENTRY_NOT_FOUND;
	// The first two counts reach the shell with the end of the scan, the third only with the stop.
	// A summary built before the stop would miss the freed blocks.
	uint64_t missing = 0;
	uint64_t alreadySet = 0;
	uint64_t freed = 0;
	status_t stopResult = B_OK;

	bool running = false;
	size_t next = 0;
	// Every command in order of arrival, including those that were refused.
	std::vector<int> commands;
	uint32_t flagsAtStart = 0;
	size_t length = 0;
	// Counts steps taken without a started check or with another cookie; TearDown expects none.
	int stepsWithoutCheck = 0;
};

// The ioctl hook is a plain function and has no access to the fixture, so its state is global and
// SetUp resets it.
check_script gScript;
// Only the address matters. Getting it back shows that the shell kept the control record from the
// start call.
int gCheckerCookie;

status_t scripted_ioctl(void*, void*, void*, int command, void* buffer, size_t length)
{
	gScript.commands.push_back(command);
	if (buffer == nullptr || length != sizeof(check_control))
		return B_BAD_VALUE;
	check_control* control = static_cast<check_control*>(buffer);
	switch (command) {
		case IOCTL_CHECK_START:
			gScript.flagsAtStart = control->flags;
			gScript.length = length;
			// A refused start sets neither the running flag nor the cookie, so a shell that went
			// on stepping would be counted.
			if (gScript.startResult != B_OK)
				return gScript.startResult;
			gScript.running = true;
			control->cookie = &gCheckerCookie;
			return B_OK;
		case IOCTL_CHECK_NEXT: {
			if (!gScript.running || control->cookie != &gCheckerCookie) {
				gScript.stepsWithoutCheck++;
				return B_BAD_VALUE;
			}
			if (gScript.next >= gScript.nodes.size()) {
				control->stats.missing = gScript.missing;
				control->stats.already_set = gScript.alreadySet;
				control->status = gScript.endStatus;
				return gScript.endResult;
			}
			// The index moves on with each node, so a script of three nodes takes four steps, the
			// fourth giving the end.
			const scripted_node& node = gScript.nodes[gScript.next++];
			// A name as long as the field leaves it without a terminator.
			memset(control->name, 0, sizeof(control->name));
			memcpy(control->name, node.name.data(),
				std::min(node.name.size(), sizeof(control->name)));
			control->inode = node.inode;
			control->mode = node.mode;
			control->errors = node.errors;
			control->status = B_OK;
			return B_OK;
		}
		case IOCTL_CHECK_STOP:
			if (!gScript.running)
				return B_ERROR;
			// Cleared before the scripted result is returned, so a stop that reports failure still
			// counts as a stop.
			gScript.running = false;
			control->stats.freed = gScript.freed;
			return gScript.stopResult;
		default:
			return B_BAD_VALUE;
	}
}

// Builds the full text the command prints last. The five trailing counts are all plain ints, so
// their order is easy to mix up: files, directories, attributes, attribute directories, indices.
std::string summary(long nodes, uint64_t missing, uint64_t alreadySet, uint64_t freed,
	int files, int directories, int attributes, int attributeDirectories, int indices)
{
	return "checked " + std::to_string(nodes) + " nodes, " + std::to_string(missing)
		+ " blocks not allocated, " + std::to_string(alreadySet) + " blocks already set, "
		+ std::to_string(freed) + " blocks could be freed\n"
		+ "\tfiles\t\t" + std::to_string(files) + "\n\tdirectories\t"
		+ std::to_string(directories) + "\n\tattributes\t" + std::to_string(attributes)
		+ "\n\tattr. dirs\t" + std::to_string(attributeDirectories) + "\n\tindices\t\t"
		+ std::to_string(indices) + "\n";
}

class CheckCommandTest : public kel_test::ShellVolumeTest {
protected:
	void SetUp() override
	{
		// Script and hook are in place before the base SetUp runs, and nothing is carried over
		// from an earlier test.
		gScript = check_script();
		fOps.ioctl = scripted_ioctl;
		kel_test::ShellVolumeTest::SetUp();
	}

	void TearDown() override
	{
		// Whatever happened, a started check was stopped.
		EXPECT_FALSE(gScript.running);
		EXPECT_EQ(gScript.stepsWithoutCheck, 0);
		kel_test::ShellVolumeTest::TearDown();
	}
};

TEST_F(CheckCommandTest, CleanVolumeGivesAQuietSummary)
{
	gScript.nodes = {{"root", 1, 0x41ed, 0}, {"file", 5, 0x81a4, 0}, {"dir", 6, 0x41c0, 0}};
	EXPECT_EQ(Run("chkkel"), summary(3, 0, 0, 0, 1, 2, 0, 0, 0));
	EXPECT_EQ(gScript.flagsAtStart, 0u);
	EXPECT_EQ(gScript.length, sizeof(check_control));
	std::vector<int> expected = {IOCTL_CHECK_START, IOCTL_CHECK_NEXT, IOCTL_CHECK_NEXT,
		IOCTL_CHECK_NEXT, IOCTL_CHECK_NEXT, IOCTL_CHECK_STOP};
	EXPECT_EQ(gScript.commands, expected);
}

TEST_F(CheckCommandTest, NodesAreClassifiedByTheirMode)
{
	// The index and attribute bits lie above the ordinary file type. An index bit with a directory
	// mode still counts as a directory, while an attribute directory does not. The link counts as
	// a file, which gives 2 files, 2 directories and one each of the rest, 7 in all.
	gScript.nodes = {
		{"index", 10, 0x20000000, 0},
		{"index with permissions", 11, 0x200041ed, 0},  // a directory
		{"attr dir", 12, 0x08000000 | 0x41ed, 0},
		{"attribute", 13, 0x10000000 | 0x81a4, 0},
		{"directory", 14, 0x41ed, 0},
		{"file", 15, 0x81a4, 0},
		{"link", 16, 0xa1ff, 0},
	};
	EXPECT_EQ(Run("chkkel"), summary(7, 0, 0, 0, 2, 2, 1, 1, 1));
}

TEST_F(CheckCommandTest, NodesWithErrorsAreNamed)
{
	gScript.nodes = {
		{"fine", 20, 0x81a4, 0},
		{"everything", 77, 0x81a4, 0x7f},
		{"typed", 78, 0x81a4, CHECK_WRONG_TYPE},
		{"shared", 79, 0x81a4, CHECK_BLOCKS_ALREADY_SET | CHECK_NAMES_DIFFER},
		{"size", 80, 0x20000000, CHECK_INDEX_MISMATCH},
		{"walked", 82, 0x81a4, CHECK_LINKED_TWICE | CHECK_BAD_TREE | CHECK_WRONG_PARENT},
		// Bits the shell has no text for add nothing to the line.
		{"unknown", 81, 0x81a4, CHECK_INDEX_MISMATCH | 0x8000},
	};
	gScript.missing = 5;
	gScript.alreadySet = 2;
	gScript.freed = 9;
	// The node without errors is not named but is counted among the 7. The texts come in a fixed
	// order: 0x7f yields the first seven, and the three bits of "walked" lie outside it.
	EXPECT_EQ(Run("chkkel"),
		"everything (inode = 77), some blocks weren't allocated, has blocks already set, "
		"has invalid block run(s), could not be opened, has wrong type, names don't match, "
		"index entries differ\n"
		"typed (inode = 78), has wrong type\n"
		"shared (inode = 79), has blocks already set, names don't match\n"
		"size (inode = 80), index entries differ\n"
		"walked (inode = 82), reached through a second entry, damaged tree, wrong parent\n"
		"unknown (inode = 81), index entries differ\n"
		+ summary(7, 5, 2, 9, 6, 0, 0, 0, 1));
}

TEST_F(CheckCommandTest, ProgressLineEveryFiftyNodes)
{
	for (int i = 0; i < 120; i++)
		gScript.nodes.push_back({"n" + std::to_string(i), 100 + i, 0x81a4, 0});
	std::string text = Run("chkkel");
	// The lines come at 50 and 100 and none at 120. The number is 9 characters wide, and the
	// escape sequence moves the cursor up a line so that the next output overwrites this one.
	EXPECT_EQ(text, "       50 nodes processed\x1b[1A\n"
		"      100 nodes processed\x1b[1A\n" + summary(120, 0, 0, 0, 120, 0, 0, 0, 0));
}

TEST_F(CheckCommandTest, ArgumentsAskForRepairs)
{
	// The number of arguments decides, not their text: one asks for the bitmap repair, two or more
	// for all three flags and the warning.
	struct {
		const char* line;
		uint32_t flags;
		const char* before;
	} cases[] = {
		{"chkkel x", CHECK_FIX_BITMAP, ""},
		{"chkkel x y", CHECK_FIX_BITMAP | CHECK_REMOVE_WRONG_TYPES | 0x04,
			"will fix any severe errors!\n"},
		{"chkkel 1 2 3", CHECK_FIX_BITMAP | CHECK_REMOVE_WRONG_TYPES | 0x04,
			"will fix any severe errors!\n"},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.line);
		// The node index of the previous case stands at its end, so the script has to start
		// afresh.
		gScript = check_script();
		gScript.nodes = {{"root", 1, 0x41ed, 0}};
		EXPECT_EQ(Run(c.line), c.before + summary(1, 0, 0, 0, 0, 1, 0, 0, 0)
			+ "errors have been fixed\n");
		EXPECT_EQ(gScript.flagsAtStart, c.flags);
	}
}

TEST_F(CheckCommandTest, CheckThatDoesNotStartIsNotWalked)
{
	gScript.startResult = B_BUSY;
	gScript.nodes = {{"root", 1, 0x41ed, 0}};
	EXPECT_EQ(Run("chkkel x"), "chkkel: error starting!\n");
	// Neither a step nor a stop may follow, since no check is running.
	EXPECT_EQ(gScript.commands, std::vector<int>{IOCTL_CHECK_START});
	// The root was closed again.
	EXPECT_EQ(Volume()->closeCalls, 1);
}

TEST_F(CheckCommandTest, ScanErrorsAreReportedAndTheCheckStopped)
{
	struct {
		// An end code in one place does not hide an error in the other: the first case reports the
		// record's status, the second the step's result.
		status_t endResult;
		status_t endStatus;
		status_t reported;
	} cases[] = {
		{B_ENTRY_NOT_FOUND, B_NO_MEMORY, B_NO_MEMORY},  // the record says why
		{B_IO_ERROR, B_OK, B_IO_ERROR},                 // the step says why
		{B_NO_MEMORY, B_NO_MEMORY, B_NO_MEMORY},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(kel_test::StatusString(c.reported));
		gScript = check_script();
		gScript.nodes = {{"root", 1, 0x41ed, 0}};
		gScript.endResult = c.endResult;
		gScript.endStatus = c.endStatus;
		EXPECT_EQ(Run("chkkel"), kel_test::status_line("chkkel: error occured during scan: ",
			c.reported) + summary(1, 0, 0, 0, 0, 1, 0, 0, 0));
		// The stop is sent even after a failed scan, and the summary still follows the error.
		EXPECT_EQ(gScript.commands.back(), IOCTL_CHECK_STOP);
	}
}

TEST_F(CheckCommandTest, FailedStopIsReported)
{
	// The script has no nodes, so the first step is already the end and the summary shows zeros.
	gScript.stopResult = B_ERROR;
	EXPECT_EQ(Run("chkkel"), "chkkel: error stopping!\n" + summary(0, 0, 0, 0, 0, 0, 0, 0, 0));
}

TEST_F(CheckCommandTest, NamesThatFillTheRecordStayInside)
{
	// Only 256 of the 300 characters fit and no terminator follows. The shell must limit the name
	// by the size of the field, or it would print on into whatever comes next.
	gScript.nodes = {{std::string(300, 'n'), 3, 0x81a4, CHECK_INVALID_RUN}};
	std::string text = Run("chkkel");
	EXPECT_EQ(text.rfind(std::string(256, 'n') + " (inode = 3), has invalid block run(s)\n", 0),
		0u) << text.substr(0, 300);
}

status_t refusing_open(void*, void*, int, void**)
{
	return B_NOT_ALLOWED;
}

class CheckWithoutRootTest : public CheckCommandTest {
protected:
	void SetUp() override
	{
		// CheckCommandTest::SetUp replaces only the ioctl slot and leaves this one as it is.
		fOps.open = refusing_open;
		CheckCommandTest::SetUp();
	}
};

TEST_F(CheckWithoutRootTest, RootThatDoesNotOpenIsReported)
{
	EXPECT_EQ(Run("chkkel"), "chkkel: error opening '.'\n");
	// The check goes through the opened root, so without it not even the start is sent.
	EXPECT_TRUE(gScript.commands.empty());
}

}  // namespace
