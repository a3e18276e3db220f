// Path checking and resolution.
//
// A path is checked by new_path (fsproto.h): non-empty, shorter than
// B_PATH_NAME_LENGTH, every component shorter than B_FILE_NAME_LENGTH; a
// trailing "/" gains a "." so that the last component names the directory.
// Resolution walks one component at a time through the file systems, crosses
// mount points in both directions and follows at most B_MAX_SYMLINKS links; a
// link's text joined with the rest of the path is held to the same limits.
// Every vnode handed out is referenced for the caller (release: dec_vnode).
#pragma once

#include "kernel/syscalls.h"
#include "kernel/vnode.h"
#include "platform/status.h"

// Resolves the checked `path` from the descriptor `fd` (any type) or, when fd
// is negative, from the current directory.  A null path answers the start.
// `eatsymlink` false leaves a final symbolic link unfollowed.
KEL_MUST_CHECK status_t parse_path_fd(bool kernel, int fd, const char* path, bool eatsymlink, vnode** out);
// The same from the vnode (nsid, vnid).
KEL_MUST_CHECK status_t parse_path_vn(nspace_id nsid, vnode_id vnid, const char* path, bool eatsymlink,
	vnode** out);
// Checks, resolves and frees the copy in one step.
KEL_MUST_CHECK status_t get_file_fd(bool kernel, int fd, const char* path, bool eatsymlink, vnode** out);
KEL_MUST_CHECK status_t get_file_vn(nspace_id nsid, vnode_id vnid, const char* path, bool eatsymlink,
	vnode** out);

// Resolves the directory that holds the last component of `path` (following
// every link) and copies that component into `name`, B_FILE_NAME_LENGTH bytes.
// A path ending in "/" yields the name ".".  A null path gives B_BAD_VALUE.
KEL_MUST_CHECK status_t get_dir_fd(bool kernel, int fd, const char* path, char* name, vnode** dir);
