/*
 * Checks positioned reads and writes on file descriptors, the statuses their failures turn into,
 * disk-style control requests, and two things that can be attached to a descriptor: an interposer
 * that receives its I/O and an overlay that replaces blocks on read. Tests work on a fresh
 * temporary file from the fixture, and many fill it with bytes derived from their offsets, so that
 * data landing in the wrong place shows up as a wrong value. Interposers and overlays are
 * registered by descriptor number outside the fixture, so the tests that install them also remove
 * them before they end.
 */
#include "platform/posio.h"

#include "tests/support/TempDir.h"
#include "tests/support/status_assert.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Gives each test its own empty file, open for reading and writing in a temporary directory.
class PosioTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// A failed assertion here ends SetUp early and leaves fFD at -1, which TearDown has to
		// cope with.
		ASSERT_FALSE(fDir.Path().empty());
		fPath = fDir.File("image");
		fFD = open(fPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
		ASSERT_GE(fFD, 0);
	}

	void TearDown() override
	{
		// GoogleTest runs TearDown even after a fatal failure in SetUp, so there may be no
		// descriptor to close.
		if (fFD >= 0)
			close(fFD);
	}

	// Fills the file with `size` bytes, byte i being i mod 251.
	void FillPattern(size_t size)
	{
		std::vector<uint8_t> data(size);
		// 251 does not divide any block size that is a power of two, so data shifted by a whole
		// block is noticed: offset 0 holds 0, but offset 256 holds 5.
		for (size_t i = 0; i < size; i++)
			data[i] = static_cast<uint8_t>(i % 251);
		// A fatal assertion in a helper leaves only the helper; the calling test carries on.
		ASSERT_EQ(write_pos(fFD, 0, data.data(), size), static_cast<ssize_t>(size));
	}

	kel_test::TempDir fDir;
	std::string fPath;
	int fFD = -1;
};

TEST_F(PosioTest, ReadsStopAtTheEndOfTheFile)
{
	FillPattern(100);
	uint8_t buffer[200];
	// 200 bytes are asked for at 50, but the file ends at 100, so 50 arrive: the values 50 to 99.
	EXPECT_EQ(read_pos(fFD, 50, buffer, sizeof(buffer)), 50);
	EXPECT_EQ(buffer[0], 50);
	EXPECT_EQ(buffer[49], 99);
	// Starting exactly at the end, or far past it, is an ordinary read of nothing and not an
	// error.
	EXPECT_EQ(read_pos(fFD, 100, buffer, sizeof(buffer)), 0);
	EXPECT_EQ(read_pos(fFD, 5000, buffer, sizeof(buffer)), 0);
	EXPECT_EQ(read_pos(fFD, 0, buffer, 0), 0);
}

// The pieces of a vector land in their own buffers, empty pieces included,
// and a read that meets the end of the file fills what it can.
TEST_F(PosioTest, VectorReadAtTheEndFillsThePiecesInOrder)
{
	FillPattern(100);
	uint8_t a[30], b[1], c[50], d[40];
	// The marker value shows whether the read touched d beyond the bytes it reports.
	memset(d, 0xee, sizeof(d));
	struct iovec vec[] = {{a, sizeof(a)}, {b, 0}, {c, sizeof(c)}, {d, sizeof(d)}};
	// From offset 10, a takes 30 bytes (10 to 39), b none, c 50 (40 to 89), and d the last 10 (90
	// to 99), which makes 90. d[10] must keep its marker.
	ASSERT_EQ(readv_pos(fFD, 10, vec, 4), 90);
	EXPECT_EQ(a[0], 10);
	EXPECT_EQ(a[29], 39);
	EXPECT_EQ(c[0], 40);
	EXPECT_EQ(c[49], 89);
	EXPECT_EQ(d[0], 90);
	EXPECT_EQ(d[9], 99);
	EXPECT_EQ(d[10], 0xee);
}

