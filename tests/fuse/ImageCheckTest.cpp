// The look kelfs-fuse takes at an image before it mounts it: what it says
// about images it cannot serve, and which images it serves read-only.
#include "core/kel.h"
#include "tools/fuse/image_check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Gives each test a formatted 4M image in a directory of its own, which the test may damage freely
// because TearDown deletes the whole directory.
class ImageCheckTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Must be a writable array: mkdtemp replaces the X characters in place.
		char pattern[] = "/tmp/kelfs-image-check-XXXXXX";
		ASSERT_NE(nullptr, mkdtemp(pattern));
		fDirectory = pattern;
		fImage = fDirectory + "/image";
		const std::string command = std::string(MKKELFS_PATH) + " " + fImage + " 4M >/dev/null";
		ASSERT_EQ(0, system(command.c_str()));
	}

	void TearDown() override
	{
		const std::string command = "rm -rf " + fDirectory;
		EXPECT_EQ(0, system(command.c_str()));
	}

	// Overwrites `length` bytes of the image at `offset`.
	void Patch(off_t offset, const void* bytes, size_t length)
	{
		// Opened without O_TRUNC, so the bytes around the patch keep what the formatter wrote.
		int fd = open(fImage.c_str(), O_WRONLY);
		ASSERT_GE(fd, 0);
		EXPECT_EQ(ssize_t(length), pwrite(fd, bytes, length, offset));
		close(fd);
	}

	std::string fDirectory;
	std::string fImage;
};

TEST_F(ImageCheckTest, AFreshImageIsServedWritable)
{
	image_report report = inspect_image(fImage.c_str());
	EXPECT_TRUE(report.usable) << report.problem;
	EXPECT_FALSE(report.readOnly);
}

// Even the super user, who could write the file, serves it read-only.
TEST_F(ImageCheckTest, AnImageWithoutWritePermissionIsServedReadOnly)
{
	ASSERT_EQ(0, chmod(fImage.c_str(), 0444));
	image_report report = inspect_image(fImage.c_str());
	EXPECT_TRUE(report.usable) << report.problem;
	EXPECT_TRUE(report.readOnly);
}

TEST_F(ImageCheckTest, ProblemsAreToldInTheImagesTerms)
{
	const uint32_t zero = 0;
	const int64_t hugeCount = int64_t(1) << 60;
	struct problem_case {
		const char* what;
		// Run after the image is made anew; the lambdas capture by reference and so see the fImage
		// of that moment, not the one present when the table was built.
		std::function<void()> damage;
		std::string problem;
	};
	// The sizes in the messages follow from the set-up: 1 << 20 is 1048576 bytes left, and 4M is
	// the 4194304 the volume needs.
	const problem_case cases[] = {
		{"bad magic", [&] { Patch(KEL_SUPER_BLOCK_OFFSET + 32, &zero, sizeof(zero)); },
			"not a kelfs volume (bad magic)"},
		{"cut short", [&] { ASSERT_EQ(0, truncate(fImage.c_str(), 1 << 20)); },
			"file is shorter than the volume it holds (1048576 bytes, the volume needs 4194304)"},
		{"too short for a super block", [&] { ASSERT_EQ(0, truncate(fImage.c_str(), 600)); },
			"not a kelfs volume (too short to hold one)"},
		{"damaged", [&] { Patch(KEL_SUPER_BLOCK_OFFSET + 48, &hugeCount, sizeof(hugeCount)); },
			"damaged kelfs volume (its super block does not hold together)"},
		{"missing", [&] { ASSERT_EQ(0, unlink(fImage.c_str())); }, "No such file or directory"},
		{"a directory", [&] {
			ASSERT_EQ(0, unlink(fImage.c_str()));
			ASSERT_EQ(0, mkdir(fImage.c_str(), 0755));
		}, "not a file or a block device"},
	};
	for (const problem_case& test : cases) {
		SCOPED_TRACE(test.what);
		// The framework has already called SetUp once, so that image is removed before a new one
		// is made. Each case then starts undamaged, and the framework's own TearDown clears the
		// last directory.
		TearDown();
		SetUp();
		test.damage();
		image_report report = inspect_image(fImage.c_str());
		EXPECT_FALSE(report.usable);
		// The report begins with the image's path, which changes with each SetUp and is therefore
		// added here instead of in the table.
		EXPECT_EQ(fImage + ": " + test.problem, report.problem);
	}
}

}  // namespace
