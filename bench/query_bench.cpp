// Queries on 100,000 files: a one-shot query that an index answers against
// the same answer found by a full directory scan, and what live queries add
// to the cost of each change.
//
// The image is built once per run (the first benchmark that needs it) and
// reused by every benchmark: 100 directories "d00".."d99" under the root,
// file "file_<i>" in directory d(i % 100), i in 0..99,999, with i % 1000
// bytes of data and the string attribute "color" = "c<i % 100>", on which an
// index is created before the files.  Everything goes through the system
// calls of the kernel emulation.
//
// BM_Query/<kind>: the iteration time is the indexed query (sys_open_query,
// sys_read_query to the end); each iteration also finds the same nodes by a
// scan of every directory (sys_readdir of every directory; for the size
// sys_rstat of every entry, for the attribute sys_open and sys_read_attr of
// every entry) and compares the counts.  Counters: "matches", "index_ms" and
// "scan_ms" per iteration, and "scan_over_index", the ratio.
//
// BM_LiveUpdate/<change>/<N>: one change per iteration (create a file,
// rename a file, write the indexed attribute) with N live queries open
// (each a disjunction over the name, the size and "color" that matches none
// of the changes, so every query is evaluated against every change and no
// notification is sent).  The time per change is the figure; compare the
// rows of one change over N.
#include "bench/Silence.h"
#include "core/kel.h"
#include "core/kernel_interface.h"
#include "core/QueryRun.h"
#include "core/Volume.h"
#include "kernel/fsproto.h"
#include "kernel/syscalls.h"
#include "tests/support/VolumeHarness.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFiles = 100000;
constexpr int kDirectories = 100;
constexpr uint32_t kBlockSize = 1024;
constexpr off_t kVolumeBlocks = 400000;  // sparse
const char* const kColor = "color";

using kel_bench::Silence;

std::string DirectoryPath(int directory)
{
	char name[32];
	snprintf(name, sizeof(name), "/myfs/d%02d", directory);
	return name;
}

std::string FilePath(int i)
{
	return DirectoryPath(i % kDirectories) + "/file_" + std::to_string(i);
}

std::string ColorOf(int i)
{
	return "c" + std::to_string(i % 100);
}

status_t MakeFile(int i, const std::vector<uint8_t>& data)
{
	int fd = sys_open(true, -1, FilePath(i).c_str(), OPEN_CREATE | OPEN_WRITE_ONLY, 0644,
		false);
	if (fd < 0)
		return fd;
	status_t status = B_OK;
	size_t size = size_t(i % 1000);
	if (size > 0) {
		ssize_t written = sys_write(true, fd, data.data(), size);
		if (written != ssize_t(size))
			status = written < 0 ? status_t(written) : B_ERROR;
	}
	std::string color = ColorOf(i);
	if (status == B_OK) {
		ssize_t written = sys_write_attr(true, fd, kColor, int(KEL_STRING_TYPE), color.data(),
			color.size(), 0);
		if (written < 0)
			status = status_t(written);
	}
	status_t closed = sys_close(true, fd);
	return status != B_OK ? status : closed;
}

// The volume every benchmark uses; built at the first call.
struct SharedVolume {
	kel_test::VolumeHarness harness{"kel-query-bench"};
	status_t status = B_ERROR;
	double buildSeconds = 0;
};

SharedVolume* sShared = nullptr;

SharedVolume* Shared()
{
	static SharedVolume* shared = sShared = [] {
		SharedVolume* volume = new SharedVolume;
		Silence silence;
		Clock::time_point start = Clock::now();
		status_t status = volume->harness.FormatAndMount(kBlockSize, kVolumeBlocks);
		if (status == B_OK) {
			volume->harness.GetVolume()->Allocator().WaitForCounting();
			status = fs_entry.create_index(volume->harness.GetVolume(), kColor,
				int(KEL_STRING_TYPE), 0);
		}
		for (int d = 0; d < kDirectories && status == B_OK; d++)
			status = sys_mkdir(true, -1, DirectoryPath(d).c_str(), 0755);
		if (status == B_OK)
			status = sys_mkdir(true, -1, "/myfs/scratch", 0755);
		std::vector<uint8_t> data(1000, 0x5a);
		for (int i = 0; i < kFiles && status == B_OK; i++)
			status = MakeFile(i, data);
		if (status == B_OK)
			status = sys_sync();
		volume->status = status;
		volume->buildSeconds = std::chrono::duration<double>(Clock::now() - start).count();
		return volume;
	}();
	return shared;
}

double Milliseconds(Clock::duration duration)
{
	return std::chrono::duration<double, std::milli>(duration).count();
}

