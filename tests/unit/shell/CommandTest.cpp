// The file and directory commands over an in-memory volume mounted at /myfs
// through the shell's own start-up.
#include "kernel/initfs.h"
#include "kernel/syscalls.h"
#include "platform/hostattr.h"
#include "platform/status.h"
#include "shell/argv.h"
#include "shell/arguments.h"
#include "shell/commands.h"
#include "shell/kelcli.h"
#include "shell/startup.h"
#include "tests/support/MemFs.h"
#include "tests/support/TempDir.h"
#include "tests/support/status_assert.h"
#include "tests/unit/shell/ShellFixture.h"
#include "tests/unit/shell/ShellIo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using kel_test::MemFs;
using kel_test::StdinScript;
using kel_test::StdoutCapture;
using kel_test::TempDir;
using kel_test::status_line;

// What the volume was asked through the slots MemFs leaves empty.
struct ioctl_call {
	// The buffer is kept as a bare pointer and must only be compared, as its memory belongs to the
	// caller.
	int command;
	void* buffer;
	size_t length;
};

// Holds a copy of the value, because the buffer passed in need not outlive the call.
struct attr_write {
	std::string name;
	int type;
	std::string value;
};

// Global because the hooks are plain functions; SetUp empties both lists for each test.
std::vector<ioctl_call> gIoctlCalls;
std::vector<attr_write> gAttrWrites;
const int kFailingCommand = 99;

status_t record_ioctl(void*, void*, void*, int command, void* buffer, size_t length)
{
	// Recorded before the failing command is sorted out, so a refused call is in the list as well.
	gIoctlCalls.push_back({command, buffer, length});
	if (command == kFailingCommand)
		return B_BAD_VALUE;
	return B_OK;
}

status_t record_write_attr(void*, void*, const char* name, int type, const void* buffer,
	size_t* length, off_t)
{
	// Building the string with an explicit length keeps zero bytes inside the value. Leaving
	// *length as it is reports the whole value as written.
	gAttrWrites.push_back({name, type, std::string(static_cast<const char*>(buffer), *length)});
	return B_OK;
}

vnode_ops recording_ops()
{
	// Works on a copy, so the table that MemFs hands to others is not changed.
	vnode_ops ops = *MemFs::Ops();
	ops.ioctl = record_ioctl;
	ops.write_attr = record_write_attr;
	return ops;
}

