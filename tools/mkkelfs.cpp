// mkkelfs: makes a fresh, clean kelfs volume on an image file or a device.
//
//     mkkelfs [-b BLOCK_SIZE] [-n NAME] [-f] IMAGE [SIZE]
//     mkkelfs -h | --help | -V | --version
//
// BLOCK_SIZE is 1024, 2048, 4096 or 8192 (default 2048).  SIZE is a number
// of bytes with an optional suffix K, M, G or T (also KiB, MiB, GiB, TiB;
// powers of 1024); without it an
// existing file or device keeps its size.  A new image, or an image file given
// a SIZE, is sized with ftruncate, so it stays sparse.  An image whose first
// blocks hold anything (a file system of any kind, or other data) is only
// overwritten with -f; an image another program has mounted for writing is
// never touched.  Every check is made before anything is created or written:
// on an error the image is left as it was.
//
// Exit status: 0 on success, 2 for a command line that is wrong in itself,
// 1 when the volume cannot be made on this image.

#include "tools/Formatter.h"

#include "platform/posio.h"
#include "platform/status.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef KELFS_VERSION
#error "KELFS_VERSION names the release"
#endif

static const char kUsage[] = "usage: mkkelfs [-b BLOCK_SIZE] [-n NAME] [-f] IMAGE [SIZE]";

static const char kHelp[] =
	"Makes a fresh kelfs volume in IMAGE, a file (made when missing) or a block device.\n"
	"    -b BLOCK_SIZE    1024, 2048, 4096 or 8192 bytes (default 2048)\n"
	"    -n NAME          the volume's name (at most 31 bytes)\n"
	"    -f               overwrite a kelfs volume the image already holds\n"
	"    -h, --help       this text\n"
	"    -V, --version    the version\n"
	"SIZE is a number of bytes with an optional suffix K, M, G or T (or KiB, MiB,\n"
	"GiB, TiB: powers of 1024); without it an existing image keeps its size.\n";

enum exit_code {
	kExitOK = 0,
	kExitFailed = 1,
	kExitUsage = 2,
};

struct options {
	uint32_t block_size = KEL_DEFAULT_BLOCK_SIZE;
	std::string name = format_parameters().name;
	bool force = false;
	const char* image = nullptr;
	bool has_size = false;
	off_t size = 0;
};

static int fail(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));

static int fail(int code, const char* format, ...)
{
	va_list args;
	va_start(args, format);
	fputs("mkkelfs: ", stderr);
	vfprintf(stderr, format, args);
	fputc('\n', stderr);
	va_end(args);
	return code;
}

static const char* errno_text(int error)
{
	return status_text(status_from_errno(error));
}

// A number of bytes with an optional suffix K, M, G or T, alone or as KiB,
// MiB, GiB, TiB (any case of the letter).
static bool parse_size(const char* text, off_t& size)
{
	if (text[0] < '0' || text[0] > '9')
		return false;
	errno = 0;
	char* end;
	unsigned long long value = strtoull(text, &end, 10);
	if (errno != 0)
		return false;
	unsigned shift = 0;
	if (*end != '\0') {
		switch (*end) {
			case 'K': case 'k': shift = 10; break;
			case 'M': case 'm': shift = 20; break;
			case 'G': case 'g': shift = 30; break;
			case 'T': case 't': shift = 40; break;
			default: return false;
		}
		if (end[1] != '\0' && strcmp(end + 1, "iB") != 0)
			return false;
	}
	if (value == 0 || value > (unsigned long long)(INT64_MAX) >> shift)
		return false;
	size = off_t(value << shift);
	return true;
}

static bool parse_block_size(const char* text, uint32_t& blockSize)
{
	char* end;
	errno = 0;
	unsigned long value = strtoul(text, &end, 10);
	if (errno != 0 || end == text || *end != '\0' || !is_supported_block_size(uint32_t(value))
		|| value > 8192)
		return false;
	blockSize = uint32_t(value);
	return true;
}

