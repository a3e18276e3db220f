// The wire format of kelfs-fuse's control channel and how a tool finds it.
#include "tools/fuse/ControlProtocol.h"

#include "platform/status.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace control {

namespace {

constexpr const char* kRootRuntimeDir = "/run/kelfs";

struct type_entry {
	const char* name;
	uint32_t code;
};

// The types an index can have (the volume's own codes).
const type_entry kTypes[] = {
	{"string", 0x43535452},	// 'CSTR'
	{"int32", 0x4C4F4E47},	// 'LONG'
	{"uint32", 0x554C4E47},	// 'ULNG'
	{"int64", 0x4C4C4E47},	// 'LLNG'
	{"uint64", 0x554C4C47},	// 'ULLG'
	{"float", 0x464C4F54},	// 'FLOT'
	{"double", 0x44424C45},	// 'DBLE'
};

// A range check, so it relies on the command values being contiguous from query to index_stat; a
// command added after index_stat needs the upper bound moved.
bool known_command(uint32_t value)
{
	return value >= uint32_t(command::query) && value <= uint32_t(command::index_stat);
}

bool known_record(uint32_t value)
{
	return value >= uint32_t(record::entry) && value <= uint32_t(record::progress);
}

// Milliseconds of the monotonic clock.
int64_t now_ms()
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	// For example, 2 s and 500000000 ns give 2500.
	return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Reads exactly `size` bytes before the monotonic time `deadline` (ms; a
// negative one is no limit).  B_OK, B_IO_ERROR at an early end or an error,
// B_TIMED_OUT when the deadline passed first.
status_t receive_all_by(int fd, void* data, size_t size, int64_t deadline)
{
	if (deadline < 0)
		return receive_all(fd, data, size) ? B_OK : B_IO_ERROR;
	char* bytes = static_cast<char*>(data);
	while (size > 0) {
		// Recomputed on each pass, so a peer that sends one byte at a time cannot stretch the
		// limit: with a deadline of 5000 and the clock at 4800, poll waits at most 200 ms.
		const int64_t left = deadline - now_ms();
		if (left <= 0)
			return B_TIMED_OUT;
		pollfd readable = {fd, POLLIN, 0};
		int ready = poll(&readable, 1, int(left));
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready < 0)
			return B_IO_ERROR;
		if (ready == 0)
			return B_TIMED_OUT;
		// Must not block even though poll reported data: a blocking recv that found nothing would
		// wait past the deadline. EAGAIN just leads back to poll with the time that is left.
		ssize_t got = recv(fd, bytes, size, MSG_DONTWAIT);
		if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
			continue;
		if (got <= 0)
			return B_IO_ERROR;
		bytes += got;
		size -= size_t(got);
	}
	return B_OK;
}

std::string env_dir(const char* variable, const char* below)
{
	const char* value = getenv(variable);
	// An unset, empty or relative value gives an empty string, which the callers take as "no such
	// directory".
	if (value == nullptr || value[0] != '/')
		return std::string();
	return below != nullptr ? std::string(value) + "/" + below : std::string(value);
}

}  // namespace

bool send_all(int fd, const void* data, size_t size)
{
	const char* bytes = static_cast<const char*>(data);
	while (size > 0) {
		ssize_t sent = send(fd, bytes, size, MSG_NOSIGNAL);
		if (sent < 0 && errno == EINTR)
			continue;
		// A send timeout set on the socket shows up here as EAGAIN and ends the call; part of the
		// data may already be sent, so the stream cannot be resumed.
		if (sent <= 0)
			return false;
		bytes += sent;
		size -= size_t(sent);
	}
	return true;
}

bool receive_all(int fd, void* data, size_t size)
{
	char* bytes = static_cast<char*>(data);
	while (size > 0) {
		ssize_t got = recv(fd, bytes, size, 0);
		if (got < 0 && errno == EINTR)
			continue;
		if (got == 0)
			errno = 0;
		if (got <= 0)
			return false;
		bytes += got;
		size -= size_t(got);
	}
	return true;
}

bool send_request(int fd, command what, uint32_t type, const std::string& text)
{
	if (text.size() > kMaxText) {
		errno = EMSGSIZE;
		return false;
	}
	request_header header{kMagic, uint32_t(what), type, uint32_t(text.size())};
	// An empty text sends the header alone, because send_all returns true at once for size 0.
	return send_all(fd, &header, sizeof(header)) && send_all(fd, text.data(), text.size());
}

