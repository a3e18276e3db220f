// file_load: the file shapes of fuse_floor.sh, done with plain system calls
// from one process and timed inside it, so that no process start or shell
// loop is part of a figure:
//
//   file_load create DIR COUNT SIZE   COUNT new files DIR/f0 ... of SIZE bytes
//   file_load remove DIR COUNT        unlinks DIR/f0 ... DIR/f(COUNT-1)
//   file_load write FILE MIB          MIB MiB into a new FILE in 4 KiB writes,
//                                     then fsync and close
//
// Each prints the seconds the calls took (from the first call to the end of
// the last), or says what failed and exits 1: a figure is only printed for
// work that was done.  Every block and file written has its own content, so
// no layer can save work on repeats.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr size_t kWriteSize = 4096;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

double now_seconds()
{
	timespec time;
	clock_gettime(CLOCK_MONOTONIC, &time);
	return double(time.tv_sec) + double(time.tv_nsec) / 1e9;
}

// Random bytes, made before any timer starts; what is written is taken from
// here with its serial number stamped in front, so that every block or file
// differs at almost no cost inside the timed loop.
class Pool {
public:
	explicit Pool(size_t pieceSize)
		:
		fPieceSize(pieceSize),
		fBytes(pieceSize * kPieces + sizeof(uint64_t))
	{
		uint64_t state = 0x2545F4914F6CDD1Dull;
		for (unsigned char& byte : fBytes) {
			state ^= state << 13;
			state ^= state >> 7;
			state ^= state << 17;
			byte = static_cast<unsigned char>(state >> 24);
		}
	}

	// The piece for `serial`, valid until the next call.
	const unsigned char* Piece(uint64_t serial)
	{
		unsigned char* piece = fBytes.data() + (serial % kPieces) * fPieceSize;
		if (fPieceSize >= sizeof(serial))
			memcpy(piece, &serial, sizeof(serial));
		return piece;
	}

private:
	static constexpr size_t kPieces = 256;

	size_t fPieceSize;
	std::vector<unsigned char> fBytes;
};

bool fail(const char* call, const std::string& path)
{
	fprintf(stderr, "file_load: %s %s: %s\n", call, path.c_str(), strerror(errno));
	return false;
}

// Writes `size` bytes at the file's position; short writes go on.
bool write_all(int fd, const unsigned char* data, size_t size, const std::string& path)
{
	size_t done = 0;
	while (done < size) {
		ssize_t wrote = write(fd, data + done, size - done);
		if (wrote < 0 && errno == EINTR)
			continue;
		if (wrote <= 0)
			return fail("write", path);
		done += size_t(wrote);
	}
	return true;
}

std::string numbered(const char* dir, long index)
{
	return std::string(dir) + "/f" + std::to_string(index);
}

bool create_files(const char* dir, long count, size_t size, Pool* pool)
{
	for (long i = 0; i < count; i++) {
		const std::string path = numbered(dir, i);
		int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
		if (fd < 0)
			return fail("open", path);
		bool written = size == 0 || write_all(fd, pool->Piece(uint64_t(i)), size, path);
		if (close(fd) != 0)
			return fail("close", path);
		if (!written)
			return false;
	}
	return true;
}

bool remove_files(const char* dir, long count)
{
	for (long i = 0; i < count; i++) {
		const std::string path = numbered(dir, i);
		if (unlink(path.c_str()) != 0)
			return fail("unlink", path);
	}
	return true;
}

bool write_stream(const char* path, long mebibytes, Pool* pool)
{
	const long blocks = mebibytes * long(1 << 20) / long(kWriteSize);
	int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
	if (fd < 0)
		return fail("open", path);
	bool written = true;
	for (long i = 0; i < blocks && written; i++) {
		written = write_all(fd, pool->Piece(uint64_t(i)), kWriteSize, path);
	}
	if (written && fsync(fd) != 0)
		written = fail("fsync", path);
	if (close(fd) != 0)
		return fail("close", path);
	return written;
}

// Reads a count or a size; false for anything but a whole number >= 0.
bool parse_count(const char* text, long* value)
{
	char* end = nullptr;
	errno = 0;
	long parsed = strtol(text, &end, 10);
	if (errno != 0 || end == text || *end != '\0' || parsed < 0)
		return false;
	*value = parsed;
	return true;
}

int usage()
{
	fprintf(stderr,
		"usage: file_load create DIR COUNT SIZE | remove DIR COUNT | write FILE MIB\n");
	return kExitUsage;
}

}  // namespace

int main(int argc, char** argv)
{
	if (argc < 4)
		return usage();
	const std::string command = argv[1];
	long first = 0;
	long second = 0;
	if (!parse_count(argv[3], &first))
		return usage();
	double start = 0;
	bool done = false;
	if (command == "create" && argc == 5 && parse_count(argv[4], &second)) {
		Pool pool(static_cast<size_t>(second));
		start = now_seconds();
		done = create_files(argv[2], first, size_t(second), &pool);
	} else if (command == "remove" && argc == 4) {
		start = now_seconds();
		done = remove_files(argv[2], first);
	} else if (command == "write" && argc == 4) {
		Pool pool(kWriteSize);
		start = now_seconds();
		done = write_stream(argv[2], first, &pool);
	} else {
		return usage();
	}
	const double seconds = now_seconds() - start;
	if (!done)
		return kExitFailure;
	printf("%.6f\n", seconds);
	return 0;
}
