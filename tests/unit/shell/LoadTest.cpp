// The load and timing commands on the main thread: mkfile, lat_fs, create,
// delete, cio, cptest and the settings of the host paths.
#include "shell/commands.h"
#include "tests/unit/shell/ShellFixture.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using kel_test::count_of;
using kel_test::MemFs;
using kel_test::status_line;

// Sets an environment variable for one scope.
class ScopedEnv {
public:
	// A null value removes the variable for the scope instead of setting it.
	ScopedEnv(const char* name, const char* value) : fName(name)
	{
		const char* old = getenv(name);
		fHad = old != nullptr;
		// Copied, because a later setenv may overwrite or release the storage getenv points to.
		if (fHad)
			fOld = old;
		if (value != nullptr)
			setenv(name, value, 1);
		else
			unsetenv(name);
	}

	~ScopedEnv()
	{
		if (fHad)
			setenv(fName, fOld.c_str(), 1);
		else
			unsetenv(fName);
	}

private:
	// Only the pointer is kept, so the name must outlive the object; string literals do.
	const char* fName;
	bool fHad;
	std::string fOld;
};

// Bytes that reached the volume through write, and how it answers.
size_t gBytesWritten;
// B_OK lets the call's own result through; any other value is what the volume answers instead.
status_t gWriteFailure;
status_t gCloseFailure;

status_t counting_write(void* ns, void* node, void* cookie, off_t pos, const void* buffer,
	size_t* len)
{
	if (gWriteFailure != B_OK)
		return gWriteFailure;
	// Counts the length asked for before MemFs handles the call; writes refused above add nothing.
	gBytesWritten += *len;
	return MemFs::ExtendedOps()->write(ns, node, cookie, pos, buffer, len);
}

status_t failing_close(void* ns, void* node, void* cookie)
{
	// The real close runs even when a failure is to be reported, so the volume's own state stays
	// in order and only the answer changes.
	status_t status = MemFs::ExtendedOps()->close(ns, node, cookie);
	return gCloseFailure != B_OK ? gCloseFailure : status;
}

class LoadCommandTest : public kel_test::ShellVolumeTest {
protected:
	void SetUp() override
	{
		// These globals outlast a test, so each test starts by resetting them. The hooks go in
		// before the base SetUp, which mounts the volume with fOps.
		gBytesWritten = 0;
		gWriteFailure = B_OK;
		gCloseFailure = B_OK;
		fOps.write = counting_write;
		fOps.close = failing_close;
		kel_test::ShellVolumeTest::SetUp();
	}

	static std::string Mkfile(const char* path, off_t size)
	{
		kel_test::StdoutCapture capture;
		mkfile(path, size);
		return capture.Take();
	}
};

TEST_F(LoadCommandTest, MkfileWritesFilesOfAnySize)
{
	for (off_t size : {off_t(0), off_t(1), off_t(16384), off_t(16385), off_t(100000)}) {
		SCOPED_TRACE(size);
		std::string path = "/myfs/f" + std::to_string(size);
		EXPECT_EQ(Mkfile(path.c_str(), size), "");
		kernel::stat st = Stat(path.c_str());
		// Stat presets the size to -1, so a missing file cannot pass for the empty one in the
		// first round.
		EXPECT_EQ(st.st_size, size);
		EXPECT_EQ(st.st_mode, S_TYPE_FILE | 0700u);
	}
}

TEST_F(LoadCommandTest, MkfileThatCannotCreateStops)
{
	EXPECT_EQ(Mkfile("/myfs/nodir/f", 100), "error creating: /myfs/nodir/f\n");
	// After a failed create, mkfile must return without touching the volume again, neither writing
	// nor closing.
	EXPECT_EQ(gBytesWritten, 0u);
	EXPECT_EQ(Volume()->closeCalls, 0);
}

