// The known volume of the damaged-image suite (tests/unit/damage/
// KnownVolume.h), made once through the kernel emulation, and the patches an
// input lays over it: a list of 16-bit block selectors (taken modulo the
// number of written blocks, block 0 first, then the others ascending), 16-bit
// byte offsets in the block (modulo the block size), a length byte and that
// many bytes (cut at the block's end).  Small inputs reach deep into any tree
// or inode that way.
//
// The target installs the core as "myfs" with a "/myfs" directory before it
// builds the image; the image is mounted and unmounted once to fill it.
#pragma once

#include "cache/cache.h"
#include "core/kernel_interface.h"
#include "kernel/syscalls.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/unit/damage/KnownVolume.h"
#include "tools/Formatter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kel_fuzz {

// Sets up the kernel a known image is mounted in: a small block cache, the
// vnode layer, "/myfs" and the core installed as "myfs".  Aborts when a step
// fails (the target cannot run without it).
inline void start_known_image_kernel()
{
	if (init_block_cache(4096, 0) != B_OK || init_vnode_layer() != B_OK
		|| sys_mkdir(true, -1, "/myfs", 0) != B_OK
		|| install_file_system(&fs_entry, "myfs", true, -1) == nullptr)
		abort();
}

class KnownImage {
public:
	static constexpr uint32_t kBlockSize = 1024;
	static constexpr off_t kNumBlocks = 2048;

	// Formats, mounts, fills and unmounts; aborts on any failure (the target
	// cannot run without its image).
	void Build()
	{
		format_parameters parameters;
		parameters.block_size = kBlockSize;
		parameters.name = "fuzz";
		parameters.time = 1700000000;
		VolumeImage formatted;
		if (formatted.Build(kNumBlocks, parameters) != B_OK)
			abort();
		std::vector<uint8_t> zero(size_t(kNumBlocks) * kBlockSize, 0);
		Descriptor fd(MemoryImage(zero));
		if (fd.fd < 0 || formatted.WriteTo(fd.fd) != B_OK)
			abort();
		const std::string device = "/proc/self/fd/" + std::to_string(fd.fd);
		if (sys_mount(true, "myfs", -1, "/myfs", device.c_str(), 0, nullptr, 0) == nullptr
			|| kel_known::Populate(kBlockSize) != B_OK || sys_unmount(true, -1, "/myfs") != B_OK)
			abort();
		fImage = Contents(fd.fd);
		fBlocks.push_back(0);
		for (off_t block = 1; block < kNumBlocks; block++) {
			const uint8_t* data = fImage.data() + block * kBlockSize;
			if (std::any_of(data, data + kBlockSize, [](uint8_t b) { return b != 0; }))
				fBlocks.push_back(block);
		}
	}

	// The known image with the input's patches laid over it.
	std::vector<uint8_t> Patched(ByteReader& input) const
	{
		std::vector<uint8_t> image = fImage;
		while (input.Remaining() > 0) {
			const off_t block = fBlocks[input.Integer(2) % fBlocks.size()];
			const size_t offset = size_t(input.Integer(2) % kBlockSize);
			const size_t length = std::min<size_t>(input.Byte(), kBlockSize - offset);
			std::vector<uint8_t> bytes = input.Bytes(length);
			if (!bytes.empty())
				memcpy(image.data() + size_t(block) * kBlockSize + offset, bytes.data(),
					bytes.size());
		}
		return image;
	}

private:
	std::vector<uint8_t> fImage;
	std::vector<off_t> fBlocks;
};

}  // namespace kel_fuzz
