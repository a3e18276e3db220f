// The block allocator on a large sparse volume (32 GiB of 2 KiB blocks, 256
// groups of 65536 blocks) made by the formatter and mounted through the
// kernel emulation: allocating and freeing many small and large runs, each in
// its own transaction, on an empty and on a fragmented bitmap.
#include "cache/cache.h"
#include "core/BlockAllocator.h"
#include "core/Journal.h"
#include "core/Volume.h"
#include "core/kernel_interface.h"
#include "kernel/syscalls.h"
#include "platform/debug.h"
#include "tests/support/ImageBuilder.h"
#include "tools/Formatter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using kel_test::ImageBuilder;
using kel_test::ImageLayout;
using kel_test::TempImage;

const ImageLayout kLargeVolume = {2048, 16, off_t(1) << 24, 2048};

void quiet_debugger(const char*) {}

// The formatter's volume in the benchmark's layout, written to `path`.
status_t format(const std::string& path)
{
	format_parameters parameters;
	parameters.block_size = kLargeVolume.block_size;
	parameters.ag_shift = kLargeVolume.ag_shift;
	parameters.log_length = kLargeVolume.log_length;
	VolumeImage volume;
	status_t status = volume.Build(kLargeVolume.num_blocks, parameters);
	if (status != B_OK)
		return status;
	int fd = open(path.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
	if (fd < 0)
		return B_ERROR;
	if (ftruncate(fd, kLargeVolume.num_blocks * off_t(kLargeVolume.block_size)) == 0)
		status = volume.WriteTo(fd);
	else
		status = B_ERROR;
	close(fd);
	return status;
}

// One mounted volume per benchmark run; the image is built once per layout.
class MountedVolume {
public:
	explicit MountedVolume(bool fragmented) : fImage("kel-allocator-bench")
	{
		set_debugger_hook(quiet_debugger);
		// Set-up and tear-down of a bench run: a failure shows in the run's own checks.
		ignore_status(init_block_cache(16348, 0));
		fStatus = StartKernel();
		if (fStatus == B_OK)
			fStatus = format(fImage.Path());
		if (fStatus == B_OK && fragmented)
			fStatus = Fragment();
		if (fStatus == B_OK) {
			void* cookie = sys_mount(true, "kel", -1, "/kel", fImage.Path().c_str(), 0, nullptr,
				0);
			fVolume = static_cast<Volume*>(cookie);
			if (fVolume == nullptr)
				fStatus = B_ERROR;
		}
	}

	~MountedVolume()
	{
		// Set-up and tear-down of a bench run: a failure shows in the run's own checks.
		if (fVolume != nullptr)
			ignore_status(sys_unmount(true, -1, "/kel"));
		// Set-up and tear-down of a bench run: a failure shows in the run's own checks.
		if (fKernelStarted)
			ignore_status(uninit_vnode_layer());
		// Set-up and tear-down of a bench run: a failure shows in the run's own checks.
		ignore_status(shutdown_block_cache());
		set_debugger_hook(nullptr);
	}

	status_t Status() const { return fStatus; }
	Volume* Get() const { return fVolume; }

private:
	status_t StartKernel()
	{
		status_t status = init_vnode_layer();
		if (status != B_OK)
			return status;
		fKernelStarted = true;
		status = sys_mkdir(true, -1, "/kel", 0);
		if (status != B_OK)
			return status;
		return install_file_system(&fs_entry, "kel", true, -1) != nullptr ? B_OK : B_ERROR;
	}

	// Every 16 blocks, 9 used and 7 free: no run above 7 in the first 64
	// groups (the formatter's nodes stay used).
	status_t Fragment()
	{
		ImageBuilder builder(kLargeVolume);
		status_t status = builder.Load(fImage.Path());
		if (status != B_OK)
			return status;
		off_t end = off_t(64) << kLargeVolume.ag_shift;
		for (off_t block = builder.ReservedBlocks(); block + 16 <= end; block += 16)
			builder.MarkUsed(block, 9);
		return builder.Write(fImage.Path());
	}

	TempImage fImage;
	Volume* fVolume = nullptr;
	bool fKernelStarted = false;
	status_t fStatus;
};

status_t allocate(Volume* volume, int32_t group, uint16_t maximum, uint16_t minimum,
	block_run& run)
{
	Transaction transaction(volume, off_t(0));
	status_t status = volume->Allocator().AllocateBlocks(&transaction, group, 0, maximum,
		minimum, run);
	if (status == B_OK)
		status = transaction.Done();
	return status;
}

status_t free_run(Volume* volume, block_run run)
{
	Transaction transaction(volume, off_t(0));
	status_t status = volume->Free(&transaction, run);
	if (status == B_OK)
		status = transaction.Done();
	return status;
}

// Allocates `count` runs of random length in [minimum, maximum] spread over
// the groups, then frees them; one iteration leaves the bitmap as it was.
void allocate_and_free(benchmark::State& state, bool fragmented, uint16_t minimum,
	uint16_t maximum)
{
	MountedVolume mounted(fragmented);
	if (mounted.Status() != B_OK) {
		state.SkipWithError("could not mount the benchmark volume");
		return;
	}
	Volume* volume = mounted.Get();
	const int count = int(state.range(0));
	std::mt19937 random(7);
	std::vector<block_run> runs(static_cast<size_t>(count));
	int64_t blocks = 0;

	for (auto _ : state) {
		for (int i = 0; i < count; i++) {
			uint16_t length = uint16_t(minimum + random() % (maximum - minimum + 1u));
			int32_t group = int32_t(random() % volume->AllocationGroups());
			if (allocate(volume, group, length, length, runs[size_t(i)]) != B_OK) {
				state.SkipWithError("allocation failed");
				return;
			}
			blocks += length;
		}
		for (int i = 0; i < count; i++) {
			if (free_run(volume, runs[size_t(i)]) != B_OK) {
				state.SkipWithError("free failed");
				return;
			}
		}
	}
	state.SetItemsProcessed(state.iterations() * count * 2);
	state.counters["blocks/s"] = benchmark::Counter(double(blocks),
		benchmark::Counter::kIsRate);
}

void BM_SmallRuns(benchmark::State& state)
{
	allocate_and_free(state, false, 1, 16);
}

void BM_LargeRuns(benchmark::State& state)
{
	allocate_and_free(state, false, 4096, 65535);
}

// Runs of 8..16 blocks while the first 64 groups hold only ranges of 7.
void BM_SmallRunsFragmented(benchmark::State& state)
{
	allocate_and_free(state, true, 8, 16);
}

// Building the image and mounting it, with the count of every group's bitmap.
void BM_BuildAndMount(benchmark::State& state)
{
	for (auto _ : state) {
		MountedVolume mounted(state.range(0) != 0);
		if (mounted.Status() != B_OK) {
			state.SkipWithError("could not mount the benchmark volume");
			return;
		}
		AllocationGroup info;
		// Only the call is timed; its answer is not what the bench measures.
		ignore_status(mounted.Get()->Allocator().GetGroupInfo(0, info));
	}
}

}  // namespace

BENCHMARK(BM_SmallRuns)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeRuns)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallRunsFragmented)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildAndMount)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
