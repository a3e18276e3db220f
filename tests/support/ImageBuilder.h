// Builds small volume images for tests: a super block, a block bitmap with the
// reserved area (super block, bitmap, log) marked, and an empty log, in a
// sparse host file.  Nothing else (no root directory, no indices) is written.
//
// The bitmap is kept in memory while a test shapes it (MarkUsed/MarkFree),
// then written with the super block by Write.  CountUsedInImage reads the
// bitmap of an image file back, so that a test can compare what reached the
// disk.
//
// Such an image has no root directory and does not mount.  A test that mounts
// lets the formatter (tools/Formatter.h) make the volume and Loads its super
// block and bitmap here: it then shapes the bitmap of a complete volume, and
// Write changes only the super block and bitmap of that image.
#pragma once

#include "core/kel.h"
#include "platform/types.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace kel_test {

struct ImageLayout {
	uint32_t block_size = 1024;
	uint32_t ag_shift = 13;     // blocks per allocation group: 1 << ag_shift
	off_t num_blocks = 20000;
	uint16_t log_length = 64;
};

// "1024-byte blocks, 20000 blocks, groups of 2^13, log of 64", for test
// output in place of the struct's raw bytes.
void PrintTo(const ImageLayout& layout, std::ostream* stream);
// A test-name part made of the layout: "B1024_N20000_G13_L64".
std::string LayoutName(const ImageLayout& layout);

class ImageBuilder {
public:
	explicit ImageBuilder(const ImageLayout& layout);

	// Replaces layout, super block and bitmap with those of the image at
	// `path` (a volume the formatter made, say).  Afterwards Write and
	// WriteKeepingUsedBlocks rewrite only super block and bitmap of the file
	// they are given and keep its other blocks (the nodes).  B_OK;
	// B_BAD_VALUE when the file holds no valid super block; B_IO_ERROR or the
	// host error when it cannot be read.  On failure nothing changes.
	status_t Load(const std::string& path);

	disk_super_block& SuperBlock() { return fSuperBlock; }
	const ImageLayout& Layout() const { return fLayout; }

	int32_t NumGroups() const { return fSuperBlock.num_ags; }
	uint32_t BlocksPerGroup() const { return 1u << fLayout.ag_shift; }
	// The first block after super block, bitmap and log.
	off_t ReservedBlocks() const;

	void MarkUsed(off_t block, off_t count = 1);
	void MarkFree(off_t block, off_t count = 1);
	bool IsUsed(off_t block) const;
	// Used blocks of the volume (bits past num_blocks do not count).
	off_t CountUsed() const;
	// Free blocks of one group.
	off_t CountFree(int32_t group) const;

	// Sets used_blocks from the bitmap and writes super block and bitmap into
	// a sparse file of num_blocks blocks (truncated first unless the builder
	// was Loaded).  B_OK or the host error.
	status_t Write(const std::string& path);
	// As Write, but keeps the used_blocks the test put into SuperBlock().
	status_t WriteKeepingUsedBlocks(const std::string& path);

	// The used blocks of the bitmap stored in `path`, for a volume of this
	// layout.  -1 on a read error.
	off_t CountUsedInImage(const std::string& path) const;

private:
	status_t WriteFile(const std::string& path) const;

	ImageLayout fLayout;
	disk_super_block fSuperBlock;
	bool fLoaded = false;  // Write keeps the image's other blocks
	std::vector<uint32_t> fBitmap;  // the on-disk bitmap of every group, in order
};

// A file name in the test's temporary directory, removed with the object.
class TempImage {
public:
	explicit TempImage(const char* stem);
	~TempImage();

	TempImage(const TempImage&) = delete;
	TempImage& operator=(const TempImage&) = delete;

	const std::string& Path() const { return fPath; }
	// The whole file, for byte-by-byte comparison.
	std::vector<uint8_t> Contents() const;

private:
	std::string fPath;
};

}  // namespace kel_test
