// The block cache against the plain operations it stands in for:
//  - hot reads: 4 KiB cached_read of a 64 KiB set that stays cached, against
//    memcpy of the same bytes;
//  - cold sequential reads: the whole image read block by block through a
//    cache emptied before each pass, against pread of the same blocks.  The
//    host's page cache is warm for both sides.
// Each benchmark times both sides in the same iterations and reports the
// ratio (cache time / plain time) as the counter "ratio".
#include "cache/cache.h"
#include "platform/status.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kBlockSize = 4096;
constexpr off_t kImageBlocks = 2048;  // 8 MiB
constexpr int kHotBlocks = 16;        // 64 KiB

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start)
{
	return std::chrono::duration<double>(Clock::now() - start).count();
}

// A scratch image with the cache set up for it.
class Image {
public:
	Image()
	{
		const char* base = getenv("TMPDIR");
		fPath = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp")
			+ "/kel-cache-bench-XXXXXX";
		fFd = mkstemp(&fPath[0]);
		if (fFd < 0)
			return;
		std::vector<char> block(kBlockSize);
		for (off_t b = 0; b < kImageBlocks; b++) {
			memset(block.data(), static_cast<int>(b & 0xFF), kBlockSize);
			if (pwrite(fFd, block.data(), kBlockSize, b * kBlockSize) != kBlockSize)
				fOk = false;
		}
		fOk = fOk && init_block_cache(16348, 0) == B_OK
			&& init_cache_for_device(fFd, kImageBlocks) == 0;
	}

	~Image()
	{
		if (fFd < 0)
			return;
		// Set-up and tear-down of a bench run: a failure shows in the run's own checks.
		ignore_status(remove_cached_device_blocks(fFd, 0));
		// Set-up and tear-down of a bench run: a failure shows in the run's own checks.
		ignore_status(shutdown_block_cache());
		close(fFd);
		unlink(fPath.c_str());
	}

	bool Ok() const { return fFd >= 0 && fOk; }
	int Fd() const { return fFd; }

	// Empties the cache of the image's blocks.
	bool Drop()
	{
		return remove_cached_device_blocks(fFd, 0) == B_OK
			&& init_cache_for_device(fFd, kImageBlocks) == 0;
	}

private:
	std::string fPath;
	int fFd = -1;
	bool fOk = true;
};

void BM_HotCachedReadVsMemcpy(benchmark::State& state)
{
	Image image;
	if (!image.Ok()) {
		state.SkipWithError("cannot set up the image");
		return;
	}
	// memcpy copies the very bytes the cache copies: the cached blocks' own
	// buffers (they stay cached for the whole run; the cache is far larger).
	std::vector<char> buffer(kBlockSize);
	const char* source[kHotBlocks];
	for (int b = 0; b < kHotBlocks; b++) {
		source[b] = static_cast<const char*>(get_block(image.Fd(), b, kBlockSize));
		if (source[b] == nullptr || release_block(image.Fd(), b) != B_OK) {
			state.SkipWithError("get_block failed");
			return;
		}
	}

	constexpr int kReadsPerIteration = 1024;
	// A size the compiler cannot see, so that memcpy is the library's call,
	// as inside the cache, and not an inlined constant-size copy.
	size_t size = kBlockSize;
	benchmark::DoNotOptimize(size);
	double cacheSeconds = 0;
	double memcpySeconds = 0;
	for (auto _ : state) {
		Clock::time_point start = Clock::now();
		for (int i = 0; i < kReadsPerIteration; i++) {
			if (cached_read(image.Fd(), i % kHotBlocks, buffer.data(), 1, kBlockSize) != B_OK) {
				state.SkipWithError("cached_read failed");
				return;
			}
			benchmark::DoNotOptimize(buffer.data());
			benchmark::ClobberMemory();
		}
		cacheSeconds += Seconds(start);

		start = Clock::now();
		for (int i = 0; i < kReadsPerIteration; i++) {
			memcpy(buffer.data(), source[i % kHotBlocks], size);
			benchmark::DoNotOptimize(buffer.data());
			benchmark::ClobberMemory();
		}
		memcpySeconds += Seconds(start);
	}
	double reads = static_cast<double>(state.iterations()) * kReadsPerIteration;
	state.counters["cache_ns"] = cacheSeconds / reads * 1e9;
	state.counters["memcpy_ns"] = memcpySeconds / reads * 1e9;
	state.counters["ratio"] = cacheSeconds / memcpySeconds;
	state.SetBytesProcessed(static_cast<int64_t>(reads) * kBlockSize);
}
BENCHMARK(BM_HotCachedReadVsMemcpy);

void BM_ColdSequentialReadVsPread(benchmark::State& state)
{
	Image image;
	if (!image.Ok()) {
		state.SkipWithError("cannot set up the image");
		return;
	}
	std::vector<char> buffer(kBlockSize);
	// Warm the host's page cache for both sides.
	for (off_t b = 0; b < kImageBlocks; b++)
		benchmark::DoNotOptimize(pread(image.Fd(), buffer.data(), kBlockSize, b * kBlockSize));

	double cacheSeconds = 0;
	double preadSeconds = 0;
	for (auto _ : state) {
		if (!image.Drop()) {
			state.SkipWithError("cannot drop the cache");
			return;
		}
		Clock::time_point start = Clock::now();
		for (off_t b = 0; b < kImageBlocks; b++) {
			if (cached_read(image.Fd(), b, buffer.data(), 1, kBlockSize) != B_OK) {
				state.SkipWithError("cached_read failed");
				return;
			}
			benchmark::DoNotOptimize(buffer.data());
		}
		cacheSeconds += Seconds(start);

		start = Clock::now();
		for (off_t b = 0; b < kImageBlocks; b++) {
			if (pread(image.Fd(), buffer.data(), kBlockSize, b * kBlockSize) != kBlockSize) {
				state.SkipWithError("pread failed");
				return;
			}
			benchmark::DoNotOptimize(buffer.data());
		}
		preadSeconds += Seconds(start);
	}
	double blocks = static_cast<double>(state.iterations()) * kImageBlocks;
	state.counters["cache_ns_per_block"] = cacheSeconds / blocks * 1e9;
	state.counters["pread_ns_per_block"] = preadSeconds / blocks * 1e9;
	state.counters["ratio"] = cacheSeconds / preadSeconds;
	state.SetBytesProcessed(static_cast<int64_t>(blocks) * kBlockSize);
}
BENCHMARK(BM_ColdSequentialReadVsPread)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
