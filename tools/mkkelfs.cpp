// mkkelfs: makes a fresh, clean kelfs volume on an image file or a device.
//
//     mkkelfs [-b BLOCK_SIZE] [-n NAME] [-f] IMAGE [SIZE]
//     mkkelfs -h | --help | -V | --version
//
// BLOCK_SIZE is 1024, 2048, 4096 or 8192 (default 2048).  SIZE is a number
// of bytes with an optional suffix K, M, G or T (also KiB, MiB, GiB, TiB;
// powers of 1024); without it an
// existing file or device keeps its size.  A new image, or an image file given
// a SIZE, is sized with ftruncate, so it stays sparse.  An image that already
// holds a volume is only overwritten with -f.  Every check is made before
// anything is created or written: on an error the image is left as it was.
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
#include <sys/stat.h>
#include <unistd.h>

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

static bool holds_volume(int fd)
{
	disk_super_block superBlock;
	ssize_t bytes = read_pos(fd, KEL_SUPER_BLOCK_OFFSET, &superBlock, sizeof(superBlock));
	return bytes == ssize_t(sizeof(superBlock)) && superBlock.magic1 == SUPER_MAGIC1
		&& superBlock.magic2 == SUPER_MAGIC2 && superBlock.magic3 == SUPER_MAGIC3;
}

static int refuse_existing_volume(const options& options, const target& target)
{
	if (!target.exists || options.force)
		return kExitOK;
	int fd = open(options.image, O_RDONLY);
	if (fd < 0)
		return fail(kExitFailed, "cannot open %s: %s", options.image, errno_text(errno));
	bool volume = holds_volume(fd);
	close(fd);
	if (volume) {
		return fail(kExitFailed, "%s already holds a kelfs volume (use -f to overwrite it)",
			options.image);
	}
	return kExitOK;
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

static int write_image(const options& options, const target& target, const VolumeImage& image)
{
	int fd = target.exists ? open(options.image, O_RDWR)
		: open(options.image, O_RDWR | O_CREAT | O_EXCL, 0644);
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

	result = refuse_existing_volume(options, target);
	if (result != kExitOK)
		return result;

	result = write_image(options, target, image);
	if (result != kExitOK)
		return result;

	print_summary(options, image);
	return kExitOK;
}
