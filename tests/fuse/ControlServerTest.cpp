// The daemon's control server on a volume of the real add-on, without FUSE:
// clients on their own threads run one-shot and live queries while another
// thread creates entries (whose updates reach the server through the
// notification hook, on the creating thread), and the server is stopped with
// live queries still open; who may reach the socket and ask; and hostile
// clients (many, idle, slow, garbage, a daemon out of descriptors), which
// must cost nothing lasting.  Run under ThreadSanitizer by CI.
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
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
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

	// The socket a server for kMountPoint makes.
	std::string SocketPath() const
	{
		struct ::stat st{};
		EXPECT_EQ(0, ::stat(kMountPoint, &st));
		return control::socket_path(fDir.File("run"), st.st_dev);
	}

	// Sets the mode bits of the volume's root.
	status_t SetRootMode(uint32_t mode)
	{
		kernel::stat st{};
		st.st_mode = mode;
		return sys_wstat(true, -1, VolumeHost::MountPath(), &st, WSTAT_MODE, false);
	}

	TempDir fDir;
	std::string fImage;
	VolumeHost fHost;
	bool fStarted = false;
};

// A connection to the server of kMountPoint whose reads give up after
// `timeoutMs`, so that a server that never answers fails the test instead
// of hanging it; -1 when it cannot connect.
int connect_with_timeout(int timeoutMs)
{
	std::string error;
	int fd = control::connect_to_mount(kMountPoint, &error);
	if (fd < 0)
		return -1;
	timeval timeout = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
	return fd;
}

// The status of the next record when it is an end record; 1 when none came
// (the connection ended, or nothing arrived in time), 2 for another record.
int32_t next_end(int fd)
{
	control::record kind;
	int32_t status;
	std::string payload;
	if (control::receive_record(fd, &kind, &status, &payload) != B_OK)
		return 1;
	return kind == control::record::end ? status : 2;
}

int thread_count()
{
	std::ifstream file("/proc/self/status");
	std::string line;
	while (std::getline(file, line)) {
		if (line.compare(0, 8, "Threads:") == 0)
			return atoi(line.c_str() + 8);
	}
	return -1;
}

