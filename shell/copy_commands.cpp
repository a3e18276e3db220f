// Copies between the host and the volume: cp in both directions and the
// recursive directory copy with the host files' extended attributes.
//
// Every copy allocates its own buffers: the load commands run copies on
// several threads at once.
#include "shell/commands.h"

#include "kernel/fsproto.h"
#include "kernel/syscalls.h"
#include "platform/hostattr.h"
#include "platform/posio.h"
#include "platform/status.h"
#include "shell/arguments.h"
#include "shell/kelcli.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

static const size_t kCopyPathSize = 128;
static const size_t kTreePathSize = 1024;
static const size_t kPieceSize = 4096;

// A regular file with permissions 0700.
static const int kCopyMode = 0x81C0;
static const int kCopyDirPerms = 0700;

static const char* host_error_text()
{
	return status_text(status_from_errno(errno));
}

// How a failed write into the volume is reported.
enum class write_report {
	kCopy,       // cp: the error and amount, then the error's text
	kDirectory,  // copydir: one line
};

static void report_write_failure(write_report style, ssize_t error, size_t amount)
{
	if (style == write_report::kDirectory) {
		printf("write error: err == %d, amt == %d\n", static_cast<int>(error),
			static_cast<int>(amount));
		return;
	}
	printf("err == %d, amt == %d\n", static_cast<int>(error), static_cast<int>(amount));
	printf("write error: %s\n", error < 0 ? status_text(static_cast<status_t>(error))
		: "short write");
}

// The signals that end the shell do not restart system calls, and one may
// land on a background copy's thread: a read of a slow host file (a pipe, a
// terminal) that it interrupts goes on, since the shell waits for its copies
// to end whole.  Up to `size` bytes; short at the end of the file or at a
// read error, which ferror() then tells.
static size_t read_host_piece(FILE* host, char* buffer, size_t size)
{
	size_t total = 0;
	while (total < size) {
		total += fread(buffer + total, 1, size - total, host);
		if (!ferror(host) || errno != EINTR)
			break;
		clearerr(host);
	}
	return total;
}

// fopen for reading, gone on with when a signal interrupts it (the open of
// a pipe waits for its writer).
static FILE* open_host_file(const char* path)
{
	FILE* host;
	do {
		host = fopen(path, "rb");
	} while (host == nullptr && errno == EINTR);
	return host;
}

// Copies the rest of `host` to the volume file `fd` in pieces of kPieceSize
// bytes.  Stops at the first failed write (and at a host read error); the
// write status starts afresh for every call.
static void copy_data_in(FILE* host, int fd, char* buffer, write_report style)
{
	for (;;) {
		size_t amount = read_host_piece(host, buffer, kPieceSize);
		if (ferror(host)) {
			printf("read error: %s\n", host_error_text());
			return;
		}
		if (amount == 0)
			return;
		ssize_t written = sys_write(true, fd, buffer, amount);
		if (written != static_cast<ssize_t>(amount)) {
			report_write_failure(style, written, amount);
			return;
		}
		if (amount < kPieceSize)
			return;
	}
}

static char* allocate_piece()
{
	char* buffer = static_cast<char*>(malloc(kPieceSize));
	if (buffer == nullptr)
		printf("out of memory\n");
	return buffer;
}

void do_copy_to_myfs(const char* hostFile, const char* name)
{
	char path[kCopyPathSize];
	if (!volume_path(path, sizeof(path), name, "cp"))
		return;
	char* buffer = allocate_piece();
	if (buffer == nullptr)
		return;
	FILE* host = open_host_file(hostFile);
	if (host == nullptr) {
		printf("can't open host file: %s\n", hostFile);
		free(buffer);
		return;
	}
	// No truncation: a longer existing file keeps its tail.
	int fd = sys_open(true, -1, path, OPEN_READ_WRITE | OPEN_CREATE, kCopyMode, false);
	if (fd < 0) {
		fclose(host);
		printf("error opening: %s\n", path);
		free(buffer);
		return;
	}
	copy_data_in(host, fd, buffer, write_report::kCopy);
	if (sys_close(true, fd) != B_OK)
		printf("error closing: %s\n", path);
	fclose(host);
	free(buffer);
}

// Copies the volume file `fd` to `host` until a piece comes back short.
static void copy_data_out(int fd, FILE* host, char* buffer)
{
	for (;;) {
		ssize_t amount = sys_read(true, fd, buffer, kPieceSize);
		if (amount < 0) {
			printf("read error: %s\n", status_text(static_cast<status_t>(amount)));
			return;
		}
		size_t written = fwrite(buffer, 1, static_cast<size_t>(amount), host);
		if (written < static_cast<size_t>(amount)) {
			printf("write error: %s\n", host_error_text());
			return;
		}
		if (written != kPieceSize)
			return;
	}
}

void do_copy_from_myfs(const char* name, const char* hostFile)
{
	char path[kCopyPathSize];
	if (!volume_path(path, sizeof(path), name, "cp"))
		return;
	char* buffer = allocate_piece();
	if (buffer == nullptr)
		return;
	FILE* host = fopen(hostFile, "wb");
	if (host == nullptr) {
		printf("can't open host file: %s\n", hostFile);
		free(buffer);
		return;
	}
	int fd = sys_open(true, -1, path, OPEN_READ_ONLY, 0, false);
	if (fd < 0) {
		fclose(host);
		printf("error opening: %s\n", path);
		free(buffer);
		return;
	}
	copy_data_out(fd, host, buffer);
	// Closing a descriptor only read from: there is nothing of it left to lose.
	ignore_status(sys_close(true, fd));
	if (fclose(host) != 0)
		printf("write error: %s\n", host_error_text());
	free(buffer);
}

