// kelfsck run as a program on images: its exit statuses and that only a
// repair changes the image.
#include "core/kel.h"
#include "tests/support/status_assert.h"
#include "tools/Formatter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uint32_t kBlockSize = 1024;
constexpr off_t kNumBlocks = 8192;

class KelfsckTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		char path[] = "/tmp/kelfsck-test-XXXXXX";
		int fd = mkstemp(path);
		ASSERT_GE(fd, 0);
		fPath = path;
		format_parameters parameters;
		// A small fixed geometry and a fixed time give each test an image built from the same
		// parameters.
		parameters.block_size = kBlockSize;
		parameters.time = 1700000000;
		VolumeImage image;
		ASSERT_STATUS(B_OK, image.Build(kNumBlocks, parameters));
		// Gives the file its full length of 8192 * 1024 = 8388608 bytes up front, so the size does
		// not depend on which blocks WriteTo writes.
		ASSERT_EQ(0, ftruncate(fd, kNumBlocks * kBlockSize));
		ASSERT_STATUS(B_OK, image.WriteTo(fd));
		fSuperBlock = image.SuperBlock();
		close(fd);
	}
	void TearDown() override { unlink(fPath.c_str()); }

	// Answers the program's exit status, or -1 when it did not exit normally, which matches no
	// expected status. The arguments pass through the shell, which splits them at spaces.
	int Run(const std::string& arguments)
	{
		std::string command = std::string(KELFSCK_PATH) + " " + arguments + " >/dev/null 2>&1";
		int status = std::system(command.c_str());
		return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	}

	// Runs kelfsck on the image with standard output and error in `output`;
	// answers the exit status.
	int RunWithOutput(const std::string& arguments, std::string* output,
		const std::string& environment = std::string())
	{
		std::string command = (environment.empty() ? "" : "env " + environment + " ")
			+ std::string(KELFSCK_PATH) + " " + arguments + " " + fPath + " 2>&1";
		FILE* pipe = popen(command.c_str(), "r");
		if (pipe == nullptr)
			return -1;
		output->clear();
		char buffer[512];
		while (fgets(buffer, sizeof(buffer), pipe) != nullptr)
			*output += buffer;
		int status = pclose(pipe);
		return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	}

	void WriteAt(off_t offset, const void* data, size_t length)
	{
		int fd = open(fPath.c_str(), O_RDWR | O_CLOEXEC);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(ssize_t(length), pwrite(fd, data, length, offset));
		close(fd);
	}

	// A log holding one transaction that writes `data` (a block) to `home`:
	// the state a crash leaves before the log is written home.
	void LeaveTransactionInLog(off_t home, const std::vector<char>& data)
	{
		const off_t log = (off_t(fSuperBlock.log_blocks.allocation_group) << fSuperBlock.ag_shift)
			+ fSuperBlock.log_blocks.start;
		std::vector<int64_t> head(kBlockSize / 8, 0);
		head[0] = 1;
		head[1] = home;
		WriteAt(log * kBlockSize, head.data(), kBlockSize);
		WriteAt((log + 1) * kBlockSize, data.data(), kBlockSize);
		disk_super_block superBlock = fSuperBlock;
		superBlock.flags = SUPER_BLOCK_DIRTY;
		superBlock.log_start = 0;
		superBlock.log_end = 2;
		WriteAt(KEL_SUPER_BLOCK_OFFSET, &superBlock, sizeof(superBlock));
	}

	// A block no node uses gets a block of 'L's.
	void LeaveTransactionInLog()
	{
		LeaveTransactionInLog(kNumBlocks - 3, std::vector<char>(kBlockSize, 'L'));
	}

	// The byte of the bitmap that holds the bit of `block`, and that bit.
	off_t BitmapByte(off_t block, int* bit) const
	{
		off_t group = block >> fSuperBlock.ag_shift;
		off_t index = block & ((off_t(1) << fSuperBlock.ag_shift) - 1);
		*bit = int(index % 8);
		return (1 + group * fSuperBlock.blocks_per_ag) * kBlockSize + index / 8;
	}

	std::vector<char> Bytes() const
	{
		std::ifstream in(fPath, std::ios::binary);
		return std::vector<char>(std::istreambuf_iterator<char>(in), {});
	}

	// Marks the second-to-last block, which no node uses, in the bitmap.
	void MarkFreeBlock()
	{
		int bit;
		off_t offset = BitmapByte(kNumBlocks - 2, &bit);
		std::fstream io(fPath, std::ios::binary | std::ios::in | std::ios::out);
		io.seekg(offset);
		char byte = 0;
		io.read(&byte, 1);
		byte = char(byte | (1 << bit));
		io.seekp(offset);
		io.write(&byte, 1);
	}

	// The same mark, made by a transaction that is still in the log.
	void MarkFreeBlockInLog()
	{
		int bit;
		off_t offset = BitmapByte(kNumBlocks - 2, &bit);
		const off_t home = offset / kBlockSize;
		const std::vector<char> image = Bytes();
		std::vector<char> block(image.begin() + home * kBlockSize,
			image.begin() + (home + 1) * kBlockSize);
		block[size_t(offset % kBlockSize)] |= char(1 << bit);
		LeaveTransactionInLog(home, block);
	}

	std::string fPath;
	disk_super_block fSuperBlock{};
};