// Waits up to 5 s for the process to be back at `threads` threads.
bool threads_back_to(int threads)
{
	for (int i = 0; i < 500 && thread_count() > threads; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	return thread_count() <= threads;
}

// CPU time of the whole process.
std::chrono::microseconds process_cpu()
{
	rusage usage{};
	getrusage(RUSAGE_SELF, &usage);
	return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
		+ std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// What a peer of user and group 65534 gets from the socket at `path`: in a
// child process (only system calls after the fork), connects, then either
// waits for a record without asking (`ask` false) or sends a query first.
// Answers the end record's status, 1 when no record came within 1 s, 3 when
// the connection itself was refused.
int32_t as_other_user(const std::string& path, bool ask)
{
	sockaddr_un address{};
	address.sun_family = AF_UNIX;
	strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
	const std::string query = "name==*";
	control::request_header header{control::kMagic, uint32_t(control::command::query), 0,
		uint32_t(query.size())};
	int result[2];
	if (pipe(result) != 0)
		return -1;
	pid_t child = fork();
	if (child == 0) {
		int32_t answer = 1;
		int fd = -1;
		if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
			_exit(1);
		fd = socket(AF_UNIX, SOCK_STREAM, 0);
		if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
			answer = 3;
		} else {
			timeval timeout = {1, 0};
			setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
			if (ask) {
				send(fd, &header, sizeof(header), MSG_NOSIGNAL);
				send(fd, query.data(), query.size(), MSG_NOSIGNAL);
			}
			// Entry records, then the end record.
			control::record_header record{};
			while (recv(fd, &record, sizeof(record), MSG_WAITALL) == ssize_t(sizeof(record))) {
				if (record.kind == uint32_t(control::record::end)) {
					answer = record.status;
					break;
				}
				char skip[4096];
				if (record.length > sizeof(skip)
					|| recv(fd, skip, record.length, MSG_WAITALL) != ssize_t(record.length))
					break;
			}
		}
		ssize_t written = write(result[1], &answer, sizeof(answer));
		_exit(written == ssize_t(sizeof(answer)) ? 0 : 1);
	}
	close(result[1]);
	int32_t answer = -1;
	if (child < 0 || read(result[0], &answer, sizeof(answer)) != ssize_t(sizeof(answer)))
		answer = -1;
	close(result[0]);
	if (child > 0)
		waitpid(child, nullptr, 0);
	return answer;
}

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

// Without allow_other nobody but the daemon's user and root may reach the
// socket at all; with it, who may ask is decided per peer.
TEST_F(ControlServerTest, SocketModeFollowsAllowOther)
{
	for (bool allowOther : {false, true}) {
		SCOPED_TRACE(allowOther ? "allow_other" : "without allow_other");
		ControlServer server(&fHost, allowOther);
		char message[256] = "";
		ASSERT_STATUS(B_OK, server.Start(kMountPoint, message, sizeof(message))) << message;
		struct ::stat st{};
		ASSERT_EQ(0, lstat(SocketPath().c_str(), &st));
		EXPECT_EQ(allowOther ? 0666u : 0600u, st.st_mode & 0777);
		server.Stop();
	}
}

// Another user is judged by the root's read permission as soon as it
// connects: one that may not read is answered without being read from.
TEST_F(ControlServerTest, OtherUsersAreJudgedBeforeTheyAsk)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to act as another user";
	// The other user must find the socket; its mode decides the rest.
	ASSERT_EQ(0, chmod(fDir.Path().c_str(), 0755));
	struct access_case {
		bool allowOther;
		uint32_t rootMode;
		bool ask;
		int32_t expected;
	};
	const access_case cases[] = {
		{false, 0755, false, 3},                      // the socket is closed to it
		{true, 0700, false, B_PERMISSION_DENIED},     // answered before it asks
		{true, 0700, true, B_PERMISSION_DENIED},
		{true, 0755, false, 1},                       // served: waits for a request
		{true, 0755, true, B_OK},
	};
	for (const access_case& c : cases) {
		SCOPED_TRACE(std::string(c.allowOther ? "allow_other" : "no allow_other") + ", root "
			+ std::to_string(c.rootMode) + (c.ask ? ", asks" : ", silent"));
		ASSERT_STATUS(B_OK, SetRootMode(c.rootMode));
		ControlServer server(&fHost, c.allowOther);
		ControlServer::limits limits;
		limits.requestTimeoutMs = 3000;
		server.SetLimits(limits);
		char message[256] = "";
		ASSERT_STATUS(B_OK, server.Start(kMountPoint, message, sizeof(message))) << message;
		EXPECT_EQ(c.expected, as_other_user(SocketPath(), c.ask));
		server.Stop();
	}
	EXPECT_STATUS(B_OK, SetRootMode(0755));
}

// Idle, slow and garbage clients are answered and let go within the request
// time; none holds its connection or its thread, and queries go on.
TEST_F(ControlServerTest, SlowAndGarbageClientsAreLetGo)
{
	ControlServer server(&fHost, false);
	ControlServer::limits limits;
	limits.requestTimeoutMs = 300;
	server.SetLimits(limits);
	char message[256] = "";
	ASSERT_STATUS(B_OK, server.Start(kMountPoint, message, sizeof(message))) << message;
	const int threads = thread_count();

	const control::request_header good{control::kMagic, uint32_t(control::command::query), 0,
		7};
	const control::request_header oversized{control::kMagic,
		uint32_t(control::command::query), 0, control::kMaxText + 1};
	struct client_case {
		const char* what;
		std::string bytes;
		int32_t expected;
	};
	auto raw = [](const control::request_header& header, size_t length) {
		return std::string(reinterpret_cast<const char*>(&header), length);
	};
	const client_case cases[] = {
		{"idle", "", B_TIMED_OUT},
		{"half a header", raw(good, 5), B_TIMED_OUT},
		{"a header without its text", raw(good, sizeof(good)) + "nam", B_TIMED_OUT},
		{"garbage", std::string(sizeof(good), 'x'), B_BAD_VALUE},
		{"a text past the limit", raw(oversized, sizeof(oversized)), B_BAD_VALUE},
	};
	std::vector<int> fds;
	for (const client_case& c : cases) {
		int fd = connect_with_timeout(3000);
		ASSERT_GE(fd, 0) << c.what;
		if (!c.bytes.empty()) {
			ASSERT_TRUE(control::send_all(fd, c.bytes.data(), c.bytes.size())) << c.what;
		}
		fds.push_back(fd);
	}
	for (size_t i = 0; i < fds.size(); i++) {
		EXPECT_EQ(cases[i].expected, next_end(fds[i])) << cases[i].what;
		close(fds[i]);
	}
	EXPECT_TRUE(threads_back_to(threads)) << thread_count() << " threads, " << threads
		<< " before";
	query_result result;
	one_shot("name==*", &result);
	EXPECT_EQ("", result.failure);
	EXPECT_EQ(B_OK, result.end);
}

