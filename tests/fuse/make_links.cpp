// Puts links on an image that the daemon itself would not make: one whose
// text is longer than a path (the format has no limit), and a short one of
// 140 bytes as another writer keeps it, over the size field of the stream.
//
//     make_links IMAGE
//
// Makes /long (3000 bytes of 'L') and /short (then patched to 140 bytes of
// 'S') through the add-on, unmounts, and patches the image.  Exit status 0
// or 1 with the reason on standard error.
#include "core/kel.h"
#include "kernel/syscalls.h"
#include "platform/status.h"
#include "tools/fuse/VolumeHost.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

constexpr size_t kLongLength = 3000;
constexpr size_t kShortLength = 140;

// Through the file system's table: the host kernel, like the daemon, holds
// link texts to the length of a path.
bool make(VolumeHost& host, vnode_id* shortId)
{
	const std::string longText(kLongLength, 'L');
	VnodeRef root(&host);
	status_t status = root.SetTo(host.RootID());
	if (status == B_OK)
		status = host.Ops().symlink(host.Cookie(), root.Node(), "long", longText.c_str());
	if (status == B_OK)
		status = host.Ops().symlink(host.Cookie(), root.Node(), "short", "short");
	if (status == B_OK)
		status = host.Ops().walk(host.Cookie(), root.Node(), "short", nullptr, shortId);
	// Giving back a reference this holds: it cannot be missing.
	if (status == B_OK)
		ignore_status(put_vnode(host.ID(), *shortId));
	if (status != B_OK) {
		fprintf(stderr, "make_links: %s\n", status_text(status));
		return false;
	}
	return true;
}

bool patch(const char* image, vnode_id id)
{
	int fd = open(image, O_RDWR);
	if (fd < 0)
		return false;
	disk_super_block superBlock;
	bool done = pread(fd, &superBlock, sizeof(superBlock), 512) == ssize_t(sizeof(superBlock));
	if (done) {
		char text[kShortLength + 1];
		memset(text, 'S', kShortLength);
		text[kShortLength] = '\0';
		const off_t at = off_t(id) * superBlock.block_size
			+ off_t(offsetof(kel_inode, short_symlink));
		done = pwrite(fd, text, sizeof(text), at) == ssize_t(sizeof(text));
	}
	close(fd);
	return done;
}

}  // namespace

int main(int argc, char** argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: make_links IMAGE\n");
		return 1;
	}
	VolumeHost host;
	char message[256] = "";
	if (host.Start(KELFS_PATH, argv[1], false, message, sizeof(message)) != B_OK) {
		fprintf(stderr, "make_links: %s\n", message);
		return 1;
	}
	vnode_id shortId = -1;
	const bool made = make(host, &shortId);
	if (host.Stop(message, sizeof(message)) != B_OK || !made) {
		fprintf(stderr, "make_links: cannot make the links %s\n", message);
		return 1;
	}
	if (!patch(argv[1], shortId)) {
		fprintf(stderr, "make_links: cannot patch the image\n");
		return 1;
	}
	return 0;
}