bool ends_with(const std::string& text, const std::string& tail)
{
	// The size is tested first, or the subtraction would wrap around for a text shorter than the
	// tail.
	return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class ShellCommandTest : public kel_test::ShellVolumeTest {
protected:
	// Done in the constructor, before any SetUp runs, so derived fixtures get the recording hooks
	// too.
	ShellCommandTest() { fOps = recording_ops(); }

	void SetUp() override
	{
		gIoctlCalls.clear();
		gAttrWrites.clear();
		ShellVolumeTest::SetUp();
	}

	static std::string ReadHostFile(const std::string& path)
	{
		std::ifstream in(path, std::ios::binary);
		std::ostringstream content;
		content << in.rdbuf();
		return content.str();
	}

	// The same size and seed give the same bytes, so a test can build the expected content again
	// instead of keeping it. The call reseeds rand() for everyone.
	static std::string Pattern(size_t size, unsigned seed)
	{
		std::string data(size, '\0');
		srand(seed);
		for (char& c : data)
			c = static_cast<char>(rand());
		return data;
	}
};

TEST_F(ShellCommandTest, EmptyRootListsDotAndDotDot)
{
	std::string text = Run("ls");
	// Searching backwards from position 0 can only match at the very start, so this is a test for
	// a prefix.
	EXPECT_EQ(text.rfind("Directory listing for: /myfs/\n"
		"      inode#  mode bits     uid    gid        size    Date      Name\n", 0), 0u);
	EXPECT_NE(text.find(" drwxr-xr-x "), std::string::npos);
	EXPECT_NE(text.find(" .\n"), std::string::npos);
	EXPECT_NE(text.find(" ..\n"), std::string::npos);
	// The count includes the two dot entries, so an empty directory reports 2.
	EXPECT_TRUE(ends_with(text, " ..\n2 files in directory!\n")) << text;
}

TEST_F(ShellCommandTest, ListingAFileFailsToOpen)
{
	EXPECT_EQ(Run("make f"), "opened: /myfs/f\n");
	EXPECT_EQ(Run("ls f"), "dir: error opening: /myfs/f\n");
}

TEST_F(ShellCommandTest, WrittenPatternReadsBack)
{
	EXPECT_EQ(Run("make f"), "opened: /myfs/f\n");
	EXPECT_EQ(Run("wrtest 300"), "write wrote 300 bytes and returned 300\n");
	// The write leaves the position at 300, behind the data; the read has to start again at 0.
	EXPECT_EQ(Run("seek 0"), "");
	std::string dump = Run("rdtest 300");
	EXPECT_EQ(dump.rfind("00000000: 00010203 04050607 08090a0b 0c0d0e0f ", 0), 0u);
	EXPECT_NE(dump.find("\n000000f0: f0f1f2f3 "), std::string::npos);
	// Byte 256 starts the pattern again.
	EXPECT_NE(dump.find("\n00000100: 00010203 "), std::string::npos);
	EXPECT_NE(dump.find("\n00000120: 20212223 24252627 28292a2b "), std::string::npos);
	// Cuts out the last line: the search begins in front of the final newline and stops at the one
	// before it.
	EXPECT_EQ(dump.substr(dump.rfind('\n', dump.size() - 2) + 1),
		"read read 300 bytes and returned 300\n");
	EXPECT_EQ(Stat("/myfs/f").st_size, 300);
}

TEST_F(ShellCommandTest, ReadPastTheEndShowsTheUnreadBytesAsFf)
{
	Run("make g");
	Run("wrtest 10");
	Run("seek 0");
	// With no size the command asks for 256 bytes. The dump shows the whole buffer, 10 bytes from
	// the file and 246 of ff, unlike rdattr, which shows only what was read.
	std::string dump = Run("rdtest");
	EXPECT_EQ(dump.rfind("00000000: 00010203 04050607 0809ffff ffffffff ", 0), 0u);
	EXPECT_NE(dump.find("\n000000f0: ffffffff ffffffff ffffffff ffffffff "), std::string::npos);
	EXPECT_EQ(dump.find("\n00000100: "), std::string::npos);
	EXPECT_NE(dump.find("read read 256 bytes and returned 10\n"), std::string::npos);
}

TEST_F(ShellCommandTest, WriteStreamWritesBlocksOfTheBuffer)
{
	Run("make s");
	// Three blocks are written but only one result line is printed; the file size of 12288 proves
	// the other two.
	EXPECT_EQ(Run("wrstream 3"), "write wrote 4096 bytes and returned 4096\n");
	EXPECT_EQ(Stat("/myfs/s").st_size, 3 * 4096);
	// With a count of 0 nothing is written, and the line still names the block size.
	EXPECT_EQ(Run("wrstream 0"), "write wrote 4096 bytes and returned 0\n");
}

TEST_F(ShellCommandTest, CurrentFileCommandsNeedAnOpenFile)
{
	const std::string hint = "no file open! (open or create one with open or make)\n";
	for (const char* line : {"rdtest", "wrtest", "wrstream", "seek 5", "fcntl 1"}) {
		SCOPED_TRACE(line);
		EXPECT_EQ(Run(line), hint);
	}
	// A failed open counts as no open file.
	Run("open missing");
	EXPECT_EQ(Run("rdtest"), hint);
}

TEST_F(ShellCommandTest, MissingArgumentsPrintTheirMessages)
{
	Run("make f");
	// A colon marks a host path. Copying needs exactly one, so pairs with none and with two are
	// both refused.
	struct {
		const char* line;
		const char* message;
	} cases[] = {
		{"rm", "rm: need a file name to remove\n"},
		{"rmdir", "rm: need a file name to remove\n"},
		{"cp", "copy needs two arguments!\n"},
		{"cp a", "copy needs two arguments!\n"},
		{"mv a", "rename needs two arguments!\n"},
		{"trunc f", "usage: trunc fname newsize\n"},
		{"ioctl", "ioctl: too few arguments\n"},
		{"cp a b", "can't copy around inside of the file system (only in and out)\n"},
		{"cp :a :b", "can't copy around inside of the file system (only in and out)\n"},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.line);
		EXPECT_EQ(Run(c.line), c.message);
	}
	// Some commands in the table close the current file, and without an open one seek and fcntl
	// would print the hint instead of their own messages.
	Run("make g");
	EXPECT_EQ(Run("seek"), "usage: seek pos\n");
	EXPECT_EQ(Run("fcntl"), "fcntl: too few arguments\n");
}

