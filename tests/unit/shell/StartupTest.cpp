/*
 * Checks the shell's start-up helpers without starting the shell. A table of first arguments goes
 * through parse_shell_arguments(), which must sort each into help, a seed or an image path. Two
 * smaller tests look at the lowest bit of the default seed and compare the usage text, caught with
 * StdoutCapture.
 */
#include "shell/startup.h"
#include "tests/unit/shell/ShellIo.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct argument_case {
	const char* argument;  // null: no argument
	bool help;
	const char* image;
	bool hasSeed;
	uint32_t seed;
};

// Seeds follow the C prefixes: 0x10 is 16 and 017 is 1 * 8 + 7 = 15. The sign makes -5 an image
// name, not a number.
const argument_case kArgumentCases[] = {
	{nullptr, false, "big_file", false, 0},
	{"--help", true, "big_file", false, 0},
	{"5", false, "big_file", true, 5},
	{"0x10", false, "big_file", true, 16},
	{"017", false, "big_file", true, 15},
	{"31", false, "big_file", true, 31},
	{"0x1f", false, "big_file", true, 31},
	{"037", false, "big_file", true, 31},
	{"image.img", false, "image.img", false, 0},
	{"-5", false, "-5", false, 0},
	{"--helpme", false, "--helpme", false, 0},
};

TEST(ShellArgumentsTest, FirstCharacterDecidesSeedOrImage)
{
	for (const argument_case& c : kArgumentCases) {
		SCOPED_TRACE(c.argument != nullptr ? c.argument : "(none)");
		char program[] = "kel_shell";
		char argument[32] = {};
		char extra[] = "ignored";
		char* argv[] = {program, argument, extra, nullptr};
		int argc = 1;
		if (c.argument != nullptr) {
			snprintf(argument, sizeof(argument), "%s", c.argument);
			// Counts the extra argument too, which must not change the result.
			argc = 3;
		}
		shell_options options = parse_shell_arguments(argc, argv);
		EXPECT_EQ(options.help, c.help);
		EXPECT_STREQ(options.image, c.image);
		EXPECT_EQ(options.hasSeed, c.hasSeed);
		if (c.hasSeed) {
			EXPECT_EQ(options.seed, c.seed);
		}
	}
}

TEST(ShellArgumentsTest, DefaultSeedIsOdd)
{
	EXPECT_EQ(default_seed() & 1, 1u);
}

TEST(ShellUsageTest, PrintsTheBannerWithTheProgramName)
{
	kel_test::StdoutCapture capture;
	print_usage("./prog");
	std::string dashes(70, '-');
	EXPECT_EQ(capture.Take(), dashes + "\nUltra neat-o userland filesystem testing shell thingy\n"
		+ dashes + "\nusage: ./prog [%s:DISK_IMAGE=big_file|%d:RANDOM_SEED]\n\n");
}

}  // namespace
