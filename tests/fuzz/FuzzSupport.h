// What the fuzz targets share: a byte reader over the fuzzer's input, images
// held in anonymous memory files, and the stop for a broken promise.
//
// A target checks the promises of the code under test (an image left alone
// by a refused replay, a table terminated where the count says) with
// FUZZ_CHECK: a failed check prints what broke and aborts, which libFuzzer
// reports like any crash and keeps the input as an artifact.
#pragma once

#include "platform/posio.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#define FUZZ_CHECK(condition, ...) \
	do { \
		if (!(condition)) { \
			fprintf(stderr, "fuzz check failed at %s:%d: %s: ", __FILE__, __LINE__, \
				#condition); \
			fprintf(stderr, __VA_ARGS__); \
			fprintf(stderr, "\n"); \
			abort(); \
		} \
	} while (false)

namespace kel_fuzz {

// Takes values off the front of the input; past its end every value is 0 and
// every byte string empty.
class ByteReader {
public:
	ByteReader(const uint8_t* data, size_t size) : fData(data), fSize(size) {}

	size_t Remaining() const { return fSize; }
	const uint8_t* Position() const { return fData; }

	uint8_t Byte() { return uint8_t(Integer(1)); }

	// `bytes` (at most 8) little-endian bytes.
	uint64_t Integer(size_t bytes)
	{
		uint64_t value = 0;
		for (size_t i = 0; i < bytes && fSize > 0; i++) {
			value |= uint64_t(*fData) << (8 * i);
			fData++;
			fSize--;
		}
		return value;
	}

	// The bytes up to the next 0 byte (which is consumed) or the end.
	std::string Text()
	{
		const void* zero = memchr(fData, 0, fSize);
		size_t length = zero != nullptr ? size_t(static_cast<const uint8_t*>(zero) - fData) : fSize;
		std::string text(reinterpret_cast<const char*>(fData), length);
		Skip(zero != nullptr ? length + 1 : length);
		return text;
	}

	// At most `length` bytes.
	std::vector<uint8_t> Bytes(size_t length)
	{
		if (length > fSize)
			length = fSize;
		std::vector<uint8_t> bytes(fData, fData + length);
		Skip(length);
		return bytes;
	}

	std::vector<uint8_t> Rest() { return Bytes(fSize); }

private:
	void Skip(size_t length)
	{
		fData += length;
		fSize -= length;
	}

	const uint8_t* fData;
	size_t fSize;
};

// A descriptor of an anonymous memory file holding `image`; -1 on failure.
inline int MemoryImage(const std::vector<uint8_t>& image)
{
	int fd = memfd_create("kel-fuzz", MFD_CLOEXEC);
	if (fd < 0)
		return -1;
	if (write_pos(fd, 0, image.data(), image.size()) != ssize_t(image.size())) {
		close(fd);
		return -1;
	}
	return fd;
}

// The whole contents of a descriptor (empty on a read error).
inline std::vector<uint8_t> Contents(int fd)
{
	off_t size = lseek(fd, 0, SEEK_END);
	std::vector<uint8_t> data(size > 0 ? size_t(size) : 0);
	if (read_pos(fd, 0, data.data(), data.size()) != ssize_t(data.size()))
		data.clear();
	return data;
}

// Closes the descriptor at the end of the scope.
struct Descriptor {
	explicit Descriptor(int value) : fd(value) {}
	~Descriptor()
	{
		if (fd >= 0)
			close(fd);
	}
	Descriptor(const Descriptor&) = delete;
	Descriptor& operator=(const Descriptor&) = delete;
	int fd;
};

}  // namespace kel_fuzz
