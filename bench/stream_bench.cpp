// The data stream against plain positional I/O on the same image file:
//  - sequential write of a 1 GiB file through Inode::WriteAt, the way the
//    write entry point calls it (an unstarted transaction per call, done on
//    success, then the volume's bounded flush of dirty blocks), from an empty
//    file, so that growth, preallocation and the block map are part of it;
//    against pwrite of the same amount into an unused tail of the image;
//  - sequential read of that file through Inode::ReadAt against pread of the
//    tail.
// Both sides run in the same iterations, with the same piece size, on a
// sparse image, after one untimed round that makes the host allocate the
// image's blocks; the ratio (stream time / plain time) is the counter "ratio".
// The host's page cache holds what each side wrote just before it reads.
#include "cache/cache.h"
#include "core/Inode.h"
#include "core/Journal.h"
#include "core/Stream.h"
#include "core/Volume.h"
#include "core/kernel_interface.h"
#include "kernel/syscalls.h"
#include "platform/status.h"
#include "tools/Formatter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kBlockSize = 2048;
constexpr off_t kFileSize = off_t(1) << 30;
// Room for the file, its map and a plain-I/O area of the same size behind it
// (the file spans more than its size: the reserved area, the inode's group
// and a block at the end of every full group are skipped).
constexpr off_t kImageBytes = kFileSize * 3;
constexpr off_t kPlainOffset = kImageBytes - kFileSize;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start)
{
	return std::chrono::duration<double>(Clock::now() - start).count();
}

// A formatted sparse image mounted through the kernel emulation, with one
// file inode, for the whole run.
class Setup {
public:
	bool Start()
	{
		const char* base = getenv("TMPDIR");
		fPath = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp")
			+ "/kel-stream-bench-XXXXXX";
		int fd = mkstemp(&fPath[0]);
		if (fd < 0)
			return false;
		VolumeImage image;
		format_parameters parameters;
		parameters.block_size = kBlockSize;
		parameters.name = "stream bench";
		bool ok = ftruncate(fd, kImageBytes) == 0
			&& image.Build(kImageBytes / kBlockSize, parameters) == B_OK
			&& image.WriteTo(fd) == B_OK;
		close(fd);
		if (!ok)
			return false;

		if (init_block_cache(16348, 0) != B_OK || init_vnode_layer() != B_OK)
			return false;
		fKernel = true;
		if (sys_mkdir(true, -1, "/myfs", 0) != B_OK
			|| install_file_system(&fs_entry, "myfs", true, -1) == nullptr)
			return false;
		fVolume = static_cast<Volume*>(sys_mount(true, "myfs", -1, "/myfs", fPath.c_str(), 0,
			nullptr, 0));
		if (fVolume == nullptr)
			return false;

		fPlainFd = open(fPath.c_str(), O_RDWR | O_CLOEXEC);
		return fPlainFd >= 0 && MakeInode();
	}

	void Stop()
	{
		fInode.reset();
		// Set-up and tear-down of a bench run: a failure shows in the run's own checks.
		if (fVolume != nullptr)
			ignore_status(sys_unmount(true, -1, "/myfs"));
		if (fKernel) {
			// Set-up and tear-down of a bench run: a failure shows in the run's own checks.
			ignore_status(uninit_vnode_layer());
			// Set-up and tear-down of a bench run: a failure shows in the run's own checks.
			ignore_status(shutdown_block_cache());
		}
		if (fPlainFd >= 0)
			close(fPlainFd);
		if (!fPath.empty())
			unlink(fPath.c_str());
	}

	Volume* GetVolume() const { return fVolume; }
	Inode* File() const { return fInode.get(); }
	int PlainFd() const { return fPlainFd; }

private:
	// A regular file inode on a block of its own, as the creation path
	// would fill it (without a directory entry: the stream is what is timed).
	bool MakeInode()
	{
		Transaction transaction(fVolume, fVolume->ToBlock(fVolume->Root()));
		block_run root = fVolume->Root();
		block_run run;
		if (fVolume->AllocateForInode(&transaction, &root, S_FILE | 0644, run) != B_OK)
			return false;
		fInode.reset(new Inode(fVolume, fVolume->ToVnode(run), true));
		kel_inode* node = fInode->Node();
		node->magic1 = INODE_MAGIC;
		node->inode_num = run;
		node->mode = S_FILE | 0644;
		node->flags = INODE_IN_USE;
		node->inode_size = int32_t(fVolume->InodeSize());
		node->parent = root;
		if (fInode->WriteBack(&transaction) != B_OK || fInode->InitCheck(true) != B_OK)
			return false;
		if (transaction.Done() != B_OK)
			return false;
		return true;
	}