TEST_F(LoadCommandTest, MkfileReportsShortWritesAndFailedCloses)
{
	gWriteFailure = B_DEVICE_FULL;
	EXPECT_EQ(Mkfile("/myfs/a", 100), "error writing 100 bytes to /myfs/a\n");
	EXPECT_EQ(Mkfile("/myfs/b", 40000), "error writing 40000 bytes to /myfs/b\n");
	gWriteFailure = B_OK;
	// With writes working again and nothing to write, the close is the only step left to fail.
	gCloseFailure = B_IO_ERROR;
	EXPECT_EQ(Mkfile("/myfs/c", 0), "close failed?\n");
}

TEST_F(LoadCommandTest, LatFsCreatesAndDeletesTwice)
{
	// One run makes two rounds, first with empty files and then with 1024 bytes each, and deletes
	// each round's files before the next begins.
	EXPECT_EQ(Run("lat_fs 3"), "CREATING: 3 files of     0 bytes each\n"
		"DELETING: 3 files of     0 bytes each\n"
		"CREATING: 3 files of  1024 bytes each\n"
		"DELETING: 3 files of  1024 bytes each\n");
	MemFs* fs = Volume();
	std::vector<std::string> expected = {"00000", "00001", "00002", "00000", "00001", "00002"};
	EXPECT_EQ(fs->unlinked, expected);
	EXPECT_EQ(fs->createCalls, 6);
	// Only the second round writes data: 3 files of 1024 bytes make 3072.
	EXPECT_EQ(gBytesWritten, 3u * 1024u);
	EXPECT_FALSE(Exists("/myfs/00000"));
}

TEST_F(LoadCommandTest, LatFsReportsFilesItCannotRemove)
{
	// A directory of the first name cannot be created over nor unlinked.
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, "/myfs/00000", 0700));
	// A failure does not end the run: both rounds still go through creating and deleting, and
	// report the name each time.
	std::string text = Run("lat_fs 1");
	EXPECT_EQ(text, "CREATING: 1 files of     0 bytes each\n"
		"error creating: /myfs/00000\n"
		"DELETING: 1 files of     0 bytes each\n"
		"lat_fs: failed to remove: /myfs/00000\n"
		"CREATING: 1 files of  1024 bytes each\n"
		"error creating: /myfs/00000\n"
		"DELETING: 1 files of  1024 bytes each\n"
		"lat_fs: failed to remove: /myfs/00000\n");
}

TEST_F(LoadCommandTest, CreateAndDeleteNumberedFiles)
{
	EXPECT_EQ(Run("create 2 512"), "creating 2 files (each 512 bytes long)...\n");
	EXPECT_EQ(Stat("/myfs/test").st_mode, S_TYPE_DIRECTORY | 0700u);
	EXPECT_EQ(Stat("/myfs/test/00000").st_size, 512);
	EXPECT_EQ(Stat("/myfs/test/00001").st_size, 512);
	// An existing directory is no failure; sizes beyond the filler are whole.
	EXPECT_EQ(Run("create 1 0x10000"), "creating 1 files (each 65536 bytes long)...\n");
	// The size argument may be hexadecimal: 0x10000 is 65536. File 00000 already existed with 512
	// bytes, so this also shows that create takes over an existing file.
	EXPECT_EQ(Stat("/myfs/test/00000").st_size, 65536);

	EXPECT_EQ(Run("delete 2"), "DELETING: /myfs/test/00000\nDELETING: /myfs/test/00001\n");
	EXPECT_FALSE(Exists("/myfs/test/00000"));
	EXPECT_FALSE(Exists("/myfs/test/00001"));
	// The file is already gone. The DELETING line comes before the attempt, so it appears here
	// too, and the failure carries the lat_fs prefix although the command is delete.
	EXPECT_EQ(Run("delete 1"),
		"DELETING: /myfs/test/00000\nlat_fs: failed to remove: /myfs/test/00000\n");
}

