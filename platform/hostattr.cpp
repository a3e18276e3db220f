// Host attributes on Linux extended attributes of the "user." name space.
#include "platform/hostattr.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/xattr.h>

struct host_attr_dir {
	char* names;     // the host's list: NUL-terminated names back to back
	size_t length;
	size_t position;
	host_attr_entry entry;
};

namespace {

const char kValuePrefix[] = "user.";
const char kTypePrefix[] = "user.kel.type.";
constexpr uint32_t kStringType = 0x43535452;  // 'CSTR'
constexpr uint32_t kRawType = 0x52415754;     // 'RAWT'
constexpr size_t kTypeDigits = 8;
// The host's limit on extended attribute names, name space prefix included.
constexpr size_t kMaxHostName = 255;

// The host's name for an attribute with the given prefix; false (errno set)
// when it does not fit the host's limit on names.
bool host_name(const char* prefix, const char* name, char* buffer, size_t size)
{
	if (name == nullptr || name[0] == '\0') {
		errno = EINVAL;
		return false;
	}
	size_t prefixLength = strlen(prefix);
	size_t nameLength = strlen(name);
	if (prefixLength + nameLength >= size || prefixLength + nameLength > kMaxHostName) {
		errno = ENAMETOOLONG;
		return false;
	}
	memcpy(buffer, prefix, prefixLength);
	memcpy(buffer + prefixLength, name, nameLength + 1);
	return true;
}

// Reads a whole value into a malloc'd buffer; its size, or -1 with errno.
// The value can change size between the two calls; ERANGE means try again.
ssize_t read_value(int fd, const char* hostName, uint8_t** value)
{
	while (true) {
		ssize_t size = fgetxattr(fd, hostName, nullptr, 0);
		if (size < 0)
			return -1;
		uint8_t* buffer = static_cast<uint8_t*>(malloc(size > 0 ? size : 1));
		if (buffer == nullptr) {
			errno = ENOMEM;
			return -1;
		}
		ssize_t read = fgetxattr(fd, hostName, buffer, size);
		if (read >= 0) {
			*value = buffer;
			return read;
		}
		int error = errno;
		free(buffer);
		if (error != ERANGE) {
			errno = error;
			return -1;
		}
	}
}

// Text is what a person would type: no control characters but tab and line
// breaks, optionally ended by one NUL.  Bytes above 0x7f pass (UTF-8).
bool is_text(const uint8_t* data, size_t size)
{
	if (size > 0 && data[size - 1] == '\0')
		size--;
	for (size_t i = 0; i < size; i++) {
		uint8_t c = data[i];
		if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f)
			return false;
	}
	return true;
}

// The recorded type of an attribute; false when none (or none readable) is
// recorded.
bool recorded_type(int fd, const char* name, uint32_t* type)
{
	char hostName[kMaxHostName + 1];
	if (!host_name(kTypePrefix, name, hostName, sizeof(hostName)))
		return false;
	char digits[kTypeDigits + 1];
	ssize_t size = fgetxattr(fd, hostName, digits, kTypeDigits);
	if (size != static_cast<ssize_t>(kTypeDigits))
		return false;
	digits[kTypeDigits] = '\0';
	char* end;
	unsigned long value = strtoul(digits, &end, 16);
	if (*end != '\0' || digits[0] == '+' || digits[0] == '-' || digits[0] == ' ')
		return false;
	*type = static_cast<uint32_t>(value);
	return true;
}

host_attr_dir* open_list(ssize_t (*list)(const void*, char*, size_t), const void* target)
{
	while (true) {
		ssize_t size = list(target, nullptr, 0);
		if (size < 0)
			return nullptr;
		host_attr_dir* dir = static_cast<host_attr_dir*>(calloc(1, sizeof(host_attr_dir)));
		char* names = static_cast<char*>(malloc(size > 0 ? size : 1));
		if (dir == nullptr || names == nullptr) {
			free(dir);
			free(names);
			errno = ENOMEM;
			return nullptr;
		}
		ssize_t length = list(target, names, size);
		if (length >= 0) {
			dir->names = names;
			dir->length = static_cast<size_t>(length);
			return dir;
		}
		int error = errno;
		free(dir);
		free(names);
		if (error != ERANGE) {
			errno = error;
			return nullptr;
		}
	}
}

ssize_t list_of_fd(const void* target, char* buffer, size_t size)
{
	return flistxattr(*static_cast<const int*>(target), buffer, size);
}

ssize_t list_of_path(const void* target, char* buffer, size_t size)
{
	return listxattr(static_cast<const char*>(target), buffer, size);
}

}  // namespace

