// The host's attribute calls, on Linux extended attributes.
//
// A host attribute NAME of type code T is the extended attribute "user.NAME".
// Its type travels in a second extended attribute, "user.kel.type.NAME", that
// holds T as 8 hexadecimal digits; without it the type is 'CSTR' for values
// that are text and 'RAWT' otherwise.  The value bytes are exactly the
// extended attribute's bytes.  The type attributes themselves are not listed,
// nor are attributes of other name spaces.  "Text" means no control
// characters other than tab, CR and LF, with at most one NUL at the very end.
#pragma once

#include "platform/types.h"

#include <cstddef>
#include <cstdio>

// The type of a value that is not text and has no recorded type.
constexpr uint32_t HOST_ATTR_RAW_TYPE = 0x52415754;  // 'RAWT'

// Description of one host attribute.
struct host_attr_info {
	uint32_t type;
	off_t size;
};

// An entry as fs_read_attr_dir hands it out.
struct host_attr_entry {
	char d_name[256];
};

struct host_attr_dir;  // opaque

// Opens the attribute list of an open host file.  Null (with errno set) when
// the file has no descriptor or the host refuses.
host_attr_dir* fs_fopen_attr_dir(FILE* file);
host_attr_dir* fs_open_attr_dir(const char* path);

// The next attribute name, or null at the end.  The entry stays valid until
// the next call on the same directory.
host_attr_entry* fs_read_attr_dir(host_attr_dir* dir);
int fs_close_attr_dir(host_attr_dir* dir);

// 0 and the description, or -1 with errno.
int fs_stat_attr(int fd, const char* name, host_attr_info* info);

// Reads up to `length` bytes of the value from byte `pos`; the bytes read, or
// -1 with errno.  `type` is accepted for the interface and not checked.
ssize_t fs_read_attr(int fd, const char* name, uint32_t type, off_t pos, void* buffer, size_t length);

// Writes the whole value (pos must be 0) and records its type; the bytes
// written, or -1 with errno.  Used by tests and tools that build host trees.
ssize_t fs_write_attr(int fd, const char* name, uint32_t type, off_t pos, const void* buffer, size_t length);