TEST_F(LoadCommandTest, DefaultsMakeAHundredFiles)
{
	EXPECT_EQ(Run("create"), "creating 100 files (each 0 bytes long)...\n");
	// Numbering starts at 00000, so 00099 is the last of a hundred files.
	EXPECT_TRUE(Exists("/myfs/test/00099"));
	std::string text = Run("delete");
	EXPECT_EQ(count_of(text, "DELETING: /myfs/test/"), 100u);
	EXPECT_EQ(count_of(text, "failed"), 0u);
	EXPECT_FALSE(Exists("/myfs/test/00099"));
}

// Answers an error other than "already exists", which create passes over silently.
status_t refusing_mkdir(void*, void*, const char*, int)
{
	return B_READ_ONLY_DEVICE;
}

class ReadOnlyLoadTest : public LoadCommandTest {
protected:
	void SetUp() override
	{
		// Must be set before the base SetUp mounts the volume with fOps.
		fOps.mkdir = refusing_mkdir;
		LoadCommandTest::SetUp();
	}
};

TEST_F(ReadOnlyLoadTest, CreateReportsTheDirectoryAndGoesOn)
{
	// The failed mkdir is only reported; create still tries the file, which then fails because its
	// directory does not exist.
	EXPECT_EQ(Run("create 1"), "mkdir of /myfs/test returned: "
		+ std::string(status_text(B_READ_ONLY_DEVICE)) + " (" + std::to_string(B_READ_ONLY_DEVICE)
		+ ")\ncreating 1 files (each 0 bytes long)...\nerror creating: /myfs/test/00000\n");
}

TEST_F(LoadCommandTest, CioReadsTheSameBytesAgainAndAgain)
{
	Mkfile("/myfs/kelcli", 65536);
	std::string text = Run("cio");
	// The total is 512 passes over 65536 bytes, 33554432 in all. The seconds are padded to two
	// places, so a space may stand before a single digit.
	EXPECT_TRUE(std::regex_match(text, std::regex("read 33554432 bytes in [ 0-9][0-9]\\.[0-9]{6} "
		"seconds\n"))) << text;
}

TEST_F(LoadCommandTest, CioOnAShortFileReportsEveryPass)
{
	Mkfile("/myfs/short", 10);
	std::string text = Run("cio short");
	// Each of the 512 passes gets only 10 bytes and reports it, yet the bytes still count: 512 *
	// 10 = 5120.
	EXPECT_EQ(count_of(text, "cio read: "), 512u);
	EXPECT_EQ(count_of(text, "cio lseek"), 0u);
	EXPECT_NE(text.find("\nread 5120 bytes in "), std::string::npos) << text.substr(0, 200);
}

TEST_F(LoadCommandTest, CioWithoutItsFileStops)
{
	EXPECT_EQ(Run("cio"), "can't open /myfs/kelcli\n");
	EXPECT_EQ(Run("cio missing"), "can't open /myfs/missing\n");
	// A missing file ends the command before any read reaches the volume.
	EXPECT_EQ(Volume()->readCalls, 0);
}

TEST(SubTimeTest, SubtractsWithABorrow)
{
	struct {
		timeval a, b;
		timeval result;
		// SubTime borrows inside its first argument, so a caller must not reuse it as the original
		// time. {5, 200000} becomes {4, 1200000}, and taking away {3, 700000} leaves {1, 500000}.
		// Without a borrow the argument stays as it was.
		timeval aAfter;
	} cases[] = {
		{{5, 700000}, {3, 200000}, {2, 500000}, {5, 700000}},
		{{5, 200000}, {3, 700000}, {1, 500000}, {4, 1200000}},
		{{3, 0}, {3, 0}, {0, 0}, {3, 0}},
		{{10, 0}, {9, 999999}, {0, 1}, {9, 1000000}},
	};
	// A non-const reference, since SubTime may write to c.a.
	for (auto& c : cases) {
		SCOPED_TRACE(c.a.tv_sec * 1000000 + c.a.tv_usec);
		timeval result;
		SubTime(&c.a, &c.b, &result);
		EXPECT_EQ(result.tv_sec, c.result.tv_sec);
		EXPECT_EQ(result.tv_usec, c.result.tv_usec);
		EXPECT_EQ(c.a.tv_sec, c.aAfter.tv_sec);
		EXPECT_EQ(c.a.tv_usec, c.aAfter.tv_usec);
	}
}

