// Mounting an arbitrary image through the kernel emulation and the core's
// kel_mount, and unmounting it again.
//
// The image is a fresh volume made once by the formatter (1024-byte blocks,
// kNumBlocks of them); the fuzzer's bytes overlay the parts a mount reads
// first, in this order: the super block's half of block 0, then every other
// block the formatter wrote (the root and indices inodes and their trees,
// ascending), then the bitmap.  A first mode byte asks for a read-only mount
// (bit 0) and chooses the image and the reading of the rest (bit 1):
// - bit 1 clear: the fresh volume and the overlay above;
// - bit 1 set: the known volume of the damaged-image suite
//   (tests/unit/damage/KnownVolume.h: files with direct and indirect runs, a
//   directory with a multi-level tree, a link, small attributes and an
//   attribute inode), made once through the kernel emulation, and the rest
//   is a list of patches, each a 16-bit block selector (taken modulo the
//   number of written blocks, block 0 first, then the others ascending), a
//   16-bit byte offset in the block (modulo the block size), a length byte
//   and that many bytes (cut at the block's end).  Small inputs reach deep
//   into any tree or inode that way.
//
// A mounted volume is walked (tests/unit/damage/VolumeWalk.h: every directory
// listed, every node stat'ed, files, links and attributes read, a few queries
// and the checker run, all within small limits) before it is unmounted.
//
// What must hold: the mount either fails or succeeds, the walk ends and the
// unmount then succeeds; nothing crashes, leaks or runs away; a read-only
// mount (refused or not) leaves every byte of the image as it was.  Panics of the volume are
// expected on damaged images and only counted.
#include "cache/cache.h"
#include "core/Volume.h"
#include "core/kernel_interface.h"
#include "kernel/syscalls.h"
#include "platform/debug.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/unit/damage/KnownVolume.h"
#include "tests/unit/damage/VolumeWalk.h"
#include "tools/Formatter.h"

#include <algorithm>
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
const volume_walk::walk_limits kWalkLimits = [] {
	volume_walk::walk_limits limits;
	limits.depth = 4;
	limits.entriesPerDirectory = 64;
	limits.nodes = 64;
	limits.fileBytes = 8 * 1024;
	limits.attributesPerNode = 8;
	limits.attributeBytes = 1024;
	limits.queryResults = 16;
	limits.checkSteps = 128;
	return limits;
}();

std::vector<uint8_t> gImage;
// The known volume and its written blocks (block 0 first).
std::vector<uint8_t> gKnown;
std::vector<off_t> gKnownBlocks;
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

// Mounts the fresh image, fills it with the known contents and unmounts.
void BuildKnownImage()
{
	Descriptor fd(MemoryImage(gImage));
	if (fd.fd < 0)
		abort();
	const std::string device = "/proc/self/fd/" + std::to_string(fd.fd);
	if (sys_mount(true, "myfs", -1, "/myfs", device.c_str(), 0, nullptr, 0) == nullptr
		|| kel_known::Populate(kBlockSize) != B_OK || sys_unmount(true, -1, "/myfs") != B_OK)
		abort();
	gKnown = Contents(fd.fd);
	gKnownBlocks.push_back(0);
	for (off_t block = 1; block < kNumBlocks; block++) {
		if (!IsZero(gKnown.data() + block * kBlockSize, kBlockSize))
			gKnownBlocks.push_back(block);
	}
}

void ApplyPatches(ByteReader& input, std::vector<uint8_t>& image)
{
	while (input.Remaining() > 0) {
		const off_t block = gKnownBlocks[input.Integer(2) % gKnownBlocks.size()];
		const size_t offset = size_t(input.Integer(2) % kBlockSize);
		const size_t length = std::min<size_t>(input.Byte(), kBlockSize - offset);
		std::vector<uint8_t> bytes = input.Bytes(length);
		if (!bytes.empty())
			memcpy(image.data() + size_t(block) * kBlockSize + offset, bytes.data(),
				bytes.size());
	}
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
	BuildKnownImage();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	ByteReader input(data, size);
	const uint8_t mode = input.Byte();
	const bool readOnly = (mode & 1) != 0;

	std::vector<uint8_t> image;
	if ((mode & 2) != 0) {
		image = gKnown;
		ApplyPatches(input, image);
	} else {
		image = gImage;
		std::vector<uint8_t> overlay = input.Rest();
		for (size_t i = 0; i < overlay.size() && i < gOverlay.size(); i++)
			image[gOverlay[i]] = overlay[i];
	}

	Descriptor fd(MemoryImage(image));
	if (fd.fd < 0)
		abort();
	const std::string device = "/proc/self/fd/" + std::to_string(fd.fd);

	errno = 0;
	void* cookie = sys_mount(true, "myfs", -1, "/myfs", device.c_str(),
		readOnly ? KEL_MOUNT_READ_ONLY : 0, nullptr, 0);
	if (cookie != nullptr) {
		Volume* volume = static_cast<Volume*>(cookie);
		volume_walk::Walk(volume->ID(), volume, kWalkLimits);
		status_t status = sys_unmount(true, -1, "/myfs");
		FUZZ_CHECK(status == B_OK, "unmount after a successful mount: %s",
			status_text(status));
	}
	if (readOnly)
		FUZZ_CHECK(Contents(fd.fd) == image, "a read-only mount changed the image");
	return 0;
}
