// Mounting an arbitrary image through the kernel emulation and the core's
// kel_mount, and unmounting it again.
//
// The image is a fresh volume made once by the formatter (1024-byte blocks,
// kNumBlocks of them); the fuzzer's bytes overlay the parts a mount reads
// first, in this order: the super block's half of block 0, then every other
// block the formatter wrote (the root and indices inodes and their trees,
// ascending), then the bitmap.  A first mode byte asks for a read-only mount.
//
// A mounted volume is walked (tests/unit/damage/VolumeWalk.h: every directory
// listed, every node stat'ed, files, links and attributes read, a few queries
// and the checker run, all within small limits) before it is unmounted.
//
// What must hold: the mount either fails or succeeds, the walk ends and
// the unmount then succeeds; nothing crashes, leaks or runs away; a read-only mount (refused or
// not) leaves every byte of the image as it was.  Panics of the volume are
// expected on damaged images and only counted.
#include "cache/cache.h"
#include "core/Volume.h"
#include "core/kernel_interface.h"
#include "kernel/syscalls.h"
#include "platform/debug.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/unit/damage/VolumeWalk.h"
#include "tools/Formatter.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using kel_fuzz::ByteReader;
using kel_fuzz::Contents;
using kel_fuzz::Descriptor;
using kel_fuzz::MemoryImage;

namespace {

constexpr uint32_t kBlockSize = 1024;
constexpr off_t kNumBlocks = 2048;

// Small enough that one input stays well below a second even when a damaged
// tree lists the same names over and over.
const kel_walk::walk_limits kWalkLimits = [] {
	kel_walk::walk_limits limits;
	limits.depth = 4;
	limits.entriesPerDirectory = 64;
	limits.nodes = 128;
	limits.fileBytes = 16 * 1024;
	limits.attributesPerNode = 8;
	limits.attributeBytes = 1024;
	limits.queryResults = 16;
	limits.checkSteps = 256;
	return limits;
}();

std::vector<uint8_t> gImage;
// Byte offsets of the image, in the order the input overlays them.
std::vector<size_t> gOverlay;

void count_panic(const char*) {}

bool IsZero(const uint8_t* data, size_t size)
{
	for (size_t i = 0; i < size; i++) {
		if (data[i] != 0)
			return false;
	}
	return true;
}

void AddRange(size_t start, size_t length)
{
	for (size_t i = 0; i < length; i++)
		gOverlay.push_back(start + i);
}

void BuildImage()
{
	format_parameters parameters;
	parameters.block_size = kBlockSize;
	parameters.name = "fuzz";
	parameters.time = 1700000000;
	VolumeImage formatted;
	if (formatted.Build(kNumBlocks, parameters) != B_OK)
		abort();
	gImage.assign(size_t(kNumBlocks) * kBlockSize, 0);
	Descriptor fd(MemoryImage(gImage));
	if (fd.fd < 0 || formatted.WriteTo(fd.fd) != B_OK)
		abort();
	gImage = Contents(fd.fd);

	const disk_super_block& superBlock = formatted.SuperBlock();
	const off_t bitmapEnd = 1 + off_t(superBlock.num_ags) * superBlock.blocks_per_ag;
	AddRange(KEL_SUPER_BLOCK_OFFSET, kBlockSize - KEL_SUPER_BLOCK_OFFSET);
	for (off_t block = bitmapEnd; block < kNumBlocks; block++) {
		const uint8_t* data = gImage.data() + block * kBlockSize;
		if (!IsZero(data, kBlockSize))
			AddRange(size_t(block) * kBlockSize, kBlockSize);
	}
	AddRange(kBlockSize, size_t(bitmapEnd - 1) * kBlockSize);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	set_debugger_hook(count_panic);
	BuildImage();
	if (init_block_cache(4096, 0) != B_OK || init_vnode_layer() != B_OK
		|| sys_mkdir(true, -1, "/myfs", 0) != B_OK
		|| install_file_system(&fs_entry, "myfs", true, -1) == nullptr)
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	ByteReader input(data, size);
	const uint8_t mode = input.Byte();
	const bool readOnly = (mode & 1) != 0;

	std::vector<uint8_t> image = gImage;
	std::vector<uint8_t> overlay = input.Rest();
	for (size_t i = 0; i < overlay.size() && i < gOverlay.size(); i++)
		image[gOverlay[i]] = overlay[i];

	Descriptor fd(MemoryImage(image));
	if (fd.fd < 0)
		abort();
	const std::string device = "/proc/self/fd/" + std::to_string(fd.fd);

	errno = 0;
	void* cookie = sys_mount(true, "myfs", -1, "/myfs", device.c_str(),
		readOnly ? KEL_MOUNT_READ_ONLY : 0, nullptr, 0);
	if (cookie != nullptr) {
		Volume* volume = static_cast<Volume*>(cookie);
		kel_walk::Walk(volume->ID(), volume, kWalkLimits);
		status_t status = sys_unmount(true, -1, "/myfs");
		FUZZ_CHECK(status == B_OK, "unmount after a successful mount: %s",
			status_text(status));
	}
	if (readOnly)
		FUZZ_CHECK(Contents(fd.fd) == image, "a read-only mount changed the image");
	return 0;
}