TEST_F(KelfsckTest, ExitStatusesFollowWhatWasFoundAndDone)
{
	struct step {
		const char* label;
		bool damage;        // make the damage first
		std::string arguments;
		int status;
		bool changes;       // whether the image may change
	};
	const step steps[] = {
		{"clean image", false, "", 0, false},
		{"clean image, -n", false, "-n", 0, false},
		{"damaged, default check only", true, "", 4, false},
		{"damaged, -n", false, "-n", 4, false},
		{"damaged, -y repairs", false, "-y", 1, true},
		{"repaired image is clean", false, "-n", 0, false},
		{"damaged again, -p repairs", true, "-p", 1, true},
		{"clean after -p", false, "", 0, false},
		{"unknown option", false, "-q", 16, false},
		{"two devices", false, "a b", 16, false},
		{"no device", false, "-y", 16, false},
		{"-n with -y", false, "-n -y", 16, false},
		{"-f as fsck passes it", false, "-f", 0, false},
		{"-fy on a clean image", false, "-fy", 0, false},
		{"-V", false, "-V", 0, false},
		{"--version", false, "--version", 0, false},
		{"--help", false, "--help", 0, false},
		{"-C without a descriptor", false, "-C x", 16, false},
		{"-C with a descriptor", false, "-C 9", 0, false},
		{"missing device", false, "-n /nonexistent/kel-image", 8, false},
	};
	for (const step& step : steps) {
		SCOPED_TRACE(step.label);
		if (step.damage)
			MarkFreeBlock();
		std::vector<char> before = Bytes();
		std::string arguments = step.arguments;
		if (arguments.find('/') == std::string::npos && step.status != 16
			&& arguments.find("--") == std::string::npos && arguments != "-V")
			arguments += " " + fPath;
		EXPECT_EQ(step.status, Run(arguments));
		if (!step.changes) {
			EXPECT_TRUE(before == Bytes()) << "the image changed";
		} else {
			EXPECT_FALSE(before == Bytes()) << "the repair wrote nothing";
		}
	}
}

// The report for a front end and a reader: progress lines on the -C
// descriptor ("PASS CURRENT MAX DEVICE", ending at MAX) and a summary of
// what was checked.
TEST_F(KelfsckTest, ProgressAndSummarySayWhatWasChecked)
{
	std::string output;
	ASSERT_EQ(0, RunWithOutput("-n -C 1", &output)) << output;
	const std::string summary = fPath + ": checked ";
	EXPECT_NE(std::string::npos, output.find(summary)) << output;
	EXPECT_NE(std::string::npos, output.find("0 with errors")) << output;
	// The last progress line reports the walk done.
	size_t line = output.rfind("\n1 ");
	ASSERT_NE(std::string::npos, line) << output;
	long current = -1;
	long max = -2;
	char device[512] = "";
	ASSERT_EQ(3, sscanf(output.c_str() + line + 1, "1 %ld %ld %511s", &current, &max, device))
		<< output;
	EXPECT_EQ(current, max);
	EXPECT_GT(max, 0);
	EXPECT_EQ(fPath, device);
}