void do_copy(int argc, char** argv)
{
	close_current_file_if_open();
	if (argc < 3) {
		printf("copy needs two arguments!\n");
		return;
	}
	bool fromHost = argv[1][0] == ':';
	bool toHost = argv[2][0] == ':';
	if (fromHost && !toHost)
		do_copy_to_myfs(argv[1] + 1, argv[2]);
	else if (!fromHost && toHost)
		do_copy_from_myfs(argv[1], argv[2] + 1);
	else
		printf("can't copy around inside of the file system (only in and out)\n");
}

// ---- Directory trees ------------------------------------------------------------

// Copies one host attribute; at most one buffer's worth of its value.
static void copy_attribute(int hostFd, int fd, const char* name, char* buffer)
{
	host_attr_info info;
	if (fs_stat_attr(hostFd, name, &info) != 0)
		return;
	size_t size = static_cast<size_t>(info.size);
	if (info.size > static_cast<off_t>(kPieceSize)) {
		printf("truncating attribute: %s\n", name);
		size = kPieceSize;
	}
	// The value is exactly the host attribute's bytes; a string's NUL, if it
	// has one, is part of it.
	ssize_t bytesRead = fs_read_attr(hostFd, name, info.type, 0, buffer, size);
	if (bytesRead < static_cast<ssize_t>(size)) {
		printf("could not read attribute %s: %s\n", name,
			bytesRead < 0 ? host_error_text() : status_text(B_IO_ERROR));
		return;
	}
	ssize_t written = sys_write_attr(true, fd, name, static_cast<int>(info.type), buffer, size, 0);
	if (written < 0)
		printf("write attr failed: %s\n", status_text(static_cast<status_t>(written)));
}

static void copy_attributes(FILE* host, int fd, char* buffer)
{
	host_attr_dir* attributes = fs_fopen_attr_dir(host);
	if (attributes == nullptr) {
		printf("could not open attr-dir\n");
		return;
	}
	while (host_attr_entry* entry = fs_read_attr_dir(attributes))
		copy_attribute(fileno(host), fd, entry->d_name, buffer);
	fs_close_attr_dir(attributes);
}

// The buffers of one directory level.
struct tree_buffers {
	char* hostPath = nullptr;
	char* volumePath = nullptr;
	char* data = nullptr;

	~tree_buffers()
	{
		free(hostPath);
		free(volumePath);
		free(data);
	}

	bool Allocate()
	{
		hostPath = static_cast<char*>(malloc(kTreePathSize));
		volumePath = static_cast<char*>(malloc(kTreePathSize));
		data = static_cast<char*>(malloc(kPieceSize));
		return hostPath != nullptr && volumePath != nullptr && data != nullptr;
	}
};

static bool join_path(char* path, const char* directory, const char* name)
{
	size_t length = strlen(directory);
	const char* separator = length > 0 && directory[length - 1] == '/' ? "" : "/";
	int joined = snprintf(path, kTreePathSize, "%s%s%s", directory, separator, name);
	if (joined >= 0 && static_cast<size_t>(joined) < kTreePathSize)
		return true;
	printf("path too long: %s%s%s\n", directory, separator, name);
	return false;
}

static void copy_subdirectory(const char* hostPath, char* volumePath)
{
	status_t status = sys_mkdir(true, -1, volumePath, kCopyDirPerms);
	if (status != B_OK) {
		printf("Could not create directory %s: (%s)\n", volumePath, status_text(status));
		return;
	}
	copydir(hostPath, volumePath);
}

// Copies one host file with its attributes.  False when the copy of the
// directory must stop (the file could not be opened on either side).
static bool copy_tree_file(const char* hostPath, const char* volumePath, char* data)
{
	FILE* host = open_host_file(hostPath);
	if (host == nullptr) {
		printf("can't open host file: %s\n", hostPath);
		return false;
	}
	int fd = sys_open(true, -1, volumePath, OPEN_READ_WRITE | OPEN_CREATE, kCopyMode, false);
	if (fd < 0) {
		printf("error opening: %s\n", volumePath);
		fclose(host);
		return false;
	}
	copy_attributes(host, fd, data);
	copy_data_in(host, fd, data, write_report::kDirectory);
	if (sys_close(true, fd) != B_OK)
		printf("error closing: %s\n", volumePath);
	fclose(host);
	return true;
}

void copydir(const char* from, const char* to)
{
	DIR* directory = opendir(from);
	if (directory == nullptr) {
		printf("could not open %s\n", from);
		return;
	}
	tree_buffers buffers;
	if (!buffers.Allocate()) {
		printf("out of memory\n");
		closedir(directory);
		return;
	}

	while (struct dirent* entry = readdir(directory)) {
		const char* name = entry->d_name;
		if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
			continue;
		if (!join_path(buffers.hostPath, from, name))
			continue;
		struct ::stat hostStat;
		if (::stat(buffers.hostPath, &hostStat) != 0)
			continue;
		int joined = snprintf(buffers.volumePath, kTreePathSize, "%s/%s", to, name);
		if (joined < 0 || static_cast<size_t>(joined) >= kTreePathSize) {
			printf("path too long: %s/%s\n", to, name);
			continue;
		}
		if (S_ISDIR(hostStat.st_mode)) {
			copy_subdirectory(buffers.hostPath, buffers.volumePath);
			continue;
		}
		if (!copy_tree_file(buffers.hostPath, buffers.volumePath, buffers.data))
			break;
	}
	closedir(directory);
}