// Answers kExitOK, or the exit code after the error has been printed.
static int parse_arguments(int argc, char** argv, options& options)
{
	static const struct option kLongOptions[] = {
		{"help", no_argument, nullptr, 'h'},
		{"version", no_argument, nullptr, 'V'},
		{nullptr, 0, nullptr, 0},
	};
	opterr = 0;
	int option;
	while ((option = getopt_long(argc, argv, "b:n:fhV", kLongOptions, nullptr)) != -1) {
		switch (option) {
			case 'b':
				if (!parse_block_size(optarg, options.block_size)) {
					return fail(kExitUsage,
						"unsupported block size '%s' (use 1024, 2048, 4096 or 8192)", optarg);
				}
				break;
			case 'n':
				options.name = optarg;
				if (options.name.size() >= KEL_SUPER_BLOCK_NAME_LENGTH) {
					return fail(kExitUsage, "volume name '%s' is longer than %d bytes", optarg,
						int(KEL_SUPER_BLOCK_NAME_LENGTH - 1));
				}
				break;
			case 'f':
				options.force = true;
				break;
			case 'h':
				printf("%s\n%s", kUsage, kHelp);
				return -1;
			case 'V':
				printf("mkkelfs (kelfs) %s\n", KELFS_VERSION);
				return -1;
			default:
				if (optopt == 'b' || optopt == 'n')
					return fail(kExitUsage, "option -%c needs a value (%s)", optopt, kUsage);
				if (optopt == 0)
					return fail(kExitUsage, "unknown option %s (%s)", argv[optind - 1], kUsage);
				return fail(kExitUsage, "unknown option -%c (%s)", optopt, kUsage);
		}
	}

	int remaining = argc - optind;
	if (remaining < 1)
		return fail(kExitUsage, "no IMAGE given (%s)", kUsage);
	if (remaining > 2)
		return fail(kExitUsage, "too many arguments (%s)", kUsage);
	options.image = argv[optind];
	if (remaining == 2) {
		if (!parse_size(argv[optind + 1], options.size)) {
			return fail(kExitUsage,
				"invalid SIZE '%s' (a number of bytes with an optional K, M, G or T suffix)",
				argv[optind + 1]);
		}
		options.has_size = true;
	}
	return kExitOK;
}

// The image as it stands before anything is changed.
struct target {
	bool exists = false;
	bool is_device = false;
	off_t current_size = 0;
};

static int inspect_target(const options& options, target& target)
{
	struct stat info;
	if (stat(options.image, &info) != 0) {
		if (errno != ENOENT)
			return fail(kExitFailed, "%s: %s", options.image, errno_text(errno));
		if (!options.has_size) {
			return fail(kExitUsage, "%s does not exist; give a SIZE to create it",
				options.image);
		}
		return kExitOK;
	}

	target.exists = true;
	if (S_ISREG(info.st_mode)) {
		target.current_size = info.st_size;
		return kExitOK;
	}
	if (!S_ISBLK(info.st_mode))
		return fail(kExitFailed, "%s is not a regular file or a block device", options.image);

	target.is_device = true;
	int fd = open(options.image, O_RDONLY);
	if (fd < 0)
		return fail(kExitFailed, "cannot open %s: %s", options.image, errno_text(errno));
	target.current_size = lseek(fd, 0, SEEK_END);
	close(fd);
	if (target.current_size < 0)
		return fail(kExitFailed, "cannot size %s: %s", options.image, errno_text(errno));
	if (options.has_size && options.size > target.current_size) {
		return fail(kExitFailed, "%s: SIZE %lld exceeds the device's %lld bytes",
			options.image, (long long)options.size, (long long)target.current_size);
	}
	return kExitOK;
}

// What an existing image holds, recognised by the magic numbers of the file
// systems and containers a user is most likely to keep data in.  Each is
// looked for at its own place; the first that matches names the contents.
struct signature {
	const char* type;
	off_t offset;
	const char* magic;
	size_t length;
};

