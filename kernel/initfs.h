// Start-up and shutdown of the kernel emulation for the test shell: the block
// cache, the vnode layer with the root file system at "/", the mount point
// "/myfs", and the volume under test mounted there.
#pragma once

#include "kernel/fsproto.h"
#include "platform/status.h"

// The name the file system under test is installed under, and where its
// volume is mounted.
constexpr const char* kInitFsName = "myfs";
constexpr const char* kInitFsMountPoint = "/myfs";

// The block cache's size in blocks.
constexpr int kInitFsCacheBlocks = 16348;

// Builds the emulation, installs `fsOps` under `fsName` and mounts the image
// `diskName` (a host path) with it at "/myfs".  On success answers B_OK and
// stores the volume cookie through `volume` (which may be null).
//
// Failures are answered, never reported as success: the message the shell
// shows is printed here ("can't install my file system\n" or
// "could not mount %s on /myfs\n"), and whatever was built is taken down again
// so that the caller may simply end the process with a failing status.
KEL_MUST_CHECK status_t init_fs(const char* diskName, const vnode_ops* fsOps, const char* fsName,
	void** volume);

// The matching shutdown: unmounts "/myfs", takes the vnode layer down and
// shuts the block cache down.  When the volume cannot be unmounted (busy),
// its error is answered and everything is left as it was (the cache is not
// shut down); when it was unmounted but its final writes failed, the rest
// is taken down and that failure is answered.
KEL_MUST_CHECK status_t shutdown_fs();
