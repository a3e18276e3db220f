// kelfs-index: the attribute indices of a mounted kelfs volume.
//
//   kelfs-index MOUNTPOINT list              the index names, one a line
//   kelfs-index MOUNTPOINT create NAME TYPE  TYPE: string, int32, uint32,
//                                            int64, uint64, float, double;
//                                            the new index holds the values
//                                            that exist already (a long fill
//                                            reports its progress on
//                                            standard error)
//   kelfs-index MOUNTPOINT remove NAME
//   kelfs-index MOUNTPOINT stat NAME         "type", "size", "modified",
//                                            "created", "uid", "gid" lines
//
// The daemon serving the mount (kelfs-fuse) does the work (see
// tools/fuse/ControlProtocol.h); creating and removing indices is left to
// root and the daemon's user.  Exit status: 0, 1 when the daemon refuses or
// fails (the reason on standard error), 2 for a usage error.
#include "platform/status.h"
#include "tools/fuse/ControlProtocol.h"

#include <cinttypes>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

void usage(FILE* out)
{
	fprintf(out,
		"usage: kelfs-index MOUNTPOINT list\n"
		"       kelfs-index MOUNTPOINT create NAME string|int32|uint32|int64|uint64|float|double\n"
		"       kelfs-index MOUNTPOINT remove NAME\n"
		"       kelfs-index MOUNTPOINT stat NAME\n"
		"Lists, creates, removes and describes the attribute indices of the kelfs\n"
		"volume at MOUNTPOINT.\n"
		"    -h, --help       this text\n"
		"    -V, --version    the version\n");
}

std::string time_text(int64_t seconds)
{
	time_t value = time_t(seconds);
	struct tm parts;
	char text[64];
	if (localtime_r(&value, &parts) == nullptr
		|| strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &parts) == 0)
		return std::to_string(seconds);
	return text;
}

void print_description(const std::string& payload)
{
	control::index_description description{};
	memcpy(&description, payload.data(),
		payload.size() < sizeof(description) ? payload.size() : sizeof(description));
	printf("type %s\n", control::type_name(description.type).c_str());
	printf("size %" PRId64 "\n", description.size);
	printf("modified %s\n", time_text(description.modification_time).c_str());
	printf("created %s\n", time_text(description.creation_time).c_str());
	printf("uid %" PRIu32 "\n", description.uid);
	printf("gid %" PRIu32 "\n", description.gid);
}

}  // namespace

int main(int argc, char** argv)
{
	if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
		usage(stdout);
		return 0;
	}
	if (argc == 2 && (strcmp(argv[1], "--version") == 0 || strcmp(argv[1], "-V") == 0)) {
		printf("kelfs-index (kelfs) %s\n", KELFS_VERSION);
		return 0;
	}
	if (argc < 3) {
		usage(stderr);
		return kExitUsage;
	}
	const std::string action = argv[2];
	control::command what;
	uint32_t type = 0;
	std::string name;
	if (action == "list" && argc == 3) {
		what = control::command::index_list;
	} else if (action == "create" && argc == 5) {
		what = control::command::index_create;
		name = argv[3];
		if (!control::type_from_name(argv[4], &type)) {
			fprintf(stderr, "kelfs-index: unknown type %s\n", argv[4]);
			usage(stderr);
			return kExitUsage;
		}
	} else if ((action == "remove" || action == "stat") && argc == 4) {
		what = action == "remove" ? control::command::index_remove
			: control::command::index_stat;
		name = argv[3];
	} else {
		usage(stderr);
		return kExitUsage;
	}

	std::string error;
	int fd = control::connect_to_mount(argv[1], &error);
	if (fd < 0) {
		fprintf(stderr, "kelfs-index: %s\n", error.c_str());
		return kExitFailure;
	}
	// A daemon that refuses this user answers before it reads the request and
	// closes: its answer is read even when the request could not be sent.
	const bool sent = control::send_request(fd, what, type, name);
	const int sendError = errno;
	int exitStatus = kExitFailure;
	while (true) {
		control::record kind;
		int32_t status;
		std::string payload;
		if (control::receive_record(fd, &kind, &status, &payload) != B_OK) {
			if (!sent)
				fprintf(stderr, "kelfs-index: cannot send the request: %s\n", strerror(sendError));
			else
				fprintf(stderr, "kelfs-index: the daemon ended the connection\n");
			break;
		}
		if (kind == control::record::index) {
			printf("%s\n", payload.c_str());
		} else if (kind == control::record::index_stat) {
			print_description(payload);
		} else if (kind == control::record::progress) {
			// A creation over many existing values: how far it got.
			int64_t size = 0;
			memcpy(&size, payload.data(), payload.size() < sizeof(size) ? payload.size() : sizeof(size));
			fprintf(stderr, "kelfs-index: filling %s: %" PRId64 " KiB so far\n", name.c_str(),
				size / 1024);
		} else if (kind == control::record::end) {
			if (status == B_OK) {
				exitStatus = 0;
			} else if (name.empty()) {
				fprintf(stderr, "kelfs-index: %s: %s\n", action.c_str(), status_text(status));
			} else {
				fprintf(stderr, "kelfs-index: %s %s: %s\n", action.c_str(), name.c_str(),
					status_text(status));
			}
			break;
		}
	}
	close(fd);
	return exitStatus;
}