	std::string fPath;
	bool fKernel = false;
	Volume* fVolume = nullptr;
	std::unique_ptr<Inode> fInode;
	int fPlainFd = -1;
};

Setup gSetup;

std::vector<uint8_t> Pattern(size_t length)
{
	std::vector<uint8_t> bytes(length);
	for (size_t i = 0; i < length; i++)
		bytes[i] = uint8_t(i * 7 + 3);
	return bytes;
}

bool Truncate(Inode* inode)
{
	WriteLocked locked(inode->Lock());
	Transaction transaction(gSetup.GetVolume(), inode->BlockNumber());
	if (inode->SetFileSize(&transaction, 0) != B_OK)
		return false;
	if (transaction.Done() != B_OK)
		return false;
	return true;
}

// One call of the write entry point, without its checks and notifications.
bool StreamWrite(Inode* inode, off_t pos, const uint8_t* data, size_t length)
{
	WriteLocked locked(inode->Lock());
	Transaction transaction;
	size_t written = length;
	if (inode->WriteAt(&transaction, pos, data, &written) != B_OK || written != length)
		return false;
	if (transaction.Done() != B_OK)
		return false;
	gSetup.GetVolume()->WriteCachedBlocksIfNecessary();
	return true;
}

// Every piece of the file, read from the image itself (untimed): a fast
// write that lost data would be no result.
bool Verify(Inode* inode, const std::vector<uint8_t>& data)
{
	if (inode->Size() != kFileSize)
		return false;
	Volume* volume = gSetup.GetVolume();
	if (inode->Sync() != B_OK || volume->FlushDevice() != B_OK)
		return false;
	std::vector<uint8_t> buffer(data.size());
	for (off_t pos = 0; pos < kFileSize; pos += off_t(data.size())) {
		block_run run;
		off_t offset;
		if (inode->FindBlockRun(pos, run, offset) != B_OK)
			return false;
		const off_t at = volume->ToOffset(run) + (pos - offset);
		if (volume->ToOffset(run) + (off_t(run.length) << volume->BlockShift()) > kPlainOffset)
			return false;  // the plain side would have written over the file
		const size_t inRun = size_t(std::min<off_t>(off_t(data.size()),
			offset + (off_t(run.length) << volume->BlockShift()) - pos));
		if (pread(gSetup.PlainFd(), buffer.data(), inRun, at) != ssize_t(inRun)
			|| memcmp(buffer.data(), data.data(), inRun) != 0)
			return false;
		if (inRun < data.size()) {
			// The piece continues in the next run.
			size_t rest = data.size() - inRun;
			if (inode->FindBlockRun(pos + off_t(inRun), run, offset) != B_OK
				|| pread(gSetup.PlainFd(), buffer.data(), rest, volume->ToOffset(run))
					!= ssize_t(rest)
				|| memcmp(buffer.data(), data.data() + inRun, rest) != 0)
				return false;
		}
	}
	return true;
}