// Longer vectors than one host call takes, with runs of empty pieces.
TEST_F(PosioTest, LongVectorsRoundTrip)
{
	const size_t kPieces = 300;
	std::vector<std::vector<uint8_t>> pieces(kPieces);
	std::vector<struct iovec> vec(kPieces);
	size_t total = 0;
	for (size_t i = 0; i < kPieces; i++) {
		// The first 100 pieces are empty: a host call made of them alone
		// moves nothing and must not be taken for the end.
		size_t size = i < 100 ? 0 : 1 + i % 7;
		// One spare byte gives even an empty piece a real address. The iovec below carries the
		// true length, so the spare byte is not part of the transfer. Piece 100, for example, has
		// 1 + 100 % 7 = 3 bytes.
		pieces[i].resize(size + 1);
		for (size_t j = 0; j < size; j++)
			pieces[i][j] = static_cast<uint8_t>(i * 7 + j);
		vec[i] = {pieces[i].data(), size};
		total += size;
	}
	ASSERT_EQ(writev_pos(fFD, 1000, vec.data(), kPieces), static_cast<ssize_t>(total));

	// Reading back through one flat buffer checks the write by itself. If only the vector read
	// were used, the same mistake in both directions could cancel out.
	std::vector<uint8_t> flat(total);
	ASSERT_EQ(read_pos(fFD, 1000, flat.data(), total), static_cast<ssize_t>(total));
	size_t at = 0;
	for (size_t i = 0; i < kPieces; i++) {
		for (size_t j = 0; j < vec[i].iov_len; j++)
			ASSERT_EQ(flat[at++], static_cast<uint8_t>(i * 7 + j)) << "piece " << i;
	}

	std::vector<std::vector<uint8_t>> back(kPieces);
	std::vector<struct iovec> backVec(kPieces);
	for (size_t i = 0; i < kPieces; i++) {
		back[i].assign(vec[i].iov_len + 1, 0);
		backVec[i] = {back[i].data(), vec[i].iov_len};
	}
	ASSERT_EQ(readv_pos(fFD, 1000, backVec.data(), kPieces), static_cast<ssize_t>(total));
	for (size_t i = 0; i < kPieces; i++)
		ASSERT_EQ(memcmp(back[i].data(), pieces[i].data(), vec[i].iov_len), 0) << "piece " << i;
}

// A write that crosses the file-size limit moves the part below it; the
// caller learns how much, and a write wholly beyond the limit fails.
TEST_F(PosioTest, ShortWriteReportsWhatWasDone)
{
	struct rlimit saved;
	ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
	// The soft limit cannot be raised above the hard one, so a low hard limit may rule out the
	// 4096 bytes set below.
	if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 8192)
		GTEST_SKIP() << "file size limit too low";
	// By default SIGXFSZ kills the process. While it is ignored, the write fails with EFBIG
	// instead.
	void (*savedHandler)(int) = signal(SIGXFSZ, SIG_IGN);
	struct rlimit limit = saved;
	// Only the soft limit is lowered, because an unprivileged process could not raise the hard
	// limit again afterwards.
	limit.rlim_cur = 4096;
	ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);

	uint8_t data[1000];
	memset(data, 0x5a, sizeof(data));
	uint8_t rest[1000];
	memset(rest, 0x6b, sizeof(rest));
	struct iovec vec[] = {{data, sizeof(data)}, {rest, sizeof(rest)}};
	// 4096 - 3000 leaves room for 1096 bytes: all 1000 of data and the first 96 of rest.
	ssize_t crossing = writev_pos(fFD, 3000, vec, 2);
	ssize_t beyond = write_pos(fFD, 5000, data, sizeof(data));

	// Limit and signal handler belong to the whole process, so both are restored before any check
	// that could end the test early.
	setrlimit(RLIMIT_FSIZE, &saved);
	signal(SIGXFSZ, savedHandler);

	EXPECT_EQ(crossing, 1096);
	EXPECT_STATUS(EFBIG_STATUS, static_cast<status_t>(beyond));
	// Slightly larger than the 1096 bytes expected, so a file that had grown past the limit would
	// give a longer read.
	uint8_t check[1100];
	ASSERT_EQ(read_pos(fFD, 3000, check, sizeof(check)), 1096);
	EXPECT_EQ(check[999], 0x5a);
	EXPECT_EQ(check[1000], 0x6b);
	EXPECT_EQ(check[1095], 0x6b);
}