const signature kSignatures[] = {
	{"an xfs file system", 0, "XFSB", 4},
	{"a LUKS encrypted volume", 0, "LUKS\xba\xbe", 6},
	{"a squashfs file system", 0, "hsqs", 4},
	{"an NTFS file system", 3, "NTFS    ", 8},
	{"an exFAT file system", 3, "EXFAT   ", 8},
	{"a FAT file system", 54, "FAT1", 4},
	{"a FAT file system", 82, "FAT32   ", 8},
	{"a GPT partition table", 512, "EFI PART", 8},
	{"a swap area", 4096 - 10, "SWAPSPACE2", 10},
	{"a swap area", 4096 - 10, "SWAP-SPACE", 10},
	{"a swap area", 16384 - 10, "SWAPSPACE2", 10},
	{"a swap area", 65536 - 10, "SWAPSPACE2", 10},
	{"an ISO 9660 file system", 32769, "CD001", 5},
	{"a btrfs file system", 65536 + 64, "_BHRfS_M", 8},
};

// The first bytes looked at: every signature above lies inside them, and a
// file whose first blocks hold anything but zeros is somebody's data.
constexpr size_t kProbeBytes = 128 * 1024;

// ext2, ext3 and ext4 share the super block at byte 1024; their features
// tell them apart.
constexpr size_t kExtSuperBlock = 1024;
constexpr size_t kExtMagic = kExtSuperBlock + 56;
constexpr size_t kExtCompat = kExtSuperBlock + 92;
constexpr size_t kExtIncompat = kExtSuperBlock + 96;
constexpr uint32_t kExtHasJournal = 0x4;
// extents, 64bit, flex_bg: features only ext4 has.
constexpr uint32_t kExt4Incompat = 0x40 | 0x80 | 0x200;

static uint32_t little_endian(const std::vector<uint8_t>& bytes, size_t at, size_t length)
{
	uint32_t value = 0;
	for (size_t i = length; i-- > 0;)
		value = (value << 8) | bytes[at + i];
	return value;
}

static const char* ext_type(const std::vector<uint8_t>& head)
{
	if (little_endian(head, kExtMagic, 2) != 0xef53)
		return nullptr;
	if ((little_endian(head, kExtIncompat, 4) & kExt4Incompat) != 0)
		return "an ext4 file system";
	if ((little_endian(head, kExtCompat, 4) & kExtHasJournal) != 0)
		return "an ext3 file system";
	return "an ext2 file system";
}

static bool holds_volume(const std::vector<uint8_t>& head)
{
	disk_super_block superBlock;
	memcpy(&superBlock, head.data() + KEL_SUPER_BLOCK_OFFSET, sizeof(superBlock));
	return superBlock.magic1 == SUPER_MAGIC1 && superBlock.magic2 == SUPER_MAGIC2
		&& superBlock.magic3 == SUPER_MAGIC3;
}

// What `head` (the image's first bytes, zero past its end) holds, said for
// the user ("an ext4 file system"), "data" for other contents that are not
// all zero, null for none.
static const char* identify_contents(const std::vector<uint8_t>& head)
{
	if (holds_volume(head))
		return "a kelfs file system";
	if (const char* ext = ext_type(head))
		return ext;
	for (const signature& known : kSignatures) {
		if (memcmp(head.data() + known.offset, known.magic, known.length) == 0)
			return known.type;
	}
	for (uint8_t byte : head) {
		if (byte != 0)
			return "data";
	}
	return nullptr;
}

// Opens an existing image for writing and takes the writer's lock on it, the
// lock every program that writes a volume holds: an image that is mounted
// (or being made) elsewhere is refused.  Answers the descriptor, or -1 after
// the error was printed.
static int open_and_lock(const char* image)
{
	int fd = open(image, O_RDWR | O_CLOEXEC);
	if (fd < 0) {
		fail(kExitFailed, "cannot open %s for writing: %s", image, errno_text(errno));
		return -1;
	}
	int result;
	do {
		result = flock(fd, LOCK_EX | LOCK_NB);
	} while (result != 0 && errno == EINTR);
	if (result != 0 && errno == EWOULDBLOCK) {
		close(fd);
		fail(kExitFailed, "%s is in use by another program", image);
		return -1;
	}
	return fd;
}

