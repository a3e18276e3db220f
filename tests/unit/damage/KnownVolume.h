// The known contents the damaged-image suite and the mount fuzz target start
// from, made through the system calls on a volume mounted at "/myfs":
//
//   /myfs/small       100 bytes in one direct run, with two small attributes
//   /myfs/big         kBigBlocks blocks written one block per open, each time
//                     after a filler took the next free block, so that its
//                     runs outgrow the direct ones and reach the indirect array
//   /myfs/fill/fNNN   the fillers (one block each)
//   /myfs/dir/entry-NNN-...  kDirEntries empty files: a multi-level tree
//   /myfs/link        a symbolic link to "small"
//   /myfs/attrs       a file with an attribute too large for the small data
//                     (kept in an attribute inode under an attribute directory)
//
// Header only, so that the fuzz target can use it without a library.
#pragma once

#include "kernel/fsproto.h"
#include "kernel/syscalls.h"
#include "core/kel.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kel_known {

constexpr int kBigBlocks = 40;
constexpr int kDirEntries = 160;
constexpr size_t kSmallSize = 100;
constexpr size_t kLargeAttributeSize = 3000;
constexpr uint32_t kRawType = 0x52415754;  // "RAWT"

inline std::vector<uint8_t> Pattern(size_t size, uint32_t seed)
{
	std::vector<uint8_t> data(size);
	uint32_t x = seed * 2654435761u + 1;
	for (size_t i = 0; i < size; i++) {
		x = x * 1103515245u + 12345u;
		data[i] = uint8_t(x >> 16);
	}
	return data;
}

// Opens `path` with `mode`, writes `data` at the end, closes.
inline status_t Append(const std::string& path, int mode, const std::vector<uint8_t>& data)
{
	int fd = sys_open(true, -1, path.c_str(), mode, 0644, false);
	if (fd < 0)
		return fd;
	status_t status = B_OK;
	if (sys_lseek(true, fd, 0, SEEK_END) < 0)
		status = B_ERROR;
	size_t done = 0;
	while (status == B_OK && done < data.size()) {
		ssize_t written = sys_write(true, fd, data.data() + done, data.size() - done);
		if (written <= 0)
			status = written < 0 ? status_t(written) : B_ERROR;
		else
			done += size_t(written);
	}
	status_t closed = sys_close(true, fd);
	return status != B_OK ? status : closed;
}

inline status_t WriteAttribute(const std::string& path, const char* name, uint32_t type,
	const std::vector<uint8_t>& value)
{
	int fd = sys_open(true, -1, path.c_str(), OPEN_READ_WRITE, 0, false);
	if (fd < 0)
		return fd;
	ssize_t written = sys_write_attr(true, fd, name, int(type), value.data(), value.size(), 0);
	status_t closed = sys_close(true, fd);
	if (written < 0)
		return status_t(written);
	if (size_t(written) != value.size())
		return B_ERROR;
	return closed;
}

// Fills the volume mounted at "/myfs" (block size `blockSize`).
inline status_t Populate(uint32_t blockSize)
{
	const int create = OPEN_CREATE | OPEN_READ_WRITE;
	status_t status = Append("/myfs/small", create, Pattern(kSmallSize, 1));
	if (status == B_OK)
		status = WriteAttribute("/myfs/small", "note", KEL_STRING_TYPE, {'h', 'i', 0});
	if (status == B_OK)
		status = WriteAttribute("/myfs/small", "count", KEL_INT32_TYPE, {7, 0, 0, 0});

	if (status == B_OK)
		status = sys_mkdir(true, -1, "/myfs/fill", 0755);
	for (int i = 0; status == B_OK && i < kBigBlocks; i++) {
		status = Append("/myfs/big", create, Pattern(blockSize, 100 + i));
		char name[64];
		snprintf(name, sizeof(name), "/myfs/fill/f%03d", i);
		if (status == B_OK)
			status = Append(name, create, Pattern(blockSize, 200 + i));
	}

	if (status == B_OK)
		status = sys_mkdir(true, -1, "/myfs/dir", 0755);
	for (int i = 0; status == B_OK && i < kDirEntries; i++) {
		char name[96];
		snprintf(name, sizeof(name), "/myfs/dir/entry-%03d-with-a-longer-name", i);
		int fd = sys_open(true, -1, name, create, 0644, false);
		status = fd < 0 ? fd : sys_close(true, fd);
	}

	if (status == B_OK)
		status = sys_symlink(true, "small", -1, "/myfs/link");
	if (status == B_OK)
		status = Append("/myfs/attrs", create, Pattern(10, 3));
	if (status == B_OK) {
		status = WriteAttribute("/myfs/attrs", "large", kRawType,
			Pattern(kLargeAttributeSize, 4));
	}
	if (status == B_OK)
		status = sys_sync();
	return status;
}

}  // namespace kel_known