// Large writes of zeros inside the file leave holes that read as zeros;
// anything else (a non-zero byte, a small write, a write past the end)
// lands as bytes.
TEST_F(PosioTest, LargeZeroWritesInsideTheFileBecomeHoles)
{
	constexpr size_t kFileSize = 1 << 20;
	struct zero_write {
		const char* what;
		off_t pos;
		std::vector<size_t> pieces;  // lengths of the vector's pieces
		// The loop below puts the 1 in the last byte of the last piece, so any value other than -1
		// must be the total length minus one, as 131071 is for 2 * 65536.
		off_t nonZeroAt;             // offset in the write of a 1, or -1
		bool hole;
	};
	const zero_write cases[] = {
		{"128 KiB of zeros in two pieces", 4096, {65536, 65536}, -1, true},
		{"exactly 64 KiB", 262144, {65536}, -1, true},
		{"one byte that is not zero", 4096, {65536, 65536}, 131071, false},
		{"a small write", 8192, {32768}, -1, false},
		{"crossing the end of the file", kFileSize - 65536, {131072}, -1, false},
	};
	for (const zero_write& c : cases) {
		SCOPED_TRACE(c.what);
		// Dropping all content first removes the holes and the extra length left by the previous
		// case.
		ASSERT_EQ(ftruncate(fFD, 0), 0);
		// Non-zero bytes make the file occupy real blocks, and make any byte the zero write missed
		// stand out.
		std::vector<uint8_t> ones(kFileSize, 0xff);
		ASSERT_EQ(write_pos(fFD, 0, ones.data(), kFileSize), ssize_t(kFileSize));
		// File systems may put off allocating blocks until data is written out, so st_blocks is
		// compared only after a sync, here and after the write.
		ASSERT_EQ(fdatasync(fFD), 0);
		struct stat before;
		ASSERT_EQ(fstat(fFD, &before), 0);

		std::vector<std::vector<uint8_t>> pieces;
		std::vector<struct iovec> vec;
		size_t total = 0;
		for (size_t length : c.pieces) {
			pieces.emplace_back(length, 0);
			total += length;
		}
		if (c.nonZeroAt >= 0)
			pieces.back().back() = 1;
		for (std::vector<uint8_t>& piece : pieces)
			vec.push_back({piece.data(), piece.size()});
		ASSERT_EQ(writev_pos(fFD, c.pos, vec.data(), vec.size()), ssize_t(total));
		ASSERT_EQ(fdatasync(fFD), 0);

		struct stat after;
		ASSERT_EQ(fstat(fFD, &after), 0);
		// Only the crossing case grows the file: 983040 + 131072 = 1114112 bytes. The others must
		// leave it at 1 MiB.
		EXPECT_EQ(std::max<off_t>(kFileSize, c.pos + off_t(total)), after.st_size);
		// st_blocks counts units of 512 bytes. A hole must give back at least the whole length
		// written, which is 256 units for 128 KiB.
		if (c.hole)
			EXPECT_LE(off_t(after.st_blocks) * 512, off_t(before.st_blocks) * 512 - off_t(total));
		else
			EXPECT_GE(after.st_blocks, before.st_blocks);

		std::vector<uint8_t> back(size_t(after.st_size));
		ASSERT_EQ(read_pos(fFD, 0, back.data(), back.size()), ssize_t(back.size()));
		for (off_t i = 0; i < after.st_size; i++) {
			uint8_t expected = 0xff;
			// Inside the write the offset is never negative, so a nonZeroAt of -1 matches no byte
			// and zeros are expected throughout.
			if (i >= c.pos && i < c.pos + off_t(total))
				expected = i - c.pos == c.nonZeroAt ? 1 : 0;
			ASSERT_EQ(expected, back[size_t(i)]) << "byte " << i;
		}
	}
}

