// Whether the cost of creating and removing files stays flat as the volume
// fills: empty files are created through the system calls of the kernel
// emulation in 1,000 directories, in steps (default 10 steps of 100,000
// files), and then removed in as many steps, each taking every STEPS-th
// file (so that every step reaches all over the indices).  Every file
// lands on the same key of the "size" index (0) and files made within one
// second share their "last_modified" key, so the indices hold keys with
// hundreds of thousands of values: the figures show whether a change to
// such a key costs more as it grows.
//
// Prints one line per step: files on the volume after it, files per second
// in the step, and that rate over the rate of the first step ("ratio";
// flat costs keep it near 1); then the same per second of the process's CPU
// time ("cpu_rate", "cpu_ratio"), which leaves out the waits for the image
// file's flushes: on a shared machine those vary more than the work does.
//
// Usage: create_scale_bench [STEP_FILES [STEPS]]
#include "bench/Silence.h"
#include "core/Volume.h"
#include "kernel/syscalls.h"
#include "tests/support/VolumeHarness.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDirectories = 1000;
constexpr uint32_t kBlockSize = 2048;

using kel_bench::Silence;

std::string DirectoryPath(int directory)
{
	return "/myfs/d" + std::to_string(directory);
}

std::string FilePath(long i)
{
	return DirectoryPath(int(i % kDirectories)) + "/f" + std::to_string(i);
}

status_t CreateFile(long i)
{
	int fd = sys_open(true, -1, FilePath(i).c_str(), OPEN_CREATE | OPEN_WRITE_ONLY, 0644,
		false);
	if (fd < 0)
		return fd;
	return sys_close(true, fd);
}

status_t RemoveFile(long i)
{
	return sys_unlink(true, -1, FilePath(i).c_str());
}

struct Rates {
	double wall;
	double cpu;
};

double ProcessSeconds()
{
	timespec now;
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
	return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Runs `count` operations on files first, first + stride, ... and answers
// the rates, or negative ones after a failure.
template<typename Operation>
Rates TimeStep(long first, long count, long stride, Operation operation)
{
	Clock::time_point start = Clock::now();
	double cpuStart = ProcessSeconds();
	for (long n = 0; n < count; n++) {
		long i = first + n * stride;
		status_t status = operation(i);
		if (status != B_OK) {
			fprintf(stderr, "file %ld: %s\n", i, strerror(status));
			return Rates{-1, -1};
		}
	}
	double seconds = std::chrono::duration<double>(Clock::now() - start).count();
	double cpuSeconds = ProcessSeconds() - cpuStart;
	return Rates{double(count) / seconds, double(count) / cpuSeconds};
}

void PrintStep(FILE* out, const char* what, long files, const Rates& rates, const Rates& first)
{
	fprintf(out, "%-7s files=%-9ld rate=%7.0f/s ratio=%.2f  cpu_rate=%7.0f/s cpu_ratio=%.2f\n",
		what, files, rates.wall, rates.wall / first.wall, rates.cpu, rates.cpu / first.cpu);
	fflush(out);
}

}  // namespace

int main(int argc, char** argv)
{
	long stepFiles = argc > 1 ? strtol(argv[1], nullptr, 10) : 100000;
	long steps = argc > 2 ? strtol(argv[2], nullptr, 10) : 10;
	if (stepFiles <= 0 || steps <= 0) {
		fprintf(stderr, "usage: %s [STEP_FILES [STEPS]]\n", argv[0]);
		return 2;
	}
	// Standard output is silenced for the emulation's traces: the figures go
	// to a copy of it.
	FILE* out = fdopen(dup(STDOUT_FILENO), "w");
	if (out == nullptr)
		return 1;

	Silence silence;
	kel_test::VolumeHarness harness("kel-create-scale");
	// Two blocks a file and room to spare: the image is sparse.
	off_t blocks = off_t(stepFiles * steps) * 3 + 200000;
	status_t status = harness.FormatAndMount(kBlockSize, blocks);
	if (status == B_OK)
		harness.GetVolume()->Allocator().WaitForCounting();
	for (int d = 0; d < kDirectories && status == B_OK; d++)
		status = sys_mkdir(true, -1, DirectoryPath(d).c_str(), 0755);
	if (status != B_OK) {
		fprintf(stderr, "setting up the volume: %s\n", strerror(status));
		return 1;
	}

	Rates first{0, 0};
	for (long s = 0; s < steps; s++) {
		Rates rate = TimeStep(s * stepFiles, stepFiles, 1, CreateFile);
		if (rate.wall < 0)
			return 1;
		if (s == 0)
			first = rate;
		PrintStep(out, "create", (s + 1) * stepFiles, rate, first);
	}
	for (long s = 0; s < steps; s++) {
		Rates rate = TimeStep(s, stepFiles, steps, RemoveFile);
		if (rate.wall < 0)
			return 1;
		if (s == 0)
			first = rate;
		PrintStep(out, "remove", (steps - s - 1) * stepFiles, rate, first);
	}
	fclose(out);
	return sys_sync() == B_OK ? 0 : 1;
}
