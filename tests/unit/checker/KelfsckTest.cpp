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

	std::vector<char> Bytes() const
	{
		std::ifstream in(fPath, std::ios::binary);
		return std::vector<char>(std::istreambuf_iterator<char>(in), {});
	}

	// Marks the second-to-last block, which no node uses, in the bitmap.
	void MarkFreeBlock()
	{
		off_t block = kNumBlocks - 2;
		off_t group = block >> fSuperBlock.ag_shift;
		off_t bit = block & ((off_t(1) << fSuperBlock.ag_shift) - 1);
		// The bitmap starts at block 1 and each group owns blocks_per_ag blocks of it. With an
		// ag_shift of 13, block 8190 is bit 8190 of group 0: byte 1023, bit 6, at offset 1024 +
		// 1023 = 2047.
		off_t offset = (1 + group * fSuperBlock.blocks_per_ag) * kBlockSize + bit / 8;
		std::fstream io(fPath, std::ios::binary | std::ios::in | std::ios::out);
		io.seekg(offset);
		char byte = 0;
		io.read(&byte, 1);
		byte = char(byte | (1 << (bit % 8)));
		// The read moved the position on by one, so seek back to the same byte; a stream also
		// needs a seek between reading and writing.
		io.seekp(offset);
		io.write(&byte, 1);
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
	// All rows share one image and run in order: a row without damage sees what the rows before it
	// left. The -n row after the repair shows that -y really mended the bitmap, and only then is
	// it marked again.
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
		{"missing device", false, "-n /nonexistent/kel-image", 8, false},
	};
	for (const step& step : steps) {
		SCOPED_TRACE(step.label);
		if (step.damage)
			MarkFreeBlock();
		std::vector<char> before = Bytes();
		std::string arguments = step.arguments;
		// Usage-error rows run exactly as written, and a row containing a slash names its own
		// device; the others get the image's path.
		if (arguments.find('/') == std::string::npos && step.status != 16)
			arguments += " " + fPath;
		EXPECT_EQ(step.status, Run(arguments));
		if (!step.changes) {
			// Bytes are taken after the damage is made, so only what the program itself writes
			// counts as a change.
			EXPECT_TRUE(before == Bytes()) << "the image changed";
		} else {
			EXPECT_FALSE(before == Bytes()) << "the repair wrote nothing";
		}
	}
}

}  // namespace