static int refuse_existing_contents(const options& options, int fd)
{
	if (options.force)
		return kExitOK;
	std::vector<uint8_t> head(kProbeBytes, 0);
	ssize_t bytes = read_pos(fd, 0, head.data(), head.size());
	if (bytes < 0)
		return fail(kExitFailed, "cannot read %s: %s", options.image, status_text(status_t(bytes)));
	const char* type = identify_contents(head);
	if (type == nullptr)
		return kExitOK;
	return fail(kExitFailed, "%s contains %s; use -f to overwrite it", options.image, type);
}

static int build_image(const options& options, off_t size, VolumeImage& image)
{
	format_parameters parameters;
	parameters.block_size = options.block_size;
	parameters.name = options.name;
	parameters.uid = int32_t(geteuid());
	parameters.gid = int32_t(getegid());
	parameters.time = int32_t(::time(nullptr));

	off_t numBlocks = size / options.block_size;
	status_t status = image.Build(numBlocks, parameters);
	if (status == B_OK)
		return kExitOK;
	if (status == B_DEVICE_FULL) {
		off_t minimum = VolumeImage::MinimumBlocks(options.block_size) * options.block_size;
		return fail(kExitFailed,
			"%s: %lld bytes is too small for a volume of %u-byte blocks (at least %lld bytes)",
			options.image, (long long)size, unsigned(options.block_size), (long long)minimum);
	}
	if (status == EFBIG_STATUS) {
		return fail(kExitFailed,
			"%s: %lld bytes is too large for %u-byte blocks (use a larger block size)",
			options.image, (long long)size, unsigned(options.block_size));
	}
	return fail(kExitFailed, "%s: cannot lay out the volume: %s", options.image,
		status_text(status));
}

// Writes the volume through `fd` (an existing image, locked) or, with -1,
// into a new file.
static int write_image(const options& options, const target& target, int fd,
	const VolumeImage& image)
{
	if (fd < 0)
		fd = open(options.image, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
	if (fd < 0) {
		return fail(kExitFailed, "cannot open %s for writing: %s", options.image,
			errno_text(errno));
	}

	if (!target.is_device && (options.has_size || !target.exists)
		&& ftruncate(fd, options.size) != 0) {
		int error = errno;
		close(fd);
		return fail(kExitFailed, "cannot size %s: %s", options.image, errno_text(error));
	}

	status_t status = image.WriteTo(fd);
	if (close(fd) != 0 && status == B_OK)
		status = status_from_errno(errno);
	if (status != B_OK)
		return fail(kExitFailed, "writing %s failed: %s", options.image, status_text(status));
	return kExitOK;
}

static void print_summary(const options& options, const VolumeImage& image)
{
	const disk_super_block& superBlock = image.SuperBlock();
	printf("%s: volume \"%s\": %lld blocks of %u bytes, %d allocation groups of %lld blocks, "
		"log of %u blocks, %lld blocks used\n",
		options.image, superBlock.name, (long long)superBlock.num_blocks,
		unsigned(superBlock.block_size), int(superBlock.num_ags),
		(long long)(int64_t(1) << superBlock.ag_shift), unsigned(superBlock.log_blocks.length),
		(long long)superBlock.used_blocks);
}

int main(int argc, char** argv)
{
	options options;
	int result = parse_arguments(argc, argv, options);
	if (result < 0)
		return kExitOK;
	if (result != kExitOK)
		return result;

	target target;
	result = inspect_target(options, target);
	if (result != kExitOK)
		return result;
	off_t size = options.has_size ? options.size : target.current_size;

	VolumeImage image;
	result = build_image(options, size, image);
	if (result != kExitOK)
		return result;

	int fd = -1;
	if (target.exists) {
		fd = open_and_lock(options.image);
		if (fd < 0)
			return kExitFailed;
		result = refuse_existing_contents(options, fd);
		if (result != kExitOK) {
			close(fd);
			return result;
		}
	}

	// write_image closes the descriptor, and with it the lock.
	result = write_image(options, target, fd, image);
	if (result != kExitOK)
		return result;

	print_summary(options, image);
	return kExitOK;
}
