// What one metadata change costs on the device: for create, mkdir, rename
// (within a directory and across two), unlink and an attribute write, each
// made through the system calls on a freshly formatted, mounted image and
// followed by sys_sync (which writes the change's log entry, its blocks home
// and the super block), a FaultDevice counts what reached the image file.
// Counters, per change:
//   log_blocks     blocks written into the log area (block list and copies)
//   home_blocks    blocks written outside the log and the super block
//   device_blocks  every block written (the super block counted as one)
//   super_writes   writes of the super block
//   flushes        device flushes
// The work that prepares a change (the file an unlink removes, say) is
// synced before the change and not counted.  Time is the change plus its
// sync.
#include "core/Volume.h"
#include "core/kel.h"
#include "kernel/fsproto.h"
#include "kernel/syscalls.h"
#include "tests/support/FaultDevice.h"
#include "tests/support/VolumeHarness.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using kel_test::FaultDevice;
using kel_test::VolumeHarness;

constexpr uint32_t kBlockSize = 1024;
constexpr off_t kVolumeBlocks = 65536;

std::string P(const std::string& name)
{
	return "/myfs/" + name;
}

status_t Create(const std::string& name)
{
	int fd = sys_open(true, -1, P(name).c_str(), OPEN_CREATE | OPEN_WRITE_ONLY, 0644, false);
	if (fd < 0)
		return fd;
	return sys_close(true, fd);
}

status_t WriteAttribute(const std::string& name, int round)
{
	int fd = sys_open(true, -1, P(name).c_str(), OPEN_READ_WRITE, 0, false);
	if (fd < 0)
		return fd;
	std::string value = "value " + std::to_string(round);
	ssize_t written = sys_write_attr(true, fd, "bench:note", KEL_STRING_TYPE, value.data(),
		value.size(), 0);
	// Set-up and tear-down of a bench run: a failure shows in the run's own checks.
	ignore_status(sys_close(true, fd));
	return written < 0 ? status_t(written) : B_OK;
}

struct Totals {
	size_t logBlocks = 0;
	size_t homeBlocks = 0;
	size_t deviceBlocks = 0;
	size_t superWrites = 0;
	size_t flushes = 0;
};

// Adds the writes from `first` on to `totals`.
void Count(const FaultDevice& device, const Volume* volume, size_t first, Totals* totals)
{
	const off_t logStart = volume->ToOffset(volume->Log());
	const off_t logEnd = logStart + (off_t(volume->Log().length) << volume->BlockShift());
	for (size_t i = first; i < device.CountWrites(); i++) {
		FaultDevice::WriteRecord write = device.Write(i);
		size_t blocks = (write.bytes.size() + kBlockSize - 1) / kBlockSize;
		totals->deviceBlocks += blocks;
		if (write.offset < off_t(kBlockSize))
			totals->superWrites++;
		else if (write.offset >= logStart && write.offset < logEnd)
			totals->logBlocks += blocks;
		else
			totals->homeBlocks += blocks;
	}
}

// Runs `prepare(i)` (synced, not counted) and `change(i)` (synced, counted)
// once per iteration on a fresh volume.
void RunChange(benchmark::State& state, const std::function<status_t(int)>& prepare,
	const std::function<status_t(int)>& change)
{
	VolumeHarness harness("kel-transaction-bench");
	if (harness.FormatAndMount(kBlockSize, kVolumeBlocks) != B_OK) {
		state.SkipWithError("cannot format and mount the image");
		return;
	}
	Volume* volume = harness.GetVolume();
	volume->Allocator().WaitForCounting();
	FaultDevice device;
	if (device.Attach(volume->Device()) != B_OK) {
		state.SkipWithError("cannot attach the fault device");
		return;
	}

	// The emulation's messages would drown the figures.
	fflush(stdout);
	int savedStdout = dup(STDOUT_FILENO);
	int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
	if (null >= 0) {
		dup2(null, STDOUT_FILENO);
		close(null);
	}
	Totals totals;
	int round = 0;
	bool failed = false;
	for (auto _ : state) {
		state.PauseTiming();
		if (prepare && prepare(round) != B_OK)
			failed = true;
		// Set-up and tear-down of a bench run: a failure shows in the run's own checks.
		ignore_status(sys_sync());
		size_t firstWrite = device.CountWrites();
		size_t firstFlush = device.CountFlushes();
		state.ResumeTiming();

		if (change(round) != B_OK)
			failed = true;
		// Set-up and tear-down of a bench run: a failure shows in the run's own checks.
		ignore_status(sys_sync());

		state.PauseTiming();
		Count(device, volume, firstWrite, &totals);
		totals.flushes += device.CountFlushes() - firstFlush;
		round++;
		state.ResumeTiming();
		if (failed)
			break;
	}
	fflush(stdout);
	if (savedStdout >= 0) {
		dup2(savedStdout, STDOUT_FILENO);
		close(savedStdout);
	}
	device.Detach();
	if (failed) {
		state.SkipWithError("a change failed");
		return;
	}

	const double changes = double(round > 0 ? round : 1);
	state.counters["log_blocks"] = double(totals.logBlocks) / changes;
	state.counters["home_blocks"] = double(totals.homeBlocks) / changes;
	state.counters["device_blocks"] = double(totals.deviceBlocks) / changes;
	state.counters["super_writes"] = double(totals.superWrites) / changes;
	state.counters["flushes"] = double(totals.flushes) / changes;
}

void BM_Create(benchmark::State& state)
{
	RunChange(state, nullptr, [](int i) { return Create("file" + std::to_string(i)); });
}

void BM_Mkdir(benchmark::State& state)
{
	RunChange(state, nullptr, [](int i) {
		return sys_mkdir(true, -1, P("dir" + std::to_string(i)).c_str(), 0755);
	});
}

void BM_RenameInDirectory(benchmark::State& state)
{
	RunChange(state, [](int i) { return Create("old" + std::to_string(i)); },
		[](int i) {
			return sys_rename(true, -1, P("old" + std::to_string(i)).c_str(), -1,
				P("new" + std::to_string(i)).c_str());
		});
}

void BM_RenameAcrossDirectories(benchmark::State& state)
{
	RunChange(state,
		[](int i) {
			if (i == 0) {
				status_t status = sys_mkdir(true, -1, P("a").c_str(), 0755);
				if (status == B_OK)
					status = sys_mkdir(true, -1, P("b").c_str(), 0755);
				if (status != B_OK)
					return status;
			}
			return Create("a/f" + std::to_string(i));
		},
		[](int i) {
			return sys_rename(true, -1, P("a/f" + std::to_string(i)).c_str(), -1,
				P("b/f" + std::to_string(i)).c_str());
		});
}

void BM_Unlink(benchmark::State& state)
{
	RunChange(state, [](int i) { return Create("gone" + std::to_string(i)); },
		[](int i) { return sys_unlink(true, -1, P("gone" + std::to_string(i)).c_str()); });
}

void BM_WriteAttribute(benchmark::State& state)
{
	RunChange(state, [](int i) { return i == 0 ? Create("noted") : B_OK; },
		[](int i) { return WriteAttribute("noted", i); });
}

// Fixed rounds: the figures are counts per change, and each round keeps its
// recorded writes in memory.
BENCHMARK(BM_Create)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Mkdir)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenameInDirectory)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenameAcrossDirectories)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Unlink)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteAttribute)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