// More connections than the bound: the extra ones are answered B_BUSY at
// once, no thread is made for them, and once the idle ones are let go the
// server answers again.
TEST_F(ControlServerTest, ConnectionsAreBounded)
{
	ControlServer server(&fHost, false);
	ControlServer::limits limits;
	limits.connections = 8;
	limits.requestTimeoutMs = 500;
	server.SetLimits(limits);
	char message[256] = "";
	ASSERT_STATUS(B_OK, server.Start(kMountPoint, message, sizeof(message))) << message;
	const int threads = thread_count();

	constexpr int kClients = 40;
	std::vector<int> fds;
	for (int i = 0; i < kClients; i++) {
		int fd = connect_with_timeout(3000);
		ASSERT_GE(fd, 0);
		fds.push_back(fd);
	}
	// The server took them all in; at most the bound are served.
	int busy = 0;
	int timedOut = 0;
	for (int fd : fds) {
		const int32_t end = next_end(fd);
		busy += end == B_BUSY ? 1 : 0;
		timedOut += end == B_TIMED_OUT ? 1 : 0;
		EXPECT_LE(thread_count(), threads + int(limits.connections));
		close(fd);
	}
	EXPECT_EQ(kClients - int(limits.connections), busy);
	EXPECT_EQ(int(limits.connections), timedOut);
	EXPECT_TRUE(threads_back_to(threads));
	query_result result;
	one_shot("name==*", &result);
	EXPECT_EQ("", result.failure);
	EXPECT_EQ(B_OK, result.end);
}

// A daemon out of descriptors cannot accept: it waits before it tries again
// instead of spinning, and serves the waiting client once it can.
TEST_F(ControlServerTest, AcceptOutOfDescriptorsDoesNotSpin)
{
	ControlServer server(&fHost, false);
	char message[256] = "";
	ASSERT_STATUS(B_OK, server.Start(kMountPoint, message, sizeof(message))) << message;
	int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	ASSERT_GE(client, 0);
	sockaddr_un address{};
	address.sun_family = AF_UNIX;
	strncpy(address.sun_path, SocketPath().c_str(), sizeof(address.sun_path) - 1);

	// No descriptor is left below the limit: the next accept fails.
	rlimit saved{};
	ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
	int lowest = dup(0);
	ASSERT_GE(lowest, 0);
	close(lowest);
	rlimit tight = saved;
	tight.rlim_cur = rlim_t(lowest);
	ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
	const int connected = connect(client, reinterpret_cast<sockaddr*>(&address),
		sizeof(address));
	const auto before = process_cpu();
	std::this_thread::sleep_for(std::chrono::milliseconds(600));
	const auto used = process_cpu() - before;
	ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
	ASSERT_EQ(0, connected) << strerror(errno);
	EXPECT_LT(used.count(), 200000) << "the accepting thread used " << used.count()
		<< " us of CPU in 600 ms";

	timeval timeout = {3, 0};
	setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
	query_result result;
	if (control::send_request(client, control::command::query, 0, "name==*"))
		read_to_end(client, &result);
	else
		result.failure = "cannot send the request";
	close(client);
	EXPECT_EQ("", result.failure);
	EXPECT_EQ(B_OK, result.end);
}

}  // namespace
