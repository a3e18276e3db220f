// kelfs_host: loads a file-system add-on into the host kernel, mounts an
// image with it, lists directories of the volume and unmounts it again.
//
//   kelfs_host ADDON IMAGE [DIRECTORY ...]
//
// Each DIRECTORY is a path inside the volume; without one the root is listed.
// A listing prints one line per entry, "<inode number> <name>", preceded by
// "<directory>:" when more than one directory is listed.  Exit status: 0, 1
// when loading, mounting or listing fails, 2 for a usage error, 5 when the
// final unmount fails.
#include "addon/loader.h"
#include "kernel/syscalls.h"
#include "platform/status.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kFsName = "kel";
constexpr const char* kMountPoint = "/kel";

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitUnmountFailed = 5;

void usage()
{
	fprintf(stderr, "usage: kelfs_host ADDON IMAGE [DIRECTORY ...]\n");
}

// The path of `directory` inside the volume mounted at kMountPoint.
std::string volume_path(const char* directory)
{
	std::string path = kMountPoint;
	while (*directory == '/')
		directory++;
	if (*directory != '\0' && strcmp(directory, ".") != 0)
		path += std::string("/") + directory;
	return path;
}

// Prints the entries of `path`, one per line.  Answers the first failure.
status_t list_directory(const std::string& path)
{
	int fd = sys_opendir(true, -1, path.c_str(), false);
	if (fd < 0)
		return fd;

	// One record at a time: room for the longest name.
	alignas(kernel::dirent) char buffer[sizeof(kernel::dirent) + B_FILE_NAME_LENGTH];
	kernel::dirent* entry = reinterpret_cast<kernel::dirent*>(buffer);
	status_t status = B_OK;
	while (true) {
		int count = sys_readdir(true, fd, entry, sizeof(buffer), 1);
		if (count < 0)
			status = count;
		if (count <= 0)
			break;
		printf("%" PRId64 " %s\n", entry->d_ino, entry->d_name);
	}

	status_t closed = sys_closedir(true, fd);
	return status != B_OK ? status : closed;
}

// Lists every directory asked for; answers whether all listings worked.
bool list_all(int count, char** directories)
{
	static char root[] = ".";
	char* defaults[] = {root};
	if (count == 0) {
		directories = defaults;
		count = 1;
	}

	bool ok = true;
	for (int i = 0; i < count; i++) {
		if (count > 1)
			printf("%s:\n", directories[i]);
		status_t status = list_directory(volume_path(directories[i]));
		if (status != B_OK) {
			fprintf(stderr, "kelfs_host: cannot list %s: %s\n", directories[i],
				status_text(status));
			ok = false;
		}
	}
	return ok;
}

// Runs with the kernel started; answers the exit status.
int run_mounted(const char* addonPath, const char* image, int count, char** directories,
	kel_addon* addon)
{
	char message[kAddonMessageSize];
	status_t status = mount_addon_image(addonPath, kFsName, image, kMountPoint, 0, addon,
		nullptr, message, sizeof(message));
	if (status != B_OK) {
		fprintf(stderr, "kelfs_host: %s\n", message);
		return kExitFailure;
	}

	bool listed = list_all(count, directories);

	status = unmount_addon_volume(kMountPoint);
	if (status != B_OK) {
		fprintf(stderr, "kelfs_host: cannot unmount %s: %s\n", image, status_text(status));
		return kExitUnmountFailed;
	}
	return listed ? 0 : kExitFailure;
}

}  // namespace

int main(int argc, char** argv)
{
	if (argc < 3) {
		usage();
		return kExitUsage;
	}

	status_t status = start_host_kernel();
	if (status != B_OK) {
		fprintf(stderr, "kelfs_host: cannot start the kernel: %s\n", status_text(status));
		return kExitFailure;
	}

	kel_addon addon{};
	int exitStatus = run_mounted(argv[1], argv[2], argc - 3, argv + 3, &addon);
	fflush(stdout);

	// A volume that would not unmount keeps the kernel, and so the add-on.
	if (exitStatus == kExitUnmountFailed)
		return exitStatus;
	status = stop_host_kernel();
	if (status != B_OK) {
		fprintf(stderr, "kelfs_host: cannot stop the kernel: %s\n", status_text(status));
		return kExitFailure;
	}
	unload_addon(&addon);
	return exitStatus;
}