TEST_F(ShellCommandTest, CommandsThatNeedAFreeVolumeCloseTheCurrentFile)
{
	// The files need not exist for this: the current file is closed even when the command itself
	// then fails.
	for (const char* line : {"rm x", "rmdir x", "cp a b", "mv a b", "open f", "make g"}) {
		SCOPED_TRACE(line);
		Run("make f");
		ASSERT_GE(cur_fd, 0);
		int before = cur_fd;
		Run(line);
		// The old descriptor is gone (make and open reuse the lowest slot).
		if (cur_fd >= 0)
			EXPECT_EQ(cur_fd, before);
		else
			EXPECT_STATUS(B_FILE_ERROR, sys_close(true, before));
	}
	// mkdir and rmall, in contrast, leave the current file open under the same descriptor.
	Run("make f");
	int fd = cur_fd;
	Run("mkdir d");
	Run("rmall d");
	EXPECT_EQ(cur_fd, fd);
}

TEST_F(ShellCommandTest, UnknownNamesPrintTheErrorText)
{
	EXPECT_EQ(Run("rm nope"), status_line("error removing: /myfs/nope: ", B_ENTRY_NOT_FOUND));
	EXPECT_EQ(Run("rmdir nope"),
		status_line("rmdir: error removing: /myfs/nope: ", B_ENTRY_NOT_FOUND));
	EXPECT_EQ(Run("mv nope other"), status_line("rename failed with err: ", B_ENTRY_NOT_FOUND));
	EXPECT_EQ(Run("open nope"), std::string("error opening /myfs/nope : ")
		+ status_text(B_ENTRY_NOT_FOUND) + " (" + std::to_string(B_ENTRY_NOT_FOUND) + ")\n");
	EXPECT_LT(cur_fd, 0);
	EXPECT_EQ(Run("trunc nope 5"), "truncate to 5 bytes failed for /myfs/nope\n");
	EXPECT_EQ(Run("cp nope :" + fDir.File("out")), "error opening: /myfs/nope\n");
	EXPECT_EQ(Run("cp :/no/such/host/file x"), "can't open host file: /no/such/host/file\n");
	// The host file is opened first, so its failure leaves no empty x on the volume.
	EXPECT_EQ(Stat("/myfs/x").st_size, -1);
	EXPECT_EQ(Run("ls nope"), "dir: error opening: /myfs/nope\n");
	EXPECT_EQ(Run("mkdir a/b"), std::string("mkdir of /myfs/a/b returned: ")
		+ status_text(B_ENTRY_NOT_FOUND) + " (" + std::to_string(B_ENTRY_NOT_FOUND) + ")\n");
}

TEST_F(ShellCommandTest, NamesThatDoNotFitTheirBufferAreRefused)
{
	const std::string name57(57, 'n');  // "/myfs/" + 57 + NUL fills 64 bytes
	const std::string name58(58, 'n');
	EXPECT_EQ(Run("make " + name57), "opened: /myfs/" + name57 + "\n");
	EXPECT_EQ(Run("open " + name58), "open: name too long: " + name58 + "\n");
	EXPECT_LT(cur_fd, 0);

	// An absolute path gets no prefix but meets the same limit: 6 + 58 characters and the
	// terminator make 65, one more than fits.
	const std::string absolute = "/myfs/" + std::string(58, 'a');
	const std::string n121(121, 'b');  // with "/myfs/" and NUL fills 128 bytes
	const std::string n122(122, 'b');
	const std::string n249(249, 'c');  // fills 256 bytes
	const std::string n250(250, 'c');
	// Each name is one character too long for the buffer of its command. For mv both arguments are
	// tried, and for cp the volume side in both directions.
	struct {
		std::string line;
		std::string message;
	} cases[] = {
		{"make " + absolute, "make: name too long: " + absolute + "\n"},
		{"mkdir " + name58, "mkdir: name too long: " + name58 + "\n"},
		{"ls " + n122, "dir: name too long: " + n122 + "\n"},
		{"rmall " + n122, "rmall: name too long: " + n122 + "\n"},
		{"rm " + n250, "rm: name too long: " + n250 + "\n"},
		{"rmdir " + n250, "rmdir: name too long: " + n250 + "\n"},
		{"trunc " + n250 + " 5", "trunc: name too long: " + n250 + "\n"},
		{"mv " + n122 + " b", "mv: name too long: " + n122 + "\n"},
		{"mv a " + n122, "mv: name too long: " + n122 + "\n"},
		{"cp :" + fImage + " " + n122, "cp: name too long: " + n122 + "\n"},
		{"cp " + n122 + " :" + fDir.File("out"), "cp: name too long: " + n122 + "\n"},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.line.substr(0, 12));
		EXPECT_EQ(Run(c.line), c.message);
	}
	// Names that just fit reach the file system.
	EXPECT_EQ(Run("rm " + n249), status_line(("error removing: /myfs/" + n249 + ": ").c_str(),
		B_ENTRY_NOT_FOUND));
	EXPECT_EQ(Run("ls " + n121), "dir: error opening: /myfs/" + n121 + "\n");
}

