// Loading a file-system add-on into the kernel that runs on the Linux host.
//
// The kernel here is libkelhost.so: the vnode layer, the system calls, the
// block cache and the platform's services, exported by name.  An add-on is a
// shared library that exports a `vnode_ops fs_entry` and an `int32_t
// api_version`; everything else it needs (new_vnode, get_block, create_sem,
// spawn_kernel_thread, dprintf ...) it takes from the kernel when it is loaded.
//
// A host goes through these steps, each of which can be used on its own:
//
//   start_host_kernel()            the block cache and the vnode layer ("/")
//   load_addon(path, &addon, ...)  dlopen, find and check the two symbols
//   install_addon(&addon, name)    hand the table to the kernel under `name`
//   mount_addon_volume(name, image, "/kel", 0, &volume)
//   ... system calls (sys_open, sys_readdir ...) on paths under "/kel" ...
//   unmount_addon_volume("/kel")
//   stop_host_kernel()
//   unload_addon(&addon)
//
// mount_addon_image() does the middle three at once and undoes them on
// failure.
//
// Lifetime: the kernel keeps a copy of the table, whose slots point into the
// add-on's image, until it is stopped; an add-on is therefore unloaded only
// after stop_host_kernel() (or when it was never installed).  None of these
// calls is safe against another thread starting or stopping the kernel at the
// same time; once a volume is mounted, system calls may come from any thread.
//
// Messages: calls that take `message` and `messageSize` write a one-line
// explanation of a refusal there (without a line break; `message` may be
// null).  They print nothing themselves, so a host decides where it goes.
#pragma once

#include "kernel/fsproto.h"
#include "platform/status.h"

#include <cstddef>
#include <cstdint>

// A loaded add-on.  `image` is the handle dlopen gave; `ops` points at the
// add-on's own fs_entry inside that image and is valid while it is loaded;
// `id` numbers the loads of this process (the kernel records it as the
// file system's add-on image).
struct kel_addon {
	void* image;
	const vnode_ops* ops;
	int32_t version;
	int32_t id;
};

// A size for message buffers that holds every message of this loader.
constexpr size_t kAddonMessageSize = 512;

// Opens the add-on at `path` with every symbol bound at once, so that an
// add-on needing a service this kernel lacks is refused here and not in the
// middle of a mount.  Answers B_OK and fills `addon`; otherwise `addon` is
// cleared, the library is closed again and:
//   B_BAD_VALUE        null arguments, or an api_version other than
//                      B_CUR_FS_API_VERSION
//   B_ERROR            the library could not be opened or bound
//   B_ENTRY_NOT_FOUND  it exports no api_version or no fs_entry
KEL_MUST_CHECK status_t load_addon(const char* path, kel_addon* addon, char* message, size_t messageSize);

// Closes the add-on's image and clears `addon`; a cleared record is left
// alone.  See the lifetime rule above.
void unload_addon(kel_addon* addon);

// Sizes the vnode table of the next start_host_kernel() to hold `records`
// vnodes (0: the kernel's own default).  The other tables sized with it grow
// in proportion.  Not for a running kernel.
void set_host_vnode_records(int records);

// Starts the kernel: the block cache (kInitFsCacheBlocks blocks) and the
// vnode layer with the root file system mounted at "/".  Answers the first
// failure, with nothing left running.
KEL_MUST_CHECK status_t start_host_kernel();

// Stops it again: the vnode layer (B_BUSY while a volume other than "/" is
// mounted; nothing changes then) and the block cache.
KEL_MUST_CHECK status_t stop_host_kernel();

// Installs the add-on's table in the running kernel under `name`; the kernel
// keeps it until it stops.  B_BAD_VALUE for a record that holds no loaded
// add-on, B_ERROR when the kernel has no room for it.
KEL_MUST_CHECK status_t install_addon(const kel_addon* addon, const char* name, char* message,
	size_t messageSize);

// In the running kernel, mounts `device` (a host path) with the installed
// file system `fsName` at `mountPoint`, which is made first when it does not
// exist.  Answers the status of the mount; on success the volume cookie goes
// through `volume` (which may be null).
KEL_MUST_CHECK status_t mount_addon_volume(const char* fsName, const char* device, const char* mountPoint,
	uint32_t flags, void** volume, char* message, size_t messageSize);

// Unmounts the volume mounted at `mountPoint` (sys_unmount's answer).
KEL_MUST_CHECK status_t unmount_addon_volume(const char* mountPoint);

// The volume mounted at `mountPoint`: the name space a file system's kernel
// services (get_vnode, put_vnode ...) take for it, and its root's vnode id.
// B_BAD_VALUE when nothing is mounted there, else the lookup's failure.
KEL_MUST_CHECK status_t find_addon_volume(const char* mountPoint, nspace_id* nsid, vnode_id* root);

// In the running kernel: the number of vnode records, and how many of them
// nobody references (free, or idle and recyclable).  A host that keeps
// records for long (open files) refuses new ones before the second runs out.
int host_vnode_records();
int host_vnode_records_unused();

// load_addon, install_addon under `fsName` and mount_addon_volume in one
// step, in a running kernel; the answer is that of the first step that
// failed, and nothing is mounted then.  A refused or uninstallable add-on is
// closed again (`addon` cleared).  An installed table cannot be taken out of
// the kernel, so after a failed mount the add-on stays loaded (`addon`
// filled) and is unloaded after stop_host_kernel() like a mounted one.
KEL_MUST_CHECK status_t mount_addon_image(const char* path, const char* fsName, const char* device,
	const char* mountPoint, uint32_t flags, kel_addon* addon, void** volume, char* message,
	size_t messageSize);