// After a crash the log holds transactions.  A check replays them in memory,
// never on the image; a repair replays them on the image.
TEST_F(KelfsckTest, LogIsReplayedInMemoryByTheCheckAndOnTheImageByTheRepair)
{
	LeaveTransactionInLog();
	const std::vector<char> crashed = Bytes();
	std::string output;
	EXPECT_EQ(0, RunWithOutput("-n", &output)) << output;
	EXPECT_NE(std::string::npos, output.find("replayed in memory")) << output;
	EXPECT_TRUE(crashed == Bytes()) << "the check wrote to the image";

	EXPECT_EQ(0, RunWithOutput("-y", &output)) << output;
	std::vector<char> replayed = Bytes();
	ASSERT_EQ(crashed.size(), replayed.size());
	EXPECT_EQ(std::vector<char>(kBlockSize, 'L'),
		std::vector<char>(replayed.begin() + (kNumBlocks - 3) * kBlockSize,
			replayed.begin() + (kNumBlocks - 2) * kBlockSize));
	EXPECT_EQ(0, RunWithOutput("-n", &output)) << output;
	EXPECT_EQ(std::string::npos, output.find("replayed")) << output;
}

// What the check finds is what the log leaves: a bitmap mark that only the
// logged transaction makes is found by -n, on an image that cannot be
// written and with no room for temporary files, and the image stays as it
// was; the repair then replays and corrects it.
TEST_F(KelfsckTest, CheckSeesTheReplayedVolumeWithoutWritingOrCopyingTheImage)
{
	MarkFreeBlockInLog();
	const std::vector<char> crashed = Bytes();
	ASSERT_EQ(0, chmod(fPath.c_str(), 0444));
	std::string output;
	EXPECT_EQ(4, RunWithOutput("-n", &output, "TMPDIR=/nonexistent/kelfsck-tmp")) << output;
	EXPECT_NE(std::string::npos, output.find("replayed in memory")) << output;
	EXPECT_NE(std::string::npos, output.find(", 1 blocks could be freed")) << output;
	EXPECT_TRUE(crashed == Bytes()) << "the check wrote to the image";

	ASSERT_EQ(0, chmod(fPath.c_str(), 0644));
	EXPECT_EQ(1, RunWithOutput("-y", &output)) << output;
	EXPECT_EQ(0, RunWithOutput("-n", &output)) << output;
	EXPECT_EQ(std::string::npos, output.find("replayed")) << output;
}

// An image another program holds (every writable mount locks it): a check
// warns, a repair refuses and changes nothing.
TEST_F(KelfsckTest, ImageInUseIsCheckedWithAWarningAndNotRepaired)
{
	MarkFreeBlock();
	int holder = open(fPath.c_str(), O_RDWR | O_CLOEXEC);
	ASSERT_GE(holder, 0);
	ASSERT_EQ(0, flock(holder, LOCK_EX | LOCK_NB));
	const std::vector<char> before = Bytes();
	std::string output;
	EXPECT_EQ(4, RunWithOutput("-n", &output)) << output;
	EXPECT_NE(std::string::npos, output.find(fPath + " is in use by another program; the "
		"check may see a stale state")) << output;
	EXPECT_EQ(8, RunWithOutput("-y", &output)) << output;
	EXPECT_TRUE(before == Bytes()) << "a refused repair changed the image";
	close(holder);
	EXPECT_EQ(1, RunWithOutput("-y", &output)) << output;
}

// An image cut short of its volume (a copy that stopped): every read past
// its end would fail.  The check says so; the repair cannot give the end
// back and says that too.
TEST_F(KelfsckTest, ImageShorterThanItsVolumeIsAnError)
{
	ASSERT_EQ(0, truncate(fPath.c_str(), (kNumBlocks - 100) * kBlockSize));
	std::string output;
	EXPECT_EQ(4, RunWithOutput("-n", &output)) << output;
	EXPECT_NE(std::string::npos, output.find("shorter")) << output;
	EXPECT_EQ(4, RunWithOutput("-y", &output)) << output;
	EXPECT_NE(std::string::npos, output.find("errors left")) << output;
}

}  // namespace
