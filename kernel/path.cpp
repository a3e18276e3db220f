// Path checking (new_path) and resolution across mount points and symbolic
// links.
#include "kernel/path.h"

#include "kernel/fd.h"
#include "kernel/nspace.h"

#include <cstdlib>
#include <cstring>

// Checks the two limits on a path of `length` characters.
static status_t check_path_limits(const char* path, size_t length)
{
	if (length >= B_PATH_NAME_LENGTH)
		return B_NAME_TOO_LONG;
	size_t component = 0;
	for (size_t i = 0; i < length; i++) {
		if (path[i] == '/') {
			component = 0;
			continue;
		}
		if (++component >= B_FILE_NAME_LENGTH)
			return B_NAME_TOO_LONG;
	}
	return B_OK;
}

status_t new_path(const char* path, char** copy)
{
	if (path == nullptr) {
		*copy = nullptr;
		return B_OK;
	}
	if (path[0] == '\0')
		return B_ENTRY_NOT_FOUND;
	// strnlen keeps an unterminated or huge input from being read to its end.
	size_t length = strnlen(path, B_PATH_NAME_LENGTH);
	status_t status = check_path_limits(path, length);
	if (status != B_OK)
		return status;

	bool directory = path[length - 1] == '/';
	char* result = static_cast<char*>(malloc(length + (directory ? 2 : 1)));
	if (result == nullptr)
		return B_NO_MEMORY;
	memcpy(result, path, length);
	if (directory)
		result[length++] = '.';
	result[length] = '\0';
	*copy = result;
	return B_OK;
}

void free_path(char* path)
{
	free(path);
}

static const char* skip_slashes(const char* p)
{
	while (*p == '/')
		p++;
	return p;
}

// Makes "<link>/<rest>" (or just the link when nothing is left), held to the
// same limits as any path so that a link cannot smuggle in an over-long one.
static status_t join_link(const char* link, const char* rest, char** joined)
{
	rest = skip_slashes(rest);
	size_t linkLength = strnlen(link, B_PATH_NAME_LENGTH);
	size_t restLength = strlen(rest);
	size_t length = linkLength + (restLength > 0 ? 1 + restLength : 0);
	if (linkLength >= B_PATH_NAME_LENGTH || length >= B_PATH_NAME_LENGTH)
		return B_NAME_TOO_LONG;
	char* result = static_cast<char*>(malloc(length + 1));
	if (result == nullptr)
		return B_NO_MEMORY;
	memcpy(result, link, linkLength);
	if (restLength > 0) {
		result[linkLength] = '/';
		memcpy(result + linkLength + 1, rest, restLength);
	}
	result[length] = '\0';
	status_t status = check_path_limits(result, length);
	if (status != B_OK) {
		free(result);
		return status;
	}
	*joined = result;
	return B_OK;
}

// Walks one component from the directory `dir`.  Answers B_OK with either
// *next (a referenced vnode, mount points already crossed) or *link (the text
// of a symbolic link to follow, heap-allocated).  `dir` stays referenced.
static status_t walk_component(vnode* dir, const char* name, bool followLink, vnode** next,
	char** link)
{
	*next = nullptr;
	*link = nullptr;
	nspace* ns = dir->ns;
	vnode_id vnid = invalid_vnid;
	// Every file system that can be mounted must fill walk; one that does not
	// (a file system still being built) gets the answer of any empty slot
	// rather than a jump through a null pointer.
	if (ns->fs->ops.walk == nullptr)
		return B_BAD_VALUE;
	status_t status = ns->fs->ops.walk(ns->data, dir->data, name, followLink ? link : nullptr,
		&vnid);
	if (status != B_OK)
		return status;
	if (*link != nullptr)
		return B_OK;

	// The file system referenced the vnode for us.
	LOCK(vnlock);
	vnode* vn = lookup_vnode(ns->nsid, vnid);
	UNLOCK(vnlock);
	if (vn == nullptr)
		return B_ENTRY_NOT_FOUND;
	vnode* root;
	if (is_mount_vnode(vn, &root)) {
		dec_vnode(vn, false);
		vn = root;
	}
	*next = vn;
	return B_OK;
}