status_t receive_request(int fd, request* out, int timeoutMs)
{
	// One deadline covers header and text together, so time spent on the header is taken from what
	// the text has left.
	const int64_t deadline = timeoutMs < 0 ? -1 : now_ms() + timeoutMs;
	request_header header;
	status_t status = receive_all_by(fd, &header, sizeof(header), deadline);
	if (status != B_OK)
		return status;
	// The length is checked before the resize below, so a header can make this side allocate at
	// most kMaxText bytes.
	if (header.magic != kMagic || !known_command(header.command) || header.length > kMaxText)
		return B_BAD_VALUE;
	out->what = command(header.command);
	out->type = header.type;
	out->text.resize(header.length);
	if (header.length > 0)
		return receive_all_by(fd, &out->text[0], header.length, deadline);
	return B_OK;
}

bool send_record(int fd, record kind, int32_t status, const void* payload, size_t length)
{
	if (length > kMaxText) {
		errno = EMSGSIZE;
		return false;
	}
	record_header header{uint32_t(kind), status, uint32_t(length)};
	// One buffer, one send: records of a live query go out as they come.
	std::vector<char> message(sizeof(header) + length);
	memcpy(message.data(), &header, sizeof(header));
	// The payload may be null when the length is 0, as in an `end` record; memcpy must not be
	// given a null pointer even for zero bytes.
	if (length > 0)
		memcpy(message.data() + sizeof(header), payload, length);
	return send_all(fd, message.data(), message.size());
}

status_t receive_record(int fd, record* kind, int32_t* status, std::string* payload)
{
	record_header header;
	if (!receive_all(fd, &header, sizeof(header)))
		return B_IO_ERROR;
	// On a bad header the outputs stay unchanged and the payload stays unread, so no further
	// record can be read from this connection.
	if (!known_record(header.kind) || header.length > kMaxText)
		return B_BAD_VALUE;
	*kind = record(header.kind);
	*status = header.status;
	payload->resize(header.length);
	if (header.length > 0 && !receive_all(fd, &(*payload)[0], header.length))
		return B_IO_ERROR;
	return B_OK;
}

std::string daemon_runtime_dir()
{
	std::string dir = env_dir("KELFS_RUNTIME_DIR", nullptr);
	if (!dir.empty())
		return dir;
	if (geteuid() == 0)
		return kRootRuntimeDir;
	return env_dir("XDG_RUNTIME_DIR", "kelfs");
}

std::string socket_path(const std::string& dir, dev_t device)
{
	char name[64];
	// Device 0:52 in /run/kelfs gives /run/kelfs/0:52.sock; `dir` comes without a trailing slash.
	snprintf(name, sizeof(name), "/%u:%u.sock", major(device), minor(device));
	return dir + name;
}

int connect_to_mount(const char* mountPoint, std::string* error)
{
	struct ::stat st;
	if (stat(mountPoint, &st) != 0) {
		*error = std::string(mountPoint) + ": " + strerror(errno);
		return -1;
	}
	std::vector<std::string> dirs;
	for (const std::string& dir : {env_dir("KELFS_RUNTIME_DIR", nullptr),
			 std::string(kRootRuntimeDir), env_dir("XDG_RUNTIME_DIR", "kelfs")}) {
		if (!dir.empty())
			dirs.push_back(dir);
	}
	// Reported if no candidate connects. ECONNREFUSED from the first directory survives an ENOENT
	// from the second, but a later error other than ENOENT replaces it.
	int lastError = ENOENT;
	for (const std::string& dir : dirs) {
		const std::string path = socket_path(dir, st.st_dev);
		sockaddr_un address{};
		address.sun_family = AF_UNIX;
		// Using >= keeps room for the terminator copied below; a path that is too long is skipped
		// without changing lastError.
		if (path.size() >= sizeof(address.sun_path))
			continue;
		memcpy(address.sun_path, path.c_str(), path.size() + 1);
		int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (fd < 0) {
			*error = std::string("socket: ") + strerror(errno);
			return -1;
		}
		if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
			return fd;
		// A refused connection or a socket we may not open tells more than
		// one that is missing elsewhere.
		if (errno != ENOENT || lastError == ENOENT)
			lastError = errno;
		// Comes after errno has been saved, since close may overwrite it.
		close(fd);
	}
	*error = std::string(mountPoint) + ": no kelfs-fuse daemon serves it ("
		+ strerror(lastError) + ")";
	return -1;
}

bool type_from_name(const std::string& name, uint32_t* type)
{
	for (const type_entry& entry : kTypes) {
		if (name == entry.name) {
			*type = entry.code;
			return true;
		}
	}
	return false;
}

std::string type_name(uint32_t type)
{
	for (const type_entry& entry : kTypes) {
		if (type == entry.code)
			return entry.name;
	}
	char text[16];
	// Padded with zeros, so 0x1f becomes "0000001f"; eight digits and the terminator fit the
	// buffer.
	snprintf(text, sizeof(text), "%08x", type);
	return text;
}

}  // namespace control