TEST_F(ShellCommandTest, CopiesInAndOutKeepTheBytes)
{
	// The sizes cover an empty file, part of a 4096-byte block, one and two full blocks, and 13000
	// = 3 * 4096 + 712, which ends in a partial block.
	for (size_t size : {size_t(0), size_t(100), size_t(4096), size_t(8192), size_t(13000)}) {
		SCOPED_TRACE(size);
		std::string data = Pattern(size, static_cast<unsigned>(size));
		std::string host = HostFile("in.bin", data);
		EXPECT_EQ(Run("cp :" + host + " c" + std::to_string(size)), "");
		std::string name = "/myfs/c" + std::to_string(size);
		EXPECT_EQ(VolumeFile(name.c_str()), data);
		std::string out = fDir.File("out.bin");
		// The other spelling of the command is used for the way back, so both names are covered.
		EXPECT_EQ(Run("copy c" + std::to_string(size) + " :" + out), "");
		EXPECT_EQ(ReadHostFile(out), data);
	}
}

TEST_F(ShellCommandTest, CopyingOverALongerFileKeepsItsTail)
{
	std::string big = Pattern(10000, 1);
	std::string small = "short content";
	Run("cp :" + HostFile("big", big) + " f");
	Run("cp :" + HostFile("small", small) + " f");
	// The copy writes from the start and does not shorten the target: 13 new bytes are followed by
	// the old ones from offset 13 on.
	EXPECT_EQ(VolumeFile("/myfs/f"), small + big.substr(small.size()));
}

TEST_F(ShellCommandTest, CopyOutToAnUnwritableHostPathIsReported)
{
	Run("make f");
	EXPECT_EQ(Run("cp f :/no/such/dir/out"), "can't open host file: /no/such/dir/out\n");
}

TEST_F(ShellCommandTest, TruncSetsSizesBeyondThirtyTwoBits)
{
	Run("make f");
	Run("wrtest 300");
	Run("close");
	// The size may be given in hex: 0x10 is 16.
	EXPECT_EQ(Run("trunc f 0x10"), "");
	EXPECT_EQ(Stat("/myfs/f").st_size, 16);
	EXPECT_EQ(Run("trunc f 0"), "");
	EXPECT_EQ(Stat("/myfs/f").st_size, 0);
	EXPECT_EQ(Run("trunc f -1"), "trunc: size out of range: -1\n");

	// The parser is called directly for the limits. 2^63 - 1 is the largest offset, the next
	// number is refused, and so is 2^64, which must not wrap around to 0.
	off_t value = 0;
	EXPECT_TRUE(parse_offset("5000000000", &value));
	EXPECT_EQ(value, 5000000000LL);
	EXPECT_TRUE(parse_offset("0x100000000", &value));
	EXPECT_EQ(value, 0x100000000LL);
	EXPECT_TRUE(parse_offset("9223372036854775807", &value));
	EXPECT_EQ(value, INT64_MAX);
	EXPECT_FALSE(parse_offset("9223372036854775808", &value));
	EXPECT_FALSE(parse_offset("18446744073709551616", &value));
}

TEST_F(ShellCommandTest, SeekBeyondTheEndSucceedsSilently)
{
	Run("make f");
	EXPECT_EQ(Run("seek 100"), "");
	EXPECT_EQ(Run("seek 0x100000000"), "");
	// Moving by 0 from the current position returns that position without changing it. The value
	// lies just above 32 bits, so a cut to 32 bits would show as 0.
	EXPECT_EQ(sys_lseek(true, cur_fd, 0, 1), 0x100000000LL);
}