// Resolves `path` from `start`, whose reference it takes over.
static status_t parse_path(vnode* start, const char* path, bool eatsymlink, vnode** out)
{
	vnode* current = start;
	if (path == nullptr) {
		*out = current;
		return B_OK;
	}
	char* buffer = nullptr;  // owns the text after a link was joined in
	const char* p = path;
	int links = 0;
	status_t status = B_OK;

	for (;;) {
		p = skip_slashes(p);
		if (*p == '\0')
			break;
		const char* end = strchr(p, '/');
		size_t length = end != nullptr ? size_t(end - p) : strlen(p);
		if (length >= B_FILE_NAME_LENGTH) {
			status = B_NAME_TOO_LONG;
			break;
		}
		char name[B_FILE_NAME_LENGTH];
		memcpy(name, p, length);
		name[length] = '\0';
		const char* rest = p + length;
		bool last = *skip_slashes(rest) == '\0';

		vnode* covered;
		if (strcmp(name, "..") == 0 && is_root(current, &covered)) {
			dec_vnode(current, false);
			current = covered;
		}

		vnode* next;
		char* link;
		status = walk_component(current, name, !last || eatsymlink, &next, &link);
		if (status != B_OK)
			break;
		if (link == nullptr) {
			dec_vnode(current, false);
			current = next;
			p = rest;
			continue;
		}

		char* joined = nullptr;
		status = ++links > B_MAX_SYMLINKS ? B_LINK_LIMIT : join_link(link, rest, &joined);
		free_path(link);
		if (status != B_OK)
			break;
		free(buffer);
		buffer = joined;
		p = buffer;
		if (*p == '/') {
			dec_vnode(current, false);
			current = rootvn;
			inc_vnode(current);
		}
	}

	free(buffer);
	if (status != B_OK) {
		dec_vnode(current, false);
		return status;
	}
	*out = current;
	return B_OK;
}

// The referenced start of a relative path: the descriptor's vnode, or the
// current directory (the root of the tree until one is set).
static status_t start_vnode(bool kernel, int fd, vnode** start)
{
	if (fd >= 0) {
		ofile* f = get_fd(kernel, fd, FD_ANY);
		if (f == nullptr)
			return B_FILE_ERROR;
		*start = f->vn;
		inc_vnode(*start);
		put_fd(f);
		return B_OK;
	}
	ioctx* context = get_cur_ioctx();
	LOCK(context->lock);
	vnode* cwd = context->cwd != nullptr ? context->cwd : rootvn;
	inc_vnode(cwd);
	UNLOCK(context->lock);
	*start = cwd;
	return B_OK;
}

status_t parse_path_fd(bool kernel, int fd, const char* path, bool eatsymlink, vnode** out)
{
	vnode* start;
	if (path != nullptr && path[0] == '/') {
		start = rootvn;
		inc_vnode(start);
	} else {
		status_t status = start_vnode(kernel, fd, &start);
		if (status != B_OK)
			return status;
	}
	return parse_path(start, path, eatsymlink, out);
}

status_t parse_path_vn(nspace_id nsid, vnode_id vnid, const char* path, bool eatsymlink,
	vnode** out)
{
	vnode* start;
	if (path != nullptr && path[0] == '/') {
		start = rootvn;
		inc_vnode(start);
	} else {
		status_t status = load_vnode(nsid, vnid, false, &start);
		if (status != B_OK)
			return status;
	}
	return parse_path(start, path, eatsymlink, out);
}

status_t get_file_fd(bool kernel, int fd, const char* path, bool eatsymlink, vnode** out)
{
	char* copy;
	status_t status = new_path(path, &copy);
	if (status != B_OK)
		return status;
	status = parse_path_fd(kernel, fd, copy, eatsymlink, out);
	free_path(copy);
	return status;
}

status_t get_file_vn(nspace_id nsid, vnode_id vnid, const char* path, bool eatsymlink,
	vnode** out)
{
	char* copy;
	status_t status = new_path(path, &copy);
	if (status != B_OK)
		return status;
	status = parse_path_vn(nsid, vnid, copy, eatsymlink, out);
	free_path(copy);
	return status;
}

status_t get_dir_fd(bool kernel, int fd, const char* path, char* name, vnode** dir)
{
	if (path == nullptr)
		return B_BAD_VALUE;
	char* copy;
	status_t status = new_path(path, &copy);
	if (status != B_OK)
		return status;

	// "a/b" resolves "a/." and names "b"; "b" resolves "." in the start.
	char* slash = strrchr(copy, '/');
	const char* last = slash != nullptr ? slash + 1 : copy;
	size_t length = strlen(last);
	if (length >= B_FILE_NAME_LENGTH) {
		free_path(copy);
		return B_NAME_TOO_LONG;
	}
	memcpy(name, last, length + 1);

	char* directory;
	if (slash != nullptr) {
		size_t dirLength = size_t(slash - copy) + 1;
		directory = static_cast<char*>(malloc(dirLength + 2));
		if (directory != nullptr) {
			memcpy(directory, copy, dirLength);
			directory[dirLength] = '.';
			directory[dirLength + 1] = '\0';
		}
	} else
		directory = strdup(".");
	free_path(copy);
	if (directory == nullptr)
		return B_NO_MEMORY;
	status = parse_path_fd(kernel, fd, directory, true, dir);
	free(directory);
	return status;
}
