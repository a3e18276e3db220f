// fuse_probe: the few system calls the shell cases cannot make with the
// standard programs, each printing "ok" or the errno's name.
//
//   fuse_probe rename FLAGS OLD NEW     renameat2 with FLAGS: none, noreplace,
//                                       exchange or whiteout
//   fuse_probe setxattr MODE PATH NAME VALUE
//                                       MODE: create or replace
//   fuse_probe unlink-open PATH         writes PATH, unlinks it while it is
//                                       open, reads the data back through the
//                                       descriptor
//   fuse_probe writers COUNT DIR SIZE   COUNT threads at once each write a file
//                                       of SIZE bytes in DIR with a pattern of
//                                       their own, then every file is checked
//   fuse_probe open-many DIR COUNT      opens DIR/f0 ... at once until COUNT
//                                       are open or an open fails, closes them,
//                                       opens DIR/f0 again: "N ERRNO" (the
//                                       failure, or ok) and "again ok" (or the
//                                       errno)
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/resource.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

int report(int result)
{
	if (result == 0) {
		printf("ok\n");
		return 0;
	}
	const char* name = strerrorname_np(errno);
	printf("%s\n", name != nullptr ? name : "unknown");
	return 0;
}

int do_rename(const char* flags, const char* from, const char* to)
{
	unsigned int value;
	if (strcmp(flags, "none") == 0)
		value = 0;
	else if (strcmp(flags, "noreplace") == 0)
		value = RENAME_NOREPLACE;
	else if (strcmp(flags, "exchange") == 0)
		value = RENAME_EXCHANGE;
	else if (strcmp(flags, "whiteout") == 0)
		value = RENAME_WHITEOUT;
	else
		return 2;
	return report(renameat2(AT_FDCWD, from, AT_FDCWD, to, value));
}

int do_setxattr(const char* mode, const char* path, const char* name, const char* value)
{
	int flags = strcmp(mode, "create") == 0 ? XATTR_CREATE : XATTR_REPLACE;
	return report(setxattr(path, name, value, strlen(value), flags));
}

// The byte of writer `writer` at `position`.
unsigned char pattern(int writer, size_t position)
{
	return static_cast<unsigned char>((position * 31 + size_t(writer) * 7 + position / 4096) & 0xff);
}

bool write_all(int fd, const unsigned char* data, size_t size)
{
	while (size > 0) {
		ssize_t done = write(fd, data, size);
		if (done <= 0)
			return false;
		data += done;
		size -= size_t(done);
	}
	return true;
}

int do_unlink_open(const char* path)
{
	const char text[] = "still readable after unlink\n";
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return report(-1);
	if (!write_all(fd, reinterpret_cast<const unsigned char*>(text), sizeof(text) - 1))
		return report(-1);
	if (unlink(path) != 0)
		return report(-1);
	if (access(path, F_OK) == 0) {
		printf("still there\n");
		return 0;
	}
	char buffer[sizeof(text)] = {};
	ssize_t got = pread(fd, buffer, sizeof(text) - 1, 0);
	if (got != ssize_t(sizeof(text) - 1) || memcmp(buffer, text, sizeof(text) - 1) != 0) {
		printf("data lost\n");
		return 0;
	}
	return report(close(fd));
}

// Writes one file; answers an empty string or what went wrong.
std::string write_pattern(const std::string& path, int writer, size_t size)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return path + ": open: " + strerror(errno);
	std::vector<unsigned char> chunk(8192);
	for (size_t done = 0; done < size;) {
		size_t length = size - done < chunk.size() ? size - done : chunk.size();
		for (size_t i = 0; i < length; i++)
			chunk[i] = pattern(writer, done + i);
		if (!write_all(fd, chunk.data(), length)) {
			std::string error = path + ": write: " + strerror(errno);
			close(fd);
			return error;
		}
		done += length;
	}
	if (close(fd) != 0)
		return path + ": close: " + strerror(errno);
	return "";
}

std::string check_pattern(const std::string& path, int writer, size_t size)
{
	int fd = open(path.c_str(), O_RDONLY);
	if (fd < 0)
		return path + ": open: " + strerror(errno);
	std::vector<unsigned char> data(size + 1);
	size_t got = 0;
	while (got < data.size()) {
		ssize_t done = read(fd, data.data() + got, data.size() - got);
		if (done <= 0)
			break;
		got += size_t(done);
	}
	close(fd);
	if (got != size)
		return path + ": size " + std::to_string(got);
	for (size_t i = 0; i < size; i++) {
		if (data[i] != pattern(writer, i))
			return path + ": wrong byte at " + std::to_string(i);
	}
	return "";
}

int do_writers(int count, const char* dir, size_t size)
{
	std::vector<std::string> errors(static_cast<size_t>(count));
	std::vector<std::thread> threads;
	for (int i = 0; i < count; i++) {
		threads.emplace_back([&errors, dir, size, i] {
			errors[size_t(i)] = write_pattern(std::string(dir) + "/writer" + std::to_string(i), i,
				size);
		});
	}
	for (std::thread& thread : threads)
		thread.join();
	for (int i = 0; i < count; i++) {
		if (errors[size_t(i)].empty())
			errors[size_t(i)] = check_pattern(std::string(dir) + "/writer" + std::to_string(i), i,
				size);
	}
	for (const std::string& error : errors) {
		if (!error.empty()) {
			printf("%s\n", error.c_str());
			return 0;
		}
	}
	printf("ok\n");
	return 0;
}

}  // namespace

int do_open_many(const std::string& dir, int count)
{
	// The descriptors this process may have must not be what stops it.
	rlimit limit{};
	if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
		limit.rlim_cur = limit.rlim_max;
		setrlimit(RLIMIT_NOFILE, &limit);
	}
	std::vector<int> fds;
	int error = 0;
	for (int i = 0; i < count; i++) {
		int fd = open((dir + "/f" + std::to_string(i)).c_str(), O_RDONLY);
		if (fd < 0) {
			error = errno;
			break;
		}
		fds.push_back(fd);
	}
	const char* name = error != 0 ? strerrorname_np(error) : "ok";
	printf("%zu %s\n", fds.size(), name != nullptr ? name : "unknown");
	for (int fd : fds)
		close(fd);
	int fd = open((dir + "/f0").c_str(), O_RDONLY);
	printf("again ");
	report(fd < 0 ? -1 : 0);
	if (fd >= 0)
		close(fd);
	return 0;
}

int main(int argc, char** argv)
{
	if (argc == 5 && strcmp(argv[1], "rename") == 0)
		return do_rename(argv[2], argv[3], argv[4]);
	if (argc == 6 && strcmp(argv[1], "setxattr") == 0)
		return do_setxattr(argv[2], argv[3], argv[4], argv[5]);
	if (argc == 3 && strcmp(argv[1], "unlink-open") == 0)
		return do_unlink_open(argv[2]);
	if (argc == 4 && strcmp(argv[1], "open-many") == 0)
		return do_open_many(argv[2], atoi(argv[3]));
	if (argc == 5 && strcmp(argv[1], "writers") == 0)
		return do_writers(atoi(argv[2]), argv[3], size_t(strtoull(argv[4], nullptr, 0)));
	fprintf(stderr, "usage: fuse_probe rename|setxattr|unlink-open|writers ...\n");
	return 2;
}