class CopyTestTest : public LoadCommandTest {
protected:
	void SetUp() override
	{
		LoadCommandTest::SetUp();
		fTree = fDir.File("tree");
		ASSERT_EQ(mkdir(fTree.c_str(), 0755), 0);
		ASSERT_EQ(mkdir((fTree + "/sub").c_str(), 0755), 0);
		// The temporary stream closes at the end of the statement, so the text is in the file
		// before any copy starts.
		std::ofstream(fTree + "/one.txt") << "first";
		std::ofstream(fTree + "/sub/two.txt") << "second";
	}

	std::string fTree;
};

TEST_F(CopyTestTest, CopiesTheGivenTreeIntoTheRoot)
{
	EXPECT_EQ(Run("cptest " + fTree), "");
	// The contents of the tree land directly in the root; no "tree" directory is made on the
	// volume.
	EXPECT_EQ(VolumeFile("/myfs/one.txt"), "first");
	EXPECT_EQ(VolumeFile("/myfs/sub/two.txt"), "second");
}

TEST_F(CopyTestTest, ArgumentsAndMissingTrees)
{
	EXPECT_EQ(Run("cptest a b"), "usage: copytest <path>");
	EXPECT_EQ(Run("cptest /no/such/tree"), "could not open /no/such/tree\n");
	std::string file = HostFile("plain", "x");
	// A plain file is refused with the same message as a missing path, since cptest needs a
	// directory.
	EXPECT_EQ(Run("cptest " + file), "could not open " + file + "\n");
}

TEST_F(CopyTestTest, WithoutAnArgumentTheSettingNamesTheTree)
{
	ScopedEnv env("KEL_CPTEST_DIR", fTree.c_str());
	// The source is announced only when it comes from the setting; with a path argument the
	// command prints nothing.
	EXPECT_EQ(Run("cptest"), "copying from: " + fTree + "\n");
	EXPECT_EQ(VolumeFile("/myfs/sub/two.txt"), "second");
}

TEST(LoadSettingsTest, EnvironmentOrDefaults)
{
	{
		ScopedEnv a("KEL_CPTEST_DIR", nullptr);
		// An empty value counts as unset, so the default still applies.
		ScopedEnv b("KEL_THREADS_DIR1", "");
		ScopedEnv c("KEL_THREADS_DIR2", nullptr);
		ScopedEnv d("KEL_MFILE_FILE1", nullptr);
		ScopedEnv e("KEL_MFILE_FILE2", nullptr);
		ScopedEnv f("KEL_MFILE_FILE3", nullptr);
		EXPECT_STREQ(cptest_directory(), "/usr/share/doc");
		EXPECT_STREQ(threads_directory(0), "/usr/share/doc");
		EXPECT_STREQ(threads_directory(1), "/usr/share/man");
		EXPECT_STREQ(mfile_file(0), "/bin/sh");
		EXPECT_STREQ(mfile_file(1), "/bin/ls");
		EXPECT_STREQ(mfile_file(2), "/bin/cat");
	}
	ScopedEnv a("KEL_CPTEST_DIR", "/tmp/a");
	ScopedEnv b("KEL_THREADS_DIR2", "/tmp/b");
	ScopedEnv c("KEL_MFILE_FILE3", "/tmp/c");
	EXPECT_STREQ(cptest_directory(), "/tmp/a");
	// The index counts from 0 but the variables from 1: index 1 reads KEL_THREADS_DIR2, and index
	// 2 below reads KEL_MFILE_FILE3.
	EXPECT_STREQ(threads_directory(1), "/tmp/b");
	EXPECT_STREQ(mfile_file(2), "/tmp/c");
}

}  // namespace