// #pragma mark - one-shot queries

// The nodes a one-shot query returns.
long RunQuery(const char* text)
{
	void* cookie = nullptr;
	if (sys_open_query(true, -1, "/myfs", text, 0, -1, 0, &cookie) != B_OK)
		return -1;
	alignas(8) char buffer[sizeof(kernel::dirent) + B_FILE_NAME_LENGTH + 8];
	kernel::dirent* dirent = reinterpret_cast<kernel::dirent*>(buffer);
	long count = 0;
	int got;
	while ((got = sys_read_query(true, -1, "/myfs", cookie, dirent, sizeof(buffer), 1)) == 1)
		count++;
	// Set-up and tear-down of a bench run: a failure shows in the run's own checks.
	ignore_status(sys_close_query(true, -1, "/myfs", cookie));
	return got < 0 ? -1 : count;
}

enum class Kind { kName, kSizeRange, kAttribute };

bool Matches(Kind kind, const std::string& directory, const char* name)
{
	switch (kind) {
		case Kind::kName:
			return strcmp(name, "file_12345") == 0;
		case Kind::kSizeRange: {
			kernel::stat st{};
			std::string path = directory + "/" + name;
			if (sys_rstat(true, -1, path.c_str(), &st, false) != B_OK)
				return false;
			return st.st_size >= 500 && st.st_size < 510;
		}
		case Kind::kAttribute: {
			std::string path = directory + "/" + name;
			int fd = sys_open(true, -1, path.c_str(), OPEN_READ_ONLY, 0, false);
			if (fd < 0)
				return false;
			char value[64];
			ssize_t length = sys_read_attr(true, fd, kColor, int(KEL_STRING_TYPE), value,
				sizeof(value), 0);
			// Set-up and tear-down of a bench run: a failure shows in the run's own checks.
			ignore_status(sys_close(true, fd));
			return length == 3 && memcmp(value, "c42", 3) == 0;
		}
	}
	return false;
}

// The same answer by reading every directory entry of the volume.
long Scan(Kind kind)
{
	alignas(8) char buffer[sizeof(kernel::dirent) + B_FILE_NAME_LENGTH + 8];
	kernel::dirent* dirent = reinterpret_cast<kernel::dirent*>(buffer);
	std::vector<std::string> directories;
	int root = sys_opendir(true, -1, "/myfs", false);
	if (root < 0)
		return -1;
	while (sys_readdir(true, root, dirent, sizeof(buffer), 1) == 1) {
		if (strcmp(dirent->d_name, ".") != 0 && strcmp(dirent->d_name, "..") != 0)
			directories.push_back(std::string("/myfs/") + dirent->d_name);
		if (Matches(kind, "/myfs", dirent->d_name))
			return -1;  // no directory is meant to match
	}
	// Set-up and tear-down of a bench run: a failure shows in the run's own checks.
	ignore_status(sys_closedir(true, root));

	long count = 0;
	for (const std::string& directory : directories) {
		int fd = sys_opendir(true, -1, directory.c_str(), false);
		if (fd < 0)
			return -1;
		while (sys_readdir(true, fd, dirent, sizeof(buffer), 1) == 1) {
			if (strcmp(dirent->d_name, ".") == 0 || strcmp(dirent->d_name, "..") == 0)
				continue;
			if (Matches(kind, directory, dirent->d_name))
				count++;
		}
		// Set-up and tear-down of a bench run: a failure shows in the run's own checks.
		ignore_status(sys_closedir(true, fd));
	}
	return count;
}

void BM_Query(benchmark::State& state, Kind kind, const char* text)
{
	SharedVolume* shared = Shared();
	if (shared->status != B_OK) {
		state.SkipWithError("cannot build the volume");
		return;
	}
	Silence silence;
	double indexTotal = 0;
	double scanTotal = 0;
	long matches = 0;
	bool agree = true;
	for (auto _ : state) {
		Clock::time_point start = Clock::now();
		long found = RunQuery(text);
		Clock::duration indexed = Clock::now() - start;
		state.SetIterationTime(std::chrono::duration<double>(indexed).count());

		start = Clock::now();
		long scanned = Scan(kind);
		scanTotal += Milliseconds(Clock::now() - start);
		indexTotal += Milliseconds(indexed);
		matches = found;
		if (found < 0 || found != scanned)
			agree = false;
	}
	if (!agree) {
		state.SkipWithError("the query and the scan disagree");
		return;
	}
	double iterations = double(state.iterations());
	state.counters["matches"] = double(matches);
	state.counters["index_ms"] = indexTotal / iterations;
	state.counters["scan_ms"] = scanTotal / iterations;
	state.counters["scan_over_index"] = indexTotal > 0 ? scanTotal / indexTotal : 0;
	state.counters["build_s"] = shared->buildSeconds;
}