TEST_F(ShellCommandTest, RenameMovesTheEntry)
{
	Run("make f");
	Run("wrtest 5");
	EXPECT_EQ(Run("mv f g"), "");
	// Stat reports a size of -1 for a name that does not exist; other tests here rely on this too.
	EXPECT_EQ(Stat("/myfs/f").st_size, -1);
	EXPECT_EQ(Stat("/myfs/g").st_size, 5);
}

TEST_F(ShellCommandTest, MakeTakesAbsolutePathsAndRandomNames)
{
	EXPECT_EQ(Run("mkdir a"), "");
	EXPECT_EQ(Run("make /myfs/a/b"), "opened: /myfs/a/b\n");
	EXPECT_EQ(Stat("/myfs/a/b").st_mode & S_FORMAT_MASK, S_TYPE_FILE);

	// Without a name both commands make one up from rand(), so the same seed must lead to the same
	// path and the same output.
	srand(7);
	std::string first = Run("make");
	srand(7);
	std::string second = Run("open");
	EXPECT_EQ(first.rfind("opened: /myfs/", 0), 0u);
	EXPECT_EQ(first, second);
}

TEST_F(ShellCommandTest, RemoveCommandsRemoveWhatTheyName)
{
	Run("make f");
	Run("mkdir d");
	// make left f open. The command closes the current file before it removes the entry.
	EXPECT_EQ(Run("rm f"), "");
	EXPECT_EQ(Run("rmdir d"), "");
	EXPECT_EQ(Stat("/myfs/f").st_size, -1);
	EXPECT_EQ(Stat("/myfs/d").st_size, -1);
	EXPECT_TRUE(ends_with(Run("ls"), " ..\n2 files in directory!\n"));
}

TEST_F(ShellCommandTest, RmallRemovesFilesAndLeavesSubdirectories)
{
	// The in-memory directory reads by position, so an entry behind a removed
	// one would be skipped; the subdirectory comes first.
	Run("mkdir d");
	Run("mkdir d/sub");
	Run("make d/z");
	// rmall does not close the current file, so z is closed by hand first.
	Run("close");
	vnode_id subId = Stat("/myfs/d/sub").st_ino;
	// The subdirectory is reported with its inode number and left alone, the walk goes on, and
	// only z is counted.
	EXPECT_EQ(Run("rmall d"), "unlink failed for: /myfs/d/sub (" + std::to_string(subId)
		+ ")\n1 files removed!\n");
	EXPECT_EQ(Stat("/myfs/d/z").st_size, -1);
	EXPECT_EQ(Stat("/myfs/d/sub").st_mode & S_FORMAT_MASK, S_TYPE_DIRECTORY);
}

TEST_F(ShellCommandTest, ControlCommandsPassNoBuffer)
{
	EXPECT_EQ(Run("ioctl 14200"), "");
	// fcntl acts on the current file, while ioctl above worked without one.
	Run("make f");
	EXPECT_EQ(Run("fcntl 14501"), "");
	ASSERT_EQ(gIoctlCalls.size(), 2u);
	for (const ioctl_call& call : gIoctlCalls) {
		EXPECT_EQ(call.buffer, nullptr);
		EXPECT_EQ(call.length, 0u);
	}
	EXPECT_EQ(gIoctlCalls[0].command, 14200);
	EXPECT_EQ(gIoctlCalls[1].command, 14501);

	// 99 is the number the recorder refuses, so both commands take their error path.
	EXPECT_EQ(Run("ioctl 99"), "ioctl: error!\n");
	EXPECT_EQ(Run("fcntl 99"), "fcntl: error!\n");
}

TEST_F(ShellCommandTest, ModeStrings)
{
	// Ten characters and the terminator.
	char text[11];
	mode_bits_to_str(0x41ed, text);
	EXPECT_STREQ(text, "drwxr-xr-x");
	mode_bits_to_str(0x81c0, text);
	EXPECT_STREQ(text, "-rwx------");
	mode_bits_to_str(0xa1ff, text);
	EXPECT_STREQ(text, "lrwxrwxrwx");
	// Octal 124 sets one different bit in each group, 1, 2 and 4, giving --x, -w- and r--. Groups
	// printed in the wrong order would show.
	mode_bits_to_str(0x6000 | 0124, text);
	EXPECT_STREQ(text, "b--x-w-r--");
	mode_bits_to_str(0x2000, text);
	EXPECT_STREQ(text, "c---------");
}

