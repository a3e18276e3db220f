// The daemon's control server on a volume of the real add-on, without FUSE:
// clients on their own threads run one-shot and live queries while another
// thread creates entries (whose updates reach the server through the
// notification hook, on the creating thread), and the server is stopped with
// live queries still open.  Run under ThreadSanitizer by CI.
//
// The server names its socket after the device of a mounted path; the root
// of this machine's tree stands in for the FUSE mount, and the socket goes
// to a directory of the test's own (KELFS_RUNTIME_DIR).
#include "tools/fuse/ControlProtocol.h"
#include "tools/fuse/ControlServer.h"
#include "tools/fuse/VolumeHost.h"

#include "kernel/fsproto.h"
#include "kernel/syscalls.h"
#include "tests/fuse/FreshImage.h"
#include "tests/support/TempDir.h"
#include "tests/support/status_assert.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using kel_test::TempDir;

constexpr const char* kMountPoint = "/";
constexpr int kFiles = 40;
constexpr int kLiveClients = 3;
constexpr int kOneShotClients = 2;
constexpr int kOneShotRounds = 10;

struct query_result {
	int32_t end = 1;  // the status of the end record (1: none came)
	std::vector<std::string> entries;
	std::set<std::string> added;
	std::string failure;
};

int connect_or_fail(query_result* result)
{
	std::string error;
	int fd = control::connect_to_mount(kMountPoint, &error);
	if (fd < 0)
		result->failure = "cannot connect: " + error;
	return fd;
}

// Reads records up to the end record; false when the connection failed.
bool read_to_end(int fd, query_result* result)
{
	while (true) {
		control::record kind;
		int32_t status;
		std::string payload;
		if (control::receive_record(fd, &kind, &status, &payload) != B_OK) {
			result->failure = "the connection ended before the end record";
			return false;
		}
		if (kind == control::record::end) {
			result->end = status;
			return true;
		}
		if (kind != control::record::entry) {
			result->failure = "unexpected record before the end";
			return false;
		}
		result->entries.push_back(payload);
	}
}

void one_shot(const std::string& text, query_result* result)
{
	int fd = connect_or_fail(result);
	if (fd < 0)
		return;
	if (control::send_request(fd, control::command::query, 0, text))
		read_to_end(fd, result);
	else
		result->failure = "cannot send the request";
	close(fd);
}

// A live query that reads until it has seen `count` added entries.  `ready`
// counts it once its current matches are read (or it failed before).
void live(const std::string& text, size_t count, std::atomic<int>* ready, query_result* result)
{
	int fd = connect_or_fail(result);
	if (fd < 0) {
		ready->fetch_add(1);
		return;
	}
	const bool opened = control::send_request(fd, control::command::live_query, 0, text)
		&& read_to_end(fd, result);
	ready->fetch_add(1);
	if (opened) {
		while (result->added.size() < count) {
			control::record kind;
			int32_t status;
			std::string payload;
			if (control::receive_record(fd, &kind, &status, &payload) != B_OK) {
				result->failure = "the live query ended early";
				break;
			}
			if (kind != control::record::added || status != B_OK) {
				result->failure = "unexpected record: " + payload;
				break;
			}
			result->added.insert(payload);
		}
	}
	close(fd);
}

class ControlServerTest : public testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(make_fresh_image(fDir, "8M", &fImage));
		const std::string runtime = fDir.File("run");
		ASSERT_EQ(0, setenv("KELFS_RUNTIME_DIR", runtime.c_str(), 1));

		char message[256] = "";
		ASSERT_STATUS(B_OK, fHost.Start(KELFS_PATH, fImage.c_str(), false, message,
			sizeof(message))) << message;
		fStarted = true;
	}

	void TearDown() override
	{
		if (fStarted) {
			char message[256] = "";
			EXPECT_STATUS(B_OK, fHost.Stop(message, sizeof(message))) << message;
		}
		unsetenv("KELFS_RUNTIME_DIR");
	}

	// Creates `name` in the volume's root through the host kernel.
	status_t Create(const std::string& name)
	{
		const std::string path = std::string(VolumeHost::MountPath()) + "/" + name;
		int fd = sys_open(true, -1, path.c_str(), OPEN_CREATE | OPEN_READ_WRITE, 0644, false);
		if (fd < 0)
			return fd;
		return sys_close(true, fd);
	}

	TempDir fDir;
	std::string fImage;
	VolumeHost fHost;
	bool fStarted = false;
};

TEST_F(ControlServerTest, QueriesAndLiveUpdatesFromManyThreads)
{
	ControlServer server(&fHost, false);
	char message[256] = "";
	ASSERT_STATUS(B_OK, server.Start(kMountPoint, message, sizeof(message))) << message;

	std::set<std::string> expected;
	for (int i = 0; i < kFiles; i++)
		expected.insert("f" + std::to_string(i) + ".c");

	// The live queries are open (their current matches read) before the
	// entries come, so that each one must see every entry as an update.
	std::atomic<int> ready{0};
	std::vector<query_result> lives(kLiveClients);
	std::vector<std::thread> liveThreads;
	for (int i = 0; i < kLiveClients; i++)
		liveThreads.emplace_back(live, "name==*.c", expected.size(), &ready, &lives[i]);
	// A live query that stays open until the server stops.
	query_result open;
	std::thread openThread(live, "name==never*", 1, &ready, &open);
	while (ready.load() < kLiveClients + 1)
		std::this_thread::yield();

	std::vector<query_result> shots(kOneShotClients * kOneShotRounds);
	std::vector<std::thread> shotThreads;
	for (int i = 0; i < kOneShotClients; i++) {
		shotThreads.emplace_back([&shots, i] {
			for (int round = 0; round < kOneShotRounds; round++)
				one_shot("name==*", &shots[size_t(i * kOneShotRounds + round)]);
		});
	}

	// The writer runs on this thread, concurrently with the one-shot
	// clients and the live sessions' threads.
	for (const std::string& name : expected)
		EXPECT_STATUS(B_OK, Create(name)) << name;

	for (std::thread& thread : shotThreads)
		thread.join();
	for (std::thread& thread : liveThreads)
		thread.join();
	// The open live query still waits: stopping the server ends it.
	server.Stop();
	openThread.join();

	for (size_t i = 0; i < shots.size(); i++) {
		SCOPED_TRACE("one-shot query " + std::to_string(i));
		EXPECT_EQ("", shots[i].failure);
		EXPECT_EQ(B_OK, shots[i].end);
	}
	for (int i = 0; i < kLiveClients; i++) {
		SCOPED_TRACE("live query " + std::to_string(i));
		EXPECT_EQ("", lives[i].failure);
		EXPECT_EQ(B_OK, lives[i].end);
		EXPECT_TRUE(lives[i].entries.empty());
		EXPECT_EQ(expected, lives[i].added);
	}
	EXPECT_EQ(B_OK, open.end);
	EXPECT_TRUE(open.added.empty());
	EXPECT_EQ("the live query ended early", open.failure);
}

}  // namespace