TEST_F(PosioTest, ErrorsAreMappedToStatuses)
{
	uint8_t buffer[16] = {};
	// The I/O calls return either a byte count or a negative status in the same ssize_t, hence the
	// casts.
	EXPECT_STATUS(B_BAD_VALUE, static_cast<status_t>(read_pos(fFD, -1, buffer, 16)));
	EXPECT_STATUS(B_BAD_VALUE, static_cast<status_t>(write_pos(fFD, 0, nullptr, 16)));
	EXPECT_STATUS(B_BAD_VALUE, static_cast<status_t>(readv_pos(fFD, 0, nullptr, 1)));
	EXPECT_STATUS(B_FILE_ERROR, static_cast<status_t>(read_pos(-1, 0, buffer, 16)));

	int readOnly = open(fPath.c_str(), O_RDONLY);
	ASSERT_GE(readOnly, 0);
	// The descriptor itself is valid; it is the missing write access that has to give the same
	// status as a bad descriptor.
	EXPECT_STATUS(B_FILE_ERROR, static_cast<status_t>(write_pos(readOnly, 0, buffer, 16)));
	close(readOnly);

	int pipeEnds[2];
	ASSERT_EQ(pipe(pipeEnds), 0);
	// A pipe has no positions. Only failure is required here, not a particular status.
	EXPECT_LT(read_pos(pipeEnds[0], 0, buffer, 16), 0);
	close(pipeEnds[0]);
	close(pipeEnds[1]);

	const struct {
		int error;
		status_t status;
	} cases[] = {{ENOENT, B_ENTRY_NOT_FOUND}, {ENOSPC, B_DEVICE_FULL},
		{EROFS, B_READ_ONLY_DEVICE}, {EIO, B_IO_ERROR}, {ENOMEM, B_NO_MEMORY},
		{EEXIST, B_FILE_EXISTS}, {ENOTDIR, B_NOT_A_DIRECTORY}, {EISDIR, B_IS_A_DIRECTORY},
		{ENOTEMPTY, B_DIRECTORY_NOT_EMPTY}, {ENAMETOOLONG, B_NAME_TOO_LONG},
		{EMFILE, B_NO_MORE_FDS}, {EXDEV, B_CROSS_DEVICE_LINK}, {ELOOP, B_LINK_LIMIT},
		{EFBIG, EFBIG_STATUS}, {ENODEV, B_NO_SUCH_DEVICE}, {EINVAL, B_BAD_VALUE},
		{EACCES, B_PERMISSION_DENIED}, {0, B_OK}};
	for (const auto& entry : cases) {
		SCOPED_TRACE(entry.error);
		EXPECT_STATUS(entry.status, status_from_errno(entry.error));
	}
	// An error that is not in the table above must still come out negative, or callers would take
	// it for success.
	EXPECT_LT(status_from_errno(EPROTO), 0);
}

