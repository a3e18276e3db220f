// The node operations kelfs-fuse makes on behalf of Linux programs, called
// through the core's operations table over a damaged image, without any
// kernel mount: look up, stat, read, list a directory, read a link, list,
// describe and read attributes (a value buffer sized from the attribute's
// description, as the daemon sizes it).
//
// The image is the known volume with the input's patches laid over it
// (tests/fuzz/KnownImage.h); a first mode byte asks for a read-only mount
// (bit 0).  Nodes are reached as the daemon reaches them: a reference taken
// with get_vnode, the table's operations on it, the reference given back.
//
// What must hold: every operation answers (an error is fine); what it
// reports stays inside the buffers it was given; every reference and cookie
// is given back, so the unmount after a successful mount succeeds; nothing
// crashes, leaks or runs away.
#include "cache/cache.h"
#include "core/Volume.h"
#include "core/kernel_interface.h"
#include "kernel/syscalls.h"
#include "platform/debug.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/fuzz/KnownImage.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

using kel_fuzz::ByteReader;
using kel_fuzz::Descriptor;
using kel_fuzz::KnownImage;
using kel_fuzz::MemoryImage;
using kel_fuzz::start_known_image_kernel;

namespace {

// Small enough that one input stays well below a second.
constexpr int kMaxNodes = 48;
constexpr int kMaxDepth = 4;
constexpr int kMaxEntries = 48;
constexpr int kMaxAttributes = 8;
constexpr size_t kReadBytes = 4096;
// The largest value Linux asks a FUSE daemon for.
constexpr size_t kMaxValue = 64 * 1024;
constexpr size_t kLinkBuffer = 1024;

KnownImage gKnown;

void count_panic(const char*) {}

struct walker {
	Volume* volume;
	int nodes = 0;
};

bool is_dot(const char* name)
{
	return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// A dirent buffer with a guard byte the operation must not write.
struct dirent_buffer {
	static constexpr size_t kSize = sizeof(kernel::dirent) + B_FILE_NAME_LENGTH;
	alignas(kernel::dirent) char data[kSize + 1];
	kernel::dirent* Entry() { return reinterpret_cast<kernel::dirent*>(data); }
	void Arm() { data[kSize] = 0x5a; }
	void Check(const char* what)
	{
		FUZZ_CHECK(data[kSize] == 0x5a, "%s wrote past its buffer", what);
		FUZZ_CHECK(memchr(Entry()->d_name, '\0', kSize - offsetof(kernel::dirent, d_name))
				!= nullptr, "%s left a name without its terminator", what);
	}
};

void ReadFile(walker& w, void* node)
{
	void* cookie = nullptr;
	if (fs_entry.open(w.volume, node, OPEN_READ_ONLY, &cookie) != B_OK)
		return;
	std::vector<char> buffer(kReadBytes);
	for (off_t pos : {off_t(0), off_t(1000), off_t(1) << 40}) {
		size_t length = buffer.size();
		if (fs_entry.read(w.volume, node, cookie, pos, buffer.data(), &length) == B_OK)
			FUZZ_CHECK(length <= buffer.size(), "read answered %zu bytes", length);
	}
	fs_entry.close(w.volume, node, cookie);
	fs_entry.free_cookie(w.volume, node, cookie);
}

void ReadLink(walker& w, void* node)
{
	char buffer[kLinkBuffer];
	size_t size = sizeof(buffer);
	// The size answered is the text's length, which may exceed the buffer;
	// the daemon cuts it there.
	(void)fs_entry.readlink(w.volume, node, buffer, &size);
}

void ReadAttributes(walker& w, void* node)
{
	void* cookie = nullptr;
	if (fs_entry.open_attrdir(w.volume, node, &cookie) != B_OK)
		return;
	dirent_buffer entry;
	for (int i = 0; i < kMaxAttributes; i++) {
		long count = 1;
		entry.Arm();
		if (fs_entry.read_attrdir(w.volume, node, cookie, &count, entry.Entry(),
				dirent_buffer::kSize) != B_OK || count <= 0)
			break;
		entry.Check("read_attrdir");
		attr_info info{};
		if (fs_entry.stat_attr(w.volume, node, entry.Entry()->d_name, &info) != B_OK)
			continue;
		FUZZ_CHECK(info.size >= 0, "stat_attr answered a negative size");
		// The daemon allocates what the description says, up to what Linux
		// asks for.
		const size_t size = size_t(std::min<off_t>(info.size, kMaxValue));
		std::unique_ptr<char[]> value(new (std::nothrow) char[size + 1]);
		if (!value)
			continue;
		size_t length = size;
		if (fs_entry.read_attr(w.volume, node, entry.Entry()->d_name, int(info.type),
				value.get(), &length, 0) == B_OK)
			FUZZ_CHECK(length <= size, "read_attr answered %zu of %zu bytes", length, size);
	}
	fs_entry.close_attrdir(w.volume, node, cookie);
	fs_entry.free_attrdircookie(w.volume, node, cookie);
}

void Visit(walker& w, vnode_id id, int depth);

void ListDirectory(walker& w, void* node, int depth)
{
	void* cookie = nullptr;
	if (fs_entry.opendir(w.volume, node, &cookie) != B_OK)
		return;
	dirent_buffer entry;
	for (int i = 0; i < kMaxEntries && w.nodes < kMaxNodes; i++) {
		long count = 1;
		entry.Arm();
		if (fs_entry.readdir(w.volume, node, cookie, &count, entry.Entry(),
				dirent_buffer::kSize) != B_OK || count <= 0)
			break;
		entry.Check("readdir");
		char name[B_FILE_NAME_LENGTH + 1];
		strncpy(name, entry.Entry()->d_name, B_FILE_NAME_LENGTH);
		name[B_FILE_NAME_LENGTH] = '\0';
		// A lookup as the daemon makes it (links not followed), and one
		// that follows a link the way path resolution does.
		vnode_id child = -1;
		if (fs_entry.walk(w.volume, node, name, nullptr, &child) == B_OK) {
			if (!is_dot(name) && depth < kMaxDepth)
				Visit(w, child, depth + 1);
			// Giving back a reference this holds: it cannot be missing.
			ignore_status(put_vnode(w.volume->ID(), child));
		}
		char* path = nullptr;
		if (fs_entry.walk(w.volume, node, name, &path, &child) == B_OK) {
			if (path != nullptr)
				free(path);
			// Giving back a reference this holds: it cannot be missing.
			else
				ignore_status(put_vnode(w.volume->ID(), child));
		}
	}
	fs_entry.closedir(w.volume, node, cookie);
	fs_entry.free_dircookie(w.volume, node, cookie);
}

void Visit(walker& w, vnode_id id, int depth)
{
	if (++w.nodes > kMaxNodes)
		return;
	void* node = nullptr;
	if (get_vnode(w.volume->ID(), id, &node) != B_OK)
		return;
	kernel::stat st{};
	if (fs_entry.rstat(w.volume, node, &st) == B_OK) {
		const uint32_t type = st.st_mode & 0xF000;
		if (type == 0x4000)
			ListDirectory(w, node, depth);
		else if (type == 0xA000)
			ReadLink(w, node);
		else if (type == 0x8000)
			ReadFile(w, node);
	}
	ReadAttributes(w, node);
	// Giving back a reference this holds: it cannot be missing.
	ignore_status(put_vnode(w.volume->ID(), id));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	set_debugger_hook(count_panic);
	start_known_image_kernel();
	gKnown.Build();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	ByteReader input(data, size);
	const bool readOnly = (input.Byte() & 1) != 0;
	const std::vector<uint8_t> image = gKnown.Patched(input);

	Descriptor fd(MemoryImage(image));
	if (fd.fd < 0)
		abort();
	const std::string device = "/proc/self/fd/" + std::to_string(fd.fd);
	errno = 0;
	void* cookie = sys_mount(true, "myfs", -1, "/myfs", device.c_str(),
		readOnly ? KEL_MOUNT_READ_ONLY : 0, nullptr, 0);
	if (cookie == nullptr)
		return 0;
	Volume* volume = static_cast<Volume*>(cookie);
	walker w{volume};
	Visit(w, volume->ToVnode(volume->Root()), 0);
	status_t status = sys_unmount(true, -1, "/myfs");
	FUZZ_CHECK(status == B_OK, "unmount after a successful mount: %s", status_text(status));
	return 0;
}