BENCHMARK_CAPTURE(BM_Query, name_equals, Kind::kName, "name == file_12345")
	->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Query, size_range, Kind::kSizeRange, "(size >= 500) && (size < 510)")
	->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Query, attribute_equals, Kind::kAttribute, "color == c42")
	->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// #pragma mark - live-query update cost

enum class Change { kCreate, kRename, kAttribute };

status_t MakeChange(Change change, int round, int queries)
{
	switch (change) {
		case Change::kCreate: {
			std::string path = "/myfs/scratch/n" + std::to_string(queries) + "_"
				+ std::to_string(round);
			int fd = sys_open(true, -1, path.c_str(), OPEN_CREATE | OPEN_WRITE_ONLY, 0644,
				false);
			if (fd < 0)
				return fd;
			return sys_close(true, fd);
		}
		case Change::kRename: {
			const char* a = "/myfs/scratch/rename_a";
			const char* b = "/myfs/scratch/rename_b";
			return (round & 1) == 0 ? sys_rename(true, -1, a, -1, b)
				: sys_rename(true, -1, b, -1, a);
		}
		case Change::kAttribute: {
			int fd = sys_open(true, -1, FilePath(777).c_str(), OPEN_READ_WRITE, 0, false);
			if (fd < 0)
				return fd;
			const char* value = (round & 1) == 0 ? "x1" : "x2";
			ssize_t written = sys_write_attr(true, fd, kColor, int(KEL_STRING_TYPE), value, 2,
				0);
			status_t closed = sys_close(true, fd);
			return written < 0 ? status_t(written) : closed;
		}
	}
	return B_ERROR;
}

void BM_LiveUpdate(benchmark::State& state, Change change)
{
	SharedVolume* shared = Shared();
	if (shared->status != B_OK) {
		state.SkipWithError("cannot build the volume");
		return;
	}
	const int queries = int(state.range(0));
	Silence silence;
	if (change == Change::kRename) {
		int fd = sys_open(true, -1, "/myfs/scratch/rename_a", OPEN_CREATE | OPEN_WRITE_ONLY,
			0644, false);
		// Set-up and tear-down of a bench run: a failure shows in the run's own checks.
		if (fd >= 0)
			ignore_status(sys_close(true, fd));
	}
	std::vector<void*> cookies;
	bool failed = false;
	for (int k = 0; k < queries && !failed; k++) {
		std::string text = "(name == \"*.live" + std::to_string(k) + "\") || (size == "
			+ std::to_string(1000000 + k) + ") || (color == \"live" + std::to_string(k)
			+ "\")";
		void* cookie = nullptr;
		if (sys_open_query(true, -1, "/myfs", text.c_str(), QUERY_LIVE, 1, k, &cookie) != B_OK)
			failed = true;
		else
			cookies.push_back(cookie);
	}
	// Set-up and tear-down of a bench run: a failure shows in the run's own checks.
	ignore_status(sys_sync());

	int round = 0;
	if (!failed) {
		for (auto _ : state) {
			if (MakeChange(change, round++, queries) != B_OK) {
				failed = true;
				break;
			}
		}
	}
	// Set-up and tear-down of a bench run: a failure shows in the run's own checks.
	ignore_status(sys_sync());
	for (void* cookie : cookies) {
		// Set-up and tear-down of a bench run: a failure shows in the run's own checks.
		ignore_status(sys_close_query(true, -1, "/myfs", cookie));
	}
	if (change == Change::kRename) {
		// Set-up and tear-down of a bench run: a failure shows in the run's own checks.
		ignore_status(sys_unlink(true, -1, (round & 1) == 0 ? "/myfs/scratch/rename_a"
			: "/myfs/scratch/rename_b"));
	}
	if (failed) {
		state.SkipWithError("a change or a live query failed");
		return;
	}
	state.SetItemsProcessed(state.iterations());
	state.counters["live_queries"] = queries;
}

BENCHMARK_CAPTURE(BM_LiveUpdate, create, Change::kCreate)
	->Arg(0)->Arg(1)->Arg(10)->Arg(100)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_LiveUpdate, rename, Change::kRename)
	->Arg(0)->Arg(1)->Arg(10)->Arg(100)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_LiveUpdate, attribute_write, Change::kAttribute)
	->Arg(0)->Arg(1)->Arg(10)->Arg(100)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	// Unmounts, stops the emulation and removes the image.
	{
		Silence silence;
		delete sShared;
	}
	return 0;
}