TEST_F(PosioTest, GeometryDescribesTheFileAsADisk)
{
	// 1 MiB is 2048 sectors of 512 bytes; the 100 bytes left over do not fill a sector and must
	// not be counted.
	ASSERT_EQ(ftruncate(fFD, 1024 * 1024 + 100), 0);
	device_geometry geometry;
	ASSERT_STATUS(B_OK, device_control(fFD, B_GET_GEOMETRY, &geometry, sizeof(geometry)));
	EXPECT_EQ(geometry.bytes_per_sector, 512u);
	// The division into cylinders, tracks and heads is left open; only their product is fixed.
	// Widening the first factor keeps the multiplication in 64 bits.
	EXPECT_EQ(uint64_t(geometry.cylinder_count) * geometry.sectors_per_track
		* geometry.head_count, 2048u);
	EXPECT_FALSE(geometry.read_only);
	EXPECT_FALSE(geometry.removable);

	int readOnly = open(fPath.c_str(), O_RDONLY);
	ASSERT_GE(readOnly, 0);
	// The same file now reports read_only, so the flag follows how the descriptor was opened.
	ASSERT_STATUS(B_OK, device_control(readOnly, B_GET_GEOMETRY, &geometry, sizeof(geometry)));
	EXPECT_TRUE(geometry.read_only);
	close(readOnly);

	int directory = open(fDir.Path().c_str(), O_RDONLY | O_DIRECTORY);
	ASSERT_GE(directory, 0);
	EXPECT_STATUS(B_BAD_VALUE, device_control(directory, B_GET_GEOMETRY, &geometry,
		sizeof(geometry)));
	close(directory);
	// A buffer too small for the structure is refused, as is a null one.
	EXPECT_STATUS(B_BAD_VALUE, device_control(fFD, B_GET_GEOMETRY, &geometry, 4));
	EXPECT_STATUS(B_BAD_VALUE, device_control(fFD, B_GET_GEOMETRY, nullptr, sizeof(geometry)));
}

TEST_F(PosioTest, CacheAndFlushRequests)
{
	FillPattern(4096);
	EXPECT_STATUS(B_OK, device_control(fFD, B_DISABLE_FILE_CACHE, nullptr, 0));
	EXPECT_STATUS(B_OK, device_control(fFD, B_FLUSH_DRIVE_CACHE, nullptr, 0));
	EXPECT_STATUS(B_OK, flush_device_file(fFD));
	EXPECT_STATUS(B_BAD_VALUE, device_control(fFD, 12345, nullptr, 0));
	EXPECT_STATUS(B_FILE_ERROR, flush_device_file(-1));
}

// Counts what reaches it and lets it through.
struct counting_interposer {
	// Its context must point back to the enclosing counter, since the callbacks find their counts
	// through it. The counter therefore has to outlive its installation.
	io_interposer base;
	int reads = 0;
	int writes = 0;
	int flushes = 0;
	size_t bytesWritten = 0;
};

// Passes the request on through the direct variant, because the ordinary call on this descriptor
// is what leads here.
ssize_t count_read(io_interposer* self, int fd, off_t pos, const struct iovec* vec, size_t count)
{
	static_cast<counting_interposer*>(self->context)->reads++;
	return readv_pos_direct(fd, pos, vec, count);
}

// Adds up the lengths requested before the write takes place, so bytesWritten would include bytes
// that a short write left out.
ssize_t count_write(io_interposer* self, int fd, off_t pos, const struct iovec* vec, size_t count)
{
	counting_interposer* counter = static_cast<counting_interposer*>(self->context);
	counter->writes++;
	for (size_t i = 0; i < count; i++)
		counter->bytesWritten += vec[i].iov_len;
	return writev_pos_direct(fd, pos, vec, count);
}

status_t count_flush(io_interposer* self, int fd)
{
	static_cast<counting_interposer*>(self->context)->flushes++;
	return flush_device_file_direct(fd);
}

TEST_F(PosioTest, InterposerSeesTheIoOfItsDescriptorOnly)
{
	counting_interposer counter;
	counter.base = {count_read, count_write, count_flush, &counter};
	int other = open(fDir.File("other").c_str(), O_RDWR | O_CREAT, 0644);
	ASSERT_GE(other, 0);
	ASSERT_STATUS(B_OK, set_io_interposer(fFD, &counter.base));

	uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
	struct iovec vec[] = {{data, 4}, {data + 4, 6}};
	// A vector write counts once, however many pieces it has, so these two calls give 2 writes and
	// 20 bytes. The write to the other descriptor must not be counted.
	EXPECT_EQ(write_pos(fFD, 0, data, 10), 10);
	EXPECT_EQ(writev_pos(fFD, 10, vec, 2), 10);
	EXPECT_EQ(write_pos(other, 0, data, 10), 10);
	uint8_t back[20];
	EXPECT_EQ(read_pos(fFD, 0, back, 20), 20);
	EXPECT_STATUS(B_OK, flush_device_file(fFD));
	// A drive cache flush reaches the same callback as flush_device_file, which brings the flush
	// count to 2.
	EXPECT_STATUS(B_OK, device_control(fFD, B_FLUSH_DRIVE_CACHE, nullptr, 0));
	EXPECT_STATUS(B_OK, flush_device_file(other));

	EXPECT_EQ(counter.writes, 2);
	EXPECT_EQ(counter.bytesWritten, 20u);
	EXPECT_EQ(counter.reads, 1);
	EXPECT_EQ(counter.flushes, 2);

	ASSERT_STATUS(B_OK, set_io_interposer(fFD, nullptr));
	EXPECT_EQ(write_pos(fFD, 0, data, 10), 10);
	EXPECT_EQ(counter.writes, 2);
	close(other);
}