// A host tree with attributes on its files.
class CopyDirTest : public ShellCommandTest {
protected:
	void SetUp() override
	{
		// The base must run first, since the tree is built inside its temporary directory.
		ShellCommandTest::SetUp();
		fRoot = fDir.File("tree");
		ASSERT_EQ(mkdir(fRoot.c_str(), 0755), 0);
		ASSERT_EQ(mkdir((fRoot + "/sub").c_str(), 0755), 0);
		ASSERT_EQ(mkdir((fRoot + "/sub/deeper").c_str(), 0755), 0);
		std::ofstream(fRoot + "/a.txt") << "alpha";
		// 9000 bytes are two blocks of 4096 and 808 more, so the copy needs several rounds.
		std::ofstream(fRoot + "/sub/b.bin", std::ios::binary) << Pattern(9000, 3);
	}

	// Answers false when the host refuses extended attributes here.
	bool SetAttribute(const std::string& path, const char* name, uint32_t type,
		const std::string& value)
	{
		FILE* file = fopen(path.c_str(), "r+");
		if (file == nullptr)
			return false;
		ssize_t written = fs_write_attr(fileno(file), name, type, 0, value.data(), value.size());
		fclose(file);
		// A partly written value also counts as refused. For an empty value 0 equals 0, which is a
		// success.
		return written == static_cast<ssize_t>(value.size());
	}

	std::string fRoot;
};

TEST_F(CopyDirTest, RecreatesTheTree)
{
	// copydir is called directly and not through Run, so the test captures the output itself.
	StdoutCapture capture;
	copydir(fRoot.c_str(), "/myfs");
	EXPECT_EQ(capture.Take(), "");

	EXPECT_EQ(VolumeFile("/myfs/a.txt"), "alpha");
	EXPECT_EQ(VolumeFile("/myfs/sub/b.bin"), Pattern(9000, 3));
	kernel::stat deeper = Stat("/myfs/sub/deeper");
	// The host directories were made with 0755, but the copies get 0700 whatever the source had.
	EXPECT_EQ(deeper.st_mode, S_TYPE_DIRECTORY | 0700);
	EXPECT_EQ(Stat("/myfs/sub").st_mode, S_TYPE_DIRECTORY | 0700);
	EXPECT_EQ(Stat("/myfs/a.txt").st_mode & 0777, 0700u);
}

TEST_F(CopyDirTest, CopiesAttributeValuesExactly)
{
	// The length is given because the constructor for plain C strings would stop at the zero byte
	// and lose it. The same holds for the number below.
	const std::string withNul("abc\0", 4);
	const std::string number("\x01\x00\x00\x00", 4);
	if (!SetAttribute(fRoot + "/a.txt", "note", 0x43535452, "hello")
		|| !SetAttribute(fRoot + "/a.txt", "cstring", 0x43535452, withNul)
		|| !SetAttribute(fRoot + "/a.txt", "number", 0x4c4f4e47, number)
		|| !SetAttribute(fRoot + "/a.txt", "empty", 0x43535452, ""))
		GTEST_SKIP() << "the host refuses extended attributes in " << fDir.Path();

	StdoutCapture capture;
	// The slash at the end of the target must not change the resulting paths; the other tests
	// leave it out.
	copydir(fRoot.c_str(), "/myfs/");
	EXPECT_EQ(capture.Take(), "");

	// The host may list attributes in any order, so they are looked up by name.
	std::map<std::string, attr_write> written;
	for (const attr_write& write : gAttrWrites)
		written[write.name] = write;
	ASSERT_EQ(written.size(), 4u);
	EXPECT_EQ(written["note"].value, "hello");
	EXPECT_EQ(written["note"].type, 0x43535452);
	EXPECT_EQ(written["cstring"].value, withNul);
	EXPECT_EQ(written["number"].value, number);
	EXPECT_EQ(written["number"].type, 0x4c4f4e47);
	EXPECT_EQ(written["empty"].value, "");
	EXPECT_EQ(VolumeFile("/myfs/a.txt"), "alpha");
}

