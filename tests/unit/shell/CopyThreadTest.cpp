// The background copies of threads and mfile, and the end of the shell while
// copies still run.
#include "platform/thread.h"
#include "shell/commands.h"
#include "shell/startup.h"
#include "tests/unit/shell/ShellFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using kel_test::count_of;
using kel_test::MemFs;

class ScopedEnv {
public:
	ScopedEnv(const char* name, const std::string& value) : fName(name)
	{
		const char* old = getenv(name);
		fHad = old != nullptr;
		if (fHad)
			fOld = old;
		setenv(name, value.c_str(), 1);
	}

	~ScopedEnv()
	{
		if (fHad)
			setenv(fName, fOld.c_str(), 1);
		else
			unsetenv(fName);
	}

private:
	const char* fName;
	bool fHad;
	std::string fOld;
};

// Names of the threads that created entries in the volume.
std::mutex gCreatorsLock;
std::set<std::string> gCreators;

// While closed, the copy threads wait in their first write.
std::mutex gGateLock;
std::condition_variable gGateChanged;
bool gGateOpen = true;
int gCopiesAtGate = 0;

std::string thread_name()
{
	char name[64];
	get_thread_name(find_thread(nullptr), name, sizeof(name));
	return name;
}

status_t watching_create(void* ns, void* dir, const char* name, int omode, int perms,
	vnode_id* vnid, void** cookie)
{
	{
		std::lock_guard<std::mutex> guard(gCreatorsLock);
		gCreators.insert(thread_name());
	}
	return MemFs::ExtendedOps()->create(ns, dir, name, omode, perms, vnid, cookie);
}

status_t gated_write(void* ns, void* node, void* cookie, off_t pos, const void* buffer,
	size_t* len)
{
	if (thread_name() == "copythread") {
		std::unique_lock<std::mutex> guard(gGateLock);
		gCopiesAtGate++;
		gGateChanged.notify_all();
		gGateChanged.wait(guard, [] { return gGateOpen; });
	}
	return MemFs::ExtendedOps()->write(ns, node, cookie, pos, buffer, len);
}

void set_gate(bool open)
{
	std::lock_guard<std::mutex> guard(gGateLock);
	gGateOpen = open;
	gGateChanged.notify_all();
}

class CopyThreadTest : public kel_test::ShellVolumeTest {
protected:
	void SetUp() override
	{
		gCreators.clear();
		gGateOpen = true;
		gCopiesAtGate = 0;
		gCopyNum = 0;
		fOps.create = watching_create;
		fOps.write = gated_write;
		kel_test::ShellVolumeTest::SetUp();
	}

	void TearDown() override
	{
		set_gate(true);
		kel_test::ShellVolumeTest::TearDown();
	}

	// A host file of `size` bytes whose content depends on `seed`.
	std::string MakeHostFile(const char* name, size_t size, char seed)
	{
		std::string content(size, '\0');
		for (size_t i = 0; i < size; i++)
			content[i] = static_cast<char>(seed + i * 7);
		return HostFile(name, content);
	}

	static std::string HostContent(const std::string& path)
	{
		std::ifstream in(path, std::ios::binary);
		return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
	}
};

TEST_F(CopyThreadTest, ThreadsCopiesBothTreesInTheBackground)
{
	std::string first = fDir.File("first");
	std::string second = fDir.File("second");
	ASSERT_EQ(mkdir(first.c_str(), 0755), 0);
	ASSERT_EQ(mkdir(second.c_str(), 0755), 0);
	ASSERT_EQ(mkdir((second + "/nested").c_str(), 0755), 0);
	std::string a = MakeHostFile("first/a.bin", 20000, 1);
	std::string b = MakeHostFile("second/nested/b.bin", 5000, 2);
	ScopedEnv env1("KEL_THREADS_DIR1", first);
	ScopedEnv env2("KEL_THREADS_DIR2", second);

	// The command itself prints nothing and returns while the copies run.
	EXPECT_EQ(Run("threads"), "");
	wait_for_copy_threads();

	EXPECT_EQ(VolumeFile("/myfs/a.bin"), HostContent(a));
	EXPECT_EQ(VolumeFile("/myfs/nested/b.bin"), HostContent(b));
	std::lock_guard<std::mutex> guard(gCreatorsLock);
	EXPECT_EQ(gCreators, std::set<std::string>{"copythread"});
}

TEST_F(CopyThreadTest, MfileNumbersItsTargetsAcrossRuns)
{
	std::vector<std::string> hosts = {MakeHostFile("one", 30000, 3),
		MakeHostFile("two", 100, 4), MakeHostFile("three", 4096, 5)};
	ScopedEnv env1("KEL_MFILE_FILE1", hosts[0]);
	ScopedEnv env2("KEL_MFILE_FILE2", hosts[1]);
	ScopedEnv env3("KEL_MFILE_FILE3", hosts[2]);
	Run("make current");
	int current = cur_fd;
	ASSERT_GE(current, 0);

	std::multiset<std::string> expected;
	for (const std::string& host : hosts)
		expected.insert(HostContent(host));
	for (int run = 0; run < 2; run++) {
		SCOPED_TRACE(run);
		std::string text = Run("mfile");
		// lat_fs runs on the main thread meanwhile, with its defaults.
		EXPECT_NE(text.find("CREATING: 1000 files of     0 bytes each\n"), std::string::npos);
		EXPECT_NE(text.find("DELETING: 1000 files of  1024 bytes each\n"), std::string::npos);
		EXPECT_EQ(count_of(text, "failed"), 0u);
		wait_for_copy_threads();

		std::multiset<std::string> copied;
		for (int n = run * 3; n < run * 3 + 3; n++)
			copied.insert(VolumeFile(("/myfs/target" + std::to_string(n)).c_str()));
		EXPECT_EQ(copied, expected);
	}
	EXPECT_FALSE(Exists("/myfs/target6"));
	// The copies leave the current file alone.
	EXPECT_EQ(cur_fd, current);
	EXPECT_EQ(sys_write(true, cur_fd, "x", 1), 1);
}

TEST_F(CopyThreadTest, EndOfTheShellWaitsForRunningCopies)
{
	std::string host = MakeHostFile("big", 50000, 6);
	ScopedEnv env1("KEL_MFILE_FILE1", host);
	ScopedEnv env2("KEL_MFILE_FILE2", host);
	ScopedEnv env3("KEL_MFILE_FILE3", host);
	set_gate(false);
	std::string text = Run("mfile");
	{
		// Every copy holds its target open, inside a write.
		std::unique_lock<std::mutex> guard(gGateLock);
		gGateChanged.wait(guard, [] { return gCopiesAtGate >= 3; });
	}
	// The gate opens while the end of the shell is under way (or before it);
	// either way the end must wait for the copies rather than find the
	// volume busy or pull it away under them.
	std::thread opener([] { set_gate(true); });
	kel_test::StdoutCapture capture;
	int status = end_shell();
	std::string endText = capture.Take();
	opener.join();
	fMounted = false;
	EXPECT_EQ(status, kExitOK) << endText;
	EXPECT_EQ(endText, "");
	EXPECT_EQ(gCopyNum.load(), 3);
}

}  // namespace
