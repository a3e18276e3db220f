// Loading a file-system add-on into the host kernel: dlopen, the two symbols
// it must export, installation and mounting.
#include "addon/loader.h"

#include "cache/cache.h"
#include "kernel/host_vnodes.h"
#include "kernel/initfs.h"
#include "kernel/syscalls.h"
#include "platform/posio.h"
#include "platform/status.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <dlfcn.h>

namespace {

// Numbers the loads of this process; the kernel keeps it as the add-on image.
std::atomic<int32_t> sNextAddonId{0};

void set_message(char* message, size_t messageSize, const char* format, ...)
	__attribute__((format(printf, 3, 4)));

void set_message(char* message, size_t messageSize, const char* format, ...)
{
	if (message == nullptr || messageSize == 0)
		return;
	va_list args;
	va_start(args, format);
	vsnprintf(message, messageSize, format, args);
	va_end(args);
}

// dlerror()'s text, which is null when the failure left none.
const char* loader_error()
{
	const char* text = dlerror();
	return text != nullptr ? text : "unknown error";
}

// The address of the data symbol `name` in `image`, or null when the image
// does not define it.
void* find_symbol(void* image, const char* name)
{
	dlerror();
	void* address = dlsym(image, name);
	if (dlerror() != nullptr)
		return nullptr;
	return address;
}

// sys_mount leaves a status in errno, or the host's errno when the device
// could not be stat'ed.
status_t mount_error()
{
	int error = errno;
	if (error < 0)
		return error;
	if (error > 0)
		return status_from_errno(error);
	return B_ERROR;
}

// Refuses the image: closes it and answers `status`.
status_t refuse(void* image, status_t status)
{
	dlclose(image);
	return status;
}

}  // namespace

status_t load_addon(const char* path, kel_addon* addon, char* message, size_t messageSize)
{
	if (addon != nullptr)
		*addon = kel_addon{};
	if (path == nullptr || addon == nullptr) {
		set_message(message, messageSize, "no add-on given");
		return B_BAD_VALUE;
	}

	// Bound at once and kept to itself: a service the kernel lacks shows now,
	// and the add-on's names never stand in for anyone else's.
	void* image = dlopen(path, RTLD_NOW | RTLD_LOCAL);
	if (image == nullptr) {
		set_message(message, messageSize, "cannot load add-on %s: %s", path, loader_error());
		return B_ERROR;
	}

	// The version decides how the table is laid out, so it is checked first.
	const int32_t* version = static_cast<const int32_t*>(find_symbol(image, "api_version"));
	if (version == nullptr) {
		set_message(message, messageSize, "add-on %s exports no api_version", path);
		return refuse(image, B_ENTRY_NOT_FOUND);
	}
	if (*version != B_CUR_FS_API_VERSION) {
		set_message(message, messageSize,
			"add-on %s has api_version %d, this kernel takes version %d", path,
			static_cast<int>(*version), static_cast<int>(B_CUR_FS_API_VERSION));
		return refuse(image, B_BAD_VALUE);
	}

	const vnode_ops* ops = static_cast<const vnode_ops*>(find_symbol(image, "fs_entry"));
	if (ops == nullptr) {
		set_message(message, messageSize, "add-on %s exports no fs_entry", path);
		return refuse(image, B_ENTRY_NOT_FOUND);
	}

	addon->image = image;
	addon->ops = ops;
	addon->version = *version;
	addon->id = sNextAddonId.fetch_add(1, std::memory_order_relaxed);
	return B_OK;
}

void unload_addon(kel_addon* addon)
{
	if (addon == nullptr || addon->image == nullptr)
		return;
	dlclose(addon->image);
	*addon = kel_addon{};
}

void set_host_vnode_records(int records)
{
	set_vnode_records(records);
}

status_t start_host_kernel()
{
	status_t status = init_block_cache(kInitFsCacheBlocks, 0);
	if (status != B_OK)
		return status;
	status = init_vnode_layer();
	if (status != B_OK) {
		// The set-up failed with its own error; this only undoes it.
		ignore_status(shutdown_block_cache());
		return status;
	}
	return B_OK;
}

status_t stop_host_kernel()
{
	status_t status = uninit_vnode_layer();
	if (status != B_OK)
		return status;
	return shutdown_block_cache();
}

status_t install_addon(const kel_addon* addon, const char* name, char* message,
	size_t messageSize)
{
	if (addon == nullptr || addon->ops == nullptr || name == nullptr) {
		set_message(message, messageSize, "no loaded add-on to install");
		return B_BAD_VALUE;
	}
	// Fixed: the kernel keeps the table until it stops, which is what the
	// add-on's lifetime rule relies on.
	if (install_file_system(addon->ops, name, true, addon->id) == nullptr) {
		set_message(message, messageSize, "cannot install file system %s", name);
		return B_ERROR;
	}
	return B_OK;
}

status_t mount_addon_volume(const char* fsName, const char* device, const char* mountPoint,
	uint32_t flags, void** volume, char* message, size_t messageSize)
{
	if (fsName == nullptr || mountPoint == nullptr) {
		set_message(message, messageSize, "no file system or mount point given");
		return B_BAD_VALUE;
	}

	status_t status = sys_mkdir(true, -1, mountPoint, 0755);
	if (status != B_OK && status != B_FILE_EXISTS) {
		set_message(message, messageSize, "cannot make the mount point %s: %s", mountPoint,
			status_text(status));
		return status;
	}

	errno = 0;
	void* cookie = sys_mount(true, fsName, -1, mountPoint, device, flags, nullptr, 0);
	if (cookie == nullptr) {
		status = mount_error();
		set_message(message, messageSize, "could not mount %s on %s: %s",
			device != nullptr ? device : "(no device)", mountPoint, status_text(status));
		return status;
	}
	if (volume != nullptr)
		*volume = cookie;
	return B_OK;
}

status_t unmount_addon_volume(const char* mountPoint)
{
	return sys_unmount(true, -1, mountPoint);
}

status_t find_addon_volume(const char* mountPoint, nspace_id* nsid, vnode_id* root)
{
	return find_mounted_volume(mountPoint, nsid, root);
}

int host_vnode_records()
{
	return vnode_records();
}

int host_vnode_records_unused()
{
	return vnode_records_unused();
}

status_t mount_addon_image(const char* path, const char* fsName, const char* device,
	const char* mountPoint, uint32_t flags, kel_addon* addon, void** volume, char* message,
	size_t messageSize)
{
	status_t status = load_addon(path, addon, message, messageSize);
	if (status != B_OK)
		return status;

	status = install_addon(addon, fsName, message, messageSize);
	if (status != B_OK) {
		unload_addon(addon);
		return status;
	}

	return mount_addon_volume(fsName, device, mountPoint, flags, volume, message, messageSize);
}