TEST_F(PosioTest, InterposerTableIsBounded)
{
	counting_interposer counter;
	counter.base = {nullptr, count_write, nullptr, &counter};
	EXPECT_STATUS(B_BAD_VALUE, set_io_interposer(-1, &counter.base));
	int installed = 0;
	status_t status = B_OK;
	// These numbers are only keys in the table and the test opens no files for them. The loop
	// stops at the first refusal, so the entries made are exactly 1000 to 1000 + installed - 1.
	for (int fd = 1000; fd < 1100 && status == B_OK; fd++) {
		status = set_io_interposer(fd, &counter.base);
		if (status == B_OK)
			installed++;
	}
	EXPECT_STATUS(B_BUSY, status);
	EXPECT_GT(installed, 0);
	// Entries left behind would use up room that later tests in the same process need.
	for (int fd = 1000; fd < 1000 + installed; fd++)
		EXPECT_STATUS(B_OK, set_io_interposer(fd, nullptr));
	// A slot left empty lets the call through untouched.
	ASSERT_STATUS(B_OK, set_io_interposer(fFD, &counter.base));
	EXPECT_STATUS(B_OK, flush_device_file(fFD));
	ASSERT_STATUS(B_OK, set_io_interposer(fFD, nullptr));
}

// An overlay of two 16-byte blocks (2 and 5) over a file of 160 pattern
// bytes: a read gets the overlay's bytes wherever it touches those blocks,
// in whatever pieces its vector has, and the file's elsewhere; a write is
// refused and changes nothing; removing the overlay shows the file again.
TEST_F(PosioTest, ReadOverlayPatchesReadsAndRefusesWrites)
{
	// All 160 offsets are below 251, so each file byte equals its own offset.
	FillPattern(160);
	// With 16-byte blocks, block 2 covers offsets 32 to 47 and block 5 covers 80 to 95. Their
	// contents lie one after the other in data, in the order of this list.
	const int64_t blocks[] = {2, 5};
	std::vector<uint8_t> data(32);
	// The values 200 to 231 do not occur in the file, so each byte read shows which source it came
	// from.
	for (size_t i = 0; i < data.size(); i++)
		data[i] = static_cast<uint8_t>(200 + i);
	const read_overlay overlay = {16, 2, blocks, data.data()};

	// The expected bytes at `pos` with the overlay on.
	auto expected = [&](off_t pos) -> uint8_t {
		if (pos >= 32 && pos < 48)
			return data[size_t(pos - 32)];
		if (pos >= 80 && pos < 96)
			return data[size_t(16 + pos - 80)];
		return static_cast<uint8_t>(pos % 251);
	};
	ASSERT_STATUS(B_OK, set_read_overlay(fFD, &overlay));
	struct Read {
		off_t pos;
		std::vector<size_t> pieces;
	};
	// The split read covers 30 to 100: its first piece (30 to 33) begins in the file and ends in
	// block 2, and its last (41 to 100) runs over all of block 5.
	const Read reads[] = {
		{0, {160}},          // everything at once
		{40, {3}},           // inside one block
		{30, {4, 0, 7, 60}}, // across both blocks, in pieces, one empty
		{90, {100}},         // a block's end, then the end of the file
		{48, {32}},          // between the blocks: the file only
	};
	for (const Read& read : reads) {
		SCOPED_TRACE(read.pos);
		size_t total = 0;
		for (size_t piece : read.pieces)
			total += piece;
		std::vector<uint8_t> buffer(total, 0);
		std::vector<struct iovec> vec;
		size_t at = 0;
		for (size_t piece : read.pieces) {
			vec.push_back({buffer.data() + at, piece});
			at += piece;
		}
		// The read of 100 bytes at 90 can deliver only the 70 that the file still has; the overlay
		// does not lengthen the file.
		const size_t inFile = read.pos + total > 160 ? size_t(160 - read.pos) : total;
		ASSERT_EQ(ssize_t(inFile), readv_pos(fFD, read.pos, vec.data(), vec.size()));
		for (size_t i = 0; i < inFile; i++)
			ASSERT_EQ(expected(read.pos + off_t(i)), buffer[i]) << "byte " << read.pos + off_t(i);
	}

	const uint8_t byte = 7;
	// Offset 0 lies outside both blocks and is refused all the same: the overlay makes the whole
	// descriptor read-only.
	EXPECT_EQ(ssize_t(B_READ_ONLY_DEVICE), write_pos(fFD, 0, &byte, 1));
	EXPECT_EQ(ssize_t(B_READ_ONLY_DEVICE), write_pos(fFD, 32, &byte, 1));
	ASSERT_STATUS(B_OK, set_read_overlay(fFD, nullptr));
	std::vector<uint8_t> file(160);
	// Shows both that the refused writes left the file alone and that the overlay's bytes never
	// reached it.
	ASSERT_EQ(160, read_pos(fFD, 0, file.data(), file.size()));
	for (size_t i = 0; i < file.size(); i++)
		ASSERT_EQ(static_cast<uint8_t>(i % 251), file[i]) << "byte " << i;
}