// Some host file systems keep no attribute larger than a block; a memory file
// system usually does.
std::unique_ptr<TempDir> memory_temp_dir()
{
	const char* saved = getenv("TMPDIR");
	// Copied at once, because setenv may invalidate the pointer that getenv returned.
	std::string previous = saved != nullptr ? saved : "";
	setenv("TMPDIR", "/dev/shm", 1);
	auto dir = std::make_unique<TempDir>();
	// An unset variable is unset again, not left empty, which other code could treat differently.
	if (saved != nullptr)
		setenv("TMPDIR", previous.c_str(), 1);
	else
		unsetenv("TMPDIR");
	return dir;
}

TEST_F(CopyDirTest, AttributesLargerThanTheBufferAreTruncated)
{
	const std::string big = Pattern(6000, 9);
	// Declared outside the block below so that the directory object lives until copydir has read
	// the tree.
	std::unique_ptr<TempDir> memoryDir;
	std::string tree = fRoot;
	// The ordinary directory is tried first, then one in memory. The test is skipped only when
	// neither keeps 6000 bytes.
	if (!SetAttribute(tree + "/a.txt", "big", 0x52415754, big)) {
		memoryDir = memory_temp_dir();
		tree = memoryDir->Path();
		if (tree.empty())
			GTEST_SKIP() << "no host directory keeps an attribute of 6000 bytes";
		std::ofstream(tree + "/a.txt") << "alpha";
		if (!SetAttribute(tree + "/a.txt", "big", 0x52415754, big))
			GTEST_SKIP() << "no host directory keeps an attribute of 6000 bytes";
	}

	StdoutCapture capture;
	copydir(tree.c_str(), "/myfs");
	// The first 4096 bytes are kept and the other 1904 dropped, with a message. The type is passed
	// on unchanged.
	EXPECT_EQ(capture.Take(), "truncating attribute: big\n");
	ASSERT_EQ(gAttrWrites.size(), 1u);
	EXPECT_EQ(gAttrWrites[0].value, big.substr(0, 4096));
	EXPECT_EQ(gAttrWrites[0].type, 0x52415754);
}

TEST_F(CopyDirTest, PathsThatDoNotFitAreSkipped)
{
	// The target has 6 + 1015 = 1021 characters, so "/sub" makes it 1025 and "/a.txt" 1027. Both
	// are reported, which shows that the first does not end the walk.
	std::string longTarget = "/myfs/" + std::string(1015, 'd');
	StdoutCapture capture;
	copydir(fRoot.c_str(), longTarget.c_str());
	std::string text = capture.Take();
	EXPECT_NE(text.find("path too long: " + longTarget + "/a.txt\n"), std::string::npos);
	EXPECT_NE(text.find("path too long: " + longTarget + "/sub\n"), std::string::npos);
}

TEST_F(CopyDirTest, MissingHostDirectoryIsReported)
{
	StdoutCapture capture;
	copydir("/no/such/tree", "/myfs");
	EXPECT_EQ(capture.Take(), "could not open /no/such/tree\n");
}

TEST_F(CopyDirTest, ExistingDirectoryIsReportedAndTheRestCopied)
{
	Run("mkdir sub");
	StdoutCapture capture;
	copydir(fRoot.c_str(), "/myfs");
	// The existing directory is not entered, so b.bin stays missing, while files next to it are
	// still copied.
	EXPECT_EQ(capture.Take(), std::string("Could not create directory /myfs/sub: (")
		+ status_text(B_FILE_EXISTS) + ")\n");
	EXPECT_EQ(VolumeFile("/myfs/a.txt"), "alpha");
	EXPECT_EQ(Stat("/myfs/sub/b.bin").st_size, -1);
}

TEST_F(ShellCommandTest, BusyVolumeMakesTheEndFail)
{
	int fd = sys_open(true, -1, "/myfs/held", OPEN_READ_WRITE | OPEN_CREATE, 0666, false);
	ASSERT_GE(fd, 0);
	StdoutCapture capture;
	// The open descriptor keeps the volume busy. After this failure it is still mounted, and
	// end_shell can be called again once the file is closed.
	EXPECT_EQ(end_shell(), kExitUnmountFailed);
	EXPECT_EQ(capture.Take(), "could not un-mount /myfs\n");

	EXPECT_STATUS(B_OK, sys_close(true, fd));
	EXPECT_EQ(end_shell(), kExitOK);
	// The volume is already unmounted here, and the fixture has to know that.
	fMounted = false;
}