void BM_SequentialWriteVsPwrite(benchmark::State& state)
{
	Inode* inode = gSetup.File();
	const size_t piece = size_t(state.range(0));
	std::vector<uint8_t> data = Pattern(piece);
	double streamSeconds = 0;
	double plainSeconds = 0;
	// The first write into the sparse image makes the host allocate its
	// blocks, which costs each side differently (the file is laid out by the
	// allocator, the plain area is one range): one untimed round first, so
	// that both sides are timed over blocks the host already has.
	static bool warmedUp = false;
	if (!warmedUp) {
		bool ok = Truncate(inode);
		for (off_t pos = 0; ok && pos < kFileSize; pos += off_t(piece)) {
			ok = StreamWrite(inode, pos, data.data(), piece)
				&& pwrite(gSetup.PlainFd(), data.data(), piece, kPlainOffset + pos)
					== ssize_t(piece);
		}
		if (!ok || gSetup.GetVolume()->FlushDevice() != B_OK) {
			state.SkipWithError("warm-up failed");
			return;
		}
		warmedUp = true;
	}

	bool streamFirst = true;
	for (auto _ : state) {
		if (!Truncate(inode)) {
			state.SkipWithError("truncation failed");
			return;
		}
		// The host writes dirty pages back behind whichever side went first:
		// the pages are made clean before each side and the order alternates.
		for (int side = 0; side < 2; side++) {
			// Each side starts without dirty host pages of the other.
			fdatasync(gSetup.PlainFd());
			if ((side == 0) == streamFirst) {
				Clock::time_point start = Clock::now();
				for (off_t pos = 0; pos < kFileSize; pos += off_t(piece)) {
					if (!StreamWrite(inode, pos, data.data(), piece)) {
						state.SkipWithError("stream write failed");
						return;
					}
				}
				// What the cache still holds goes to the image, where
				// pwrite's data is.
				if (gSetup.GetVolume()->FlushDevice() != B_OK) {
					state.SkipWithError("flush failed");
					return;
				}
				streamSeconds += Seconds(start);
			} else {
				Clock::time_point start = Clock::now();
				for (off_t pos = 0; pos < kFileSize; pos += off_t(piece)) {
					if (pwrite(gSetup.PlainFd(), data.data(), piece, kPlainOffset + pos)
							!= ssize_t(piece)) {
						state.SkipWithError("pwrite failed");
						return;
					}
				}
				plainSeconds += Seconds(start);
			}
		}
		streamFirst = !streamFirst;
	}
	if (!Verify(inode, data)) {
		state.SkipWithError("the file does not read back what was written");
		return;
	}
	const double iterations = double(state.iterations());
	state.counters["stream_MiB_s"] = iterations * double(kFileSize) / streamSeconds / (1 << 20);
	state.counters["pwrite_MiB_s"] = iterations * double(kFileSize) / plainSeconds / (1 << 20);
	state.counters["ratio"] = streamSeconds / plainSeconds;
}
BENCHMARK(BM_SequentialWriteVsPwrite)->Arg(65536)->Arg(4096)->Iterations(4)
	->Unit(benchmark::kMillisecond);

void BM_SequentialReadVsPread(benchmark::State& state)
{
	Inode* inode = gSetup.File();
	if (inode->Size() != kFileSize) {
		state.SkipWithError("the file was not written");
		return;
	}
	const size_t piece = size_t(state.range(0));
	std::vector<uint8_t> buffer(piece);
	double streamSeconds = 0;
	double plainSeconds = 0;
	for (auto _ : state) {
		Clock::time_point start = Clock::now();
		{
			ReadLocked locked(inode->Lock());
			for (off_t pos = 0; pos < kFileSize; pos += off_t(piece)) {
				size_t length = piece;
				if (inode->ReadAt(pos, buffer.data(), &length) != B_OK || length != piece) {
					state.SkipWithError("stream read failed");
					return;
				}
				benchmark::DoNotOptimize(buffer.data());
			}
		}
		streamSeconds += Seconds(start);

		start = Clock::now();
		for (off_t pos = 0; pos < kFileSize; pos += off_t(piece)) {
			if (pread(gSetup.PlainFd(), buffer.data(), piece, kPlainOffset + pos)
					!= ssize_t(piece)) {
				state.SkipWithError("pread failed");
				return;
			}
			benchmark::DoNotOptimize(buffer.data());
		}
		plainSeconds += Seconds(start);
	}
	const double iterations = double(state.iterations());
	state.counters["stream_MiB_s"] = iterations * double(kFileSize) / streamSeconds / (1 << 20);
	state.counters["pread_MiB_s"] = iterations * double(kFileSize) / plainSeconds / (1 << 20);
	state.counters["ratio"] = streamSeconds / plainSeconds;
}
BENCHMARK(BM_SequentialReadVsPread)->Arg(65536)->Arg(4096)->Iterations(3)
	->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	if (!gSetup.Start()) {
		fprintf(stderr, "stream_bench: cannot set up the image\n");
		gSetup.Stop();
		return 1;
	}
	benchmark::RunSpecifiedBenchmarks();
	gSetup.Stop();
	benchmark::Shutdown();
	return 0;
}