TEST_F(PosioTest, ReadOverlayIsCheckedAndItsTableBounded)
{
	const int64_t unordered[] = {5, 2};
	const int64_t repeated[] = {3, 3};
	const int64_t good[] = {1};
	const uint8_t data[32] = {};
	// The descriptor is checked even when the request is only to remove an overlay.
	EXPECT_STATUS(B_BAD_VALUE, set_read_overlay(-1, nullptr));
	// Block numbers must rise strictly, so a repeated one is as wrong as a falling one. A block
	// size of zero and a missing block list are refused too.
	const read_overlay bad[] = {
		{16, 2, unordered, data},
		{16, 2, repeated, data},
		{0, 1, good, data},
		{16, 1, nullptr, data},
	};
	for (const read_overlay& overlay : bad)
		EXPECT_STATUS(B_BAD_VALUE, set_read_overlay(fFD, &overlay));
	const read_overlay overlay = {16, 1, good, data};
	int installed = 0;
	status_t status = B_OK;
	// Sixteen overlays fit, so 1000 to 1015 are accepted and 1016 gets B_BUSY.
	for (int fd = 1000; fd < 1100 && status == B_OK; fd++) {
		status = set_read_overlay(fd, &overlay);
		if (status == B_OK)
			installed++;
	}
	EXPECT_STATUS(B_BUSY, status);
	EXPECT_EQ(16, installed);
	for (int fd = 1000; fd < 1000 + installed; fd++)
		EXPECT_STATUS(B_OK, set_read_overlay(fd, nullptr));
	// Every slot is free again, and nothing is left on this descriptor.
	FillPattern(32);
	// Offset 17 lies in block 1, which the overlay above would fill with zeros. Reading 17 shows
	// that neither the rejected overlays nor the removed ones affect this descriptor.
	uint8_t byte = 0;
	ASSERT_EQ(1, read_pos(fFD, 17, &byte, 1));
	EXPECT_EQ(17, byte);
}

}  // namespace