// The whole program over the in-memory volume.
class ShellMainTest : public ::testing::Test {
protected:
	int RunMain(const char* argument, const std::string& script, std::string* output)
	{
		std::string image = fDir.File("image");
		std::ofstream(image) << "image";
		// argv takes writable strings, so the name is an array and not a literal.
		char program[] = "kel_shell";
		std::string given = argument != nullptr ? argument : "";
		// With no argument the second entry is null and argc is 1, so the list ends properly
		// either way.
		char* argv[] = {program, given.empty() ? nullptr : &given[0], nullptr};
		int argc = given.empty() ? 1 : 2;
		vnode_ops ops = recording_ops();
		// The script and the capture cover only the run of shell_main; the output is taken before
		// the return.
		StdinScript input(script);
		StdoutCapture capture;
		int status = shell_main(argc, argv, &ops);
		*output = capture.Take();
		return status;
	}

	TempDir fDir;
};

TEST_F(ShellMainTest, MountsRunsTheLoopAndUnmounts)
{
	std::string image = fDir.File("vol.img");
	std::ofstream(image) << "x";
	std::string output;
	int status = RunMain(image.c_str(), "make f\nwrtest 3\nquit\n", &output);
	EXPECT_EQ(status, kExitOK);
	// No seed was given, so its value is unknown and only the start of the line can be checked.
	EXPECT_EQ(output.find("random seed == 0x"), 0u);
	// The typed commands are not echoed, so each result directly follows its prompt. The third
	// prompt is the one that reads quit.
	EXPECT_NE(output.find("kelcli>> opened: /myfs/f\nkelcli>> write wrote 3 bytes and returned 3\n"
		"kelcli>> "), std::string::npos);
}

TEST_F(ShellMainTest, EndOfInputClosesTheCurrentFileAndUnmounts)
{
	// A seed argument leaves the image at its default, big_file in the
	// current directory.
	std::ofstream(fDir.File("big_file")) << "x";
	char cwd[4096];
	ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
	ASSERT_EQ(chdir(fDir.Path().c_str()), 0);
	std::string output;
	int status = RunMain("0x1f", "make f\n", &output);
	// Goes back before the checks, so later tests do not run inside a temporary directory.
	ASSERT_EQ(chdir(cwd), 0);
	EXPECT_EQ(status, kExitOK);
	// With a known seed the whole output can be compared. The end of input adds a newline after
	// the last prompt.
	EXPECT_EQ(output, "random seed == 0x1f\nkelcli>> opened: /myfs/f\nkelcli>> \n");
	EXPECT_EQ(cur_fd, -1);
}

TEST_F(ShellMainTest, FailedMountEndsWithAFailingStatus)
{
	// The flag is static and outlives the test, so it is put back to B_OK after the run.
	MemFs::sFailNextMount = B_IO_ERROR;
	std::string image = fDir.File("image");
	std::string output;
	EXPECT_EQ(RunMain(image.c_str(), "quit\n", &output), kExitStartFailed);
	MemFs::sFailNextMount = B_OK;
	EXPECT_EQ(output.rfind("random seed == 0x", 0), 0u);
	std::string tail = "\ncould not mount " + image + " on /myfs\n";
	// Makes sure that the subtraction below cannot wrap around.
	ASSERT_GE(output.size(), tail.size());
	EXPECT_EQ(output.substr(output.size() - tail.size()), tail);
	// No prompt means that the command loop was not entered after the failed mount.
	EXPECT_EQ(output.find("kelcli>> "), std::string::npos);
}

TEST_F(ShellMainTest, HelpMountsNothing)
{
	// The event list is shared by all volumes, so the test compares its length before and after
	// instead of expecting it to be empty.
	size_t events = MemFs::Events().size();
	std::string output;
	EXPECT_EQ(RunMain("--help", "", &output), kExitOK);
	EXPECT_EQ(output.rfind(std::string(70, '-') + "\n", 0), 0u);
	EXPECT_NE(output.find("\nusage: kel_shell [%s:DISK_IMAGE=big_file|%d:RANDOM_SEED]\n\n"),
		std::string::npos);
	EXPECT_EQ(output.find("random seed"), std::string::npos);
	EXPECT_EQ(MemFs::Events().size(), events);
}

}  // namespace