host_attr_dir* fs_fopen_attr_dir(FILE* file)
{
	if (file == nullptr) {
		errno = EINVAL;
		return nullptr;
	}
	int fd = fileno(file);
	if (fd < 0)
		return nullptr;
	return open_list(list_of_fd, &fd);
}

host_attr_dir* fs_open_attr_dir(const char* path)
{
	if (path == nullptr) {
		errno = EINVAL;
		return nullptr;
	}
	return open_list(list_of_path, path);
}

host_attr_entry* fs_read_attr_dir(host_attr_dir* dir)
{
	if (dir == nullptr)
		return nullptr;
	const size_t valueLength = strlen(kValuePrefix);
	const size_t typeLength = strlen(kTypePrefix);
	while (dir->position < dir->length) {
		const char* hostName = dir->names + dir->position;
		size_t length = strnlen(hostName, dir->length - dir->position);
		dir->position += length + 1;
		// Other name spaces (security., trusted.) and our type records are
		// not attributes of the file's owner.
		if (strncmp(hostName, kValuePrefix, valueLength) != 0
			|| strncmp(hostName, kTypePrefix, typeLength) == 0)
			continue;
		size_t nameLength = length - valueLength;
		if (nameLength == 0 || nameLength >= sizeof(dir->entry.d_name))
			continue;
		memcpy(dir->entry.d_name, hostName + valueLength, nameLength);
		dir->entry.d_name[nameLength] = '\0';
		return &dir->entry;
	}
	return nullptr;
}

int fs_close_attr_dir(host_attr_dir* dir)
{
	if (dir == nullptr) {
		errno = EINVAL;
		return -1;
	}
	free(dir->names);
	free(dir);
	return 0;
}

int fs_stat_attr(int fd, const char* name, host_attr_info* info)
{
	char hostName[kMaxHostName + 1];
	if (info == nullptr) {
		errno = EINVAL;
		return -1;
	}
	if (!host_name(kValuePrefix, name, hostName, sizeof(hostName)))
		return -1;
	uint8_t* value;
	ssize_t size = read_value(fd, hostName, &value);
	if (size < 0)
		return -1;
	if (!recorded_type(fd, name, &info->type))
		info->type = is_text(value, size) ? kStringType : kRawType;
	info->size = size;
	free(value);
	return 0;
}

ssize_t fs_read_attr(int fd, const char* name, uint32_t type, off_t pos, void* buffer,
	size_t length)
{
	(void)type;
	char hostName[kMaxHostName + 1];
	if (pos < 0 || (buffer == nullptr && length > 0)) {
		errno = EINVAL;
		return -1;
	}
	if (!host_name(kValuePrefix, name, hostName, sizeof(hostName)))
		return -1;
	uint8_t* value;
	ssize_t size = read_value(fd, hostName, &value);
	if (size < 0)
		return -1;
	size_t copied = 0;
	if (pos < size) {
		copied = static_cast<size_t>(size - pos);
		if (copied > length)
			copied = length;
		memcpy(buffer, value + pos, copied);
	}
	free(value);
	return static_cast<ssize_t>(copied);
}

ssize_t fs_write_attr(int fd, const char* name, uint32_t type, off_t pos, const void* buffer,
	size_t length)
{
	char hostName[kMaxHostName + 1];
	char typeName[kMaxHostName + 1];
	if (pos != 0 || (buffer == nullptr && length > 0)) {
		errno = EINVAL;
		return -1;
	}
	if (!host_name(kValuePrefix, name, hostName, sizeof(hostName))
		|| !host_name(kTypePrefix, name, typeName, sizeof(typeName)))
		return -1;

	// The type goes first, so that a value is never seen with a wrong type;
	// if the value cannot be written, the former type comes back.
	char oldDigits[kTypeDigits];
	ssize_t oldSize = fgetxattr(fd, typeName, oldDigits, sizeof(oldDigits));
	char digits[kTypeDigits + 1];
	snprintf(digits, sizeof(digits), "%08x", static_cast<unsigned>(type));
	if (fsetxattr(fd, typeName, digits, kTypeDigits, 0) != 0)
		return -1;
	if (fsetxattr(fd, hostName, buffer != nullptr ? buffer : "", length, 0) != 0) {
		int error = errno;
		if (oldSize >= 0)
			fsetxattr(fd, typeName, oldDigits, oldSize, 0);
		else
			fremovexattr(fd, typeName);
		errno = error;
		return -1;
	}
	return static_cast<ssize_t>(length);
}
