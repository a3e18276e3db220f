// kelfs-query: the paths of the entries of a mounted kelfs volume that match
// a query.
//
//   kelfs-query MOUNTPOINT 'QUERY'           prints each match, then ends
//   kelfs-query --live MOUNTPOINT 'QUERY'    prints the current matches, then
//                                            "+ PATH" for each entry that
//                                            starts matching and "- PATH"
//                                            for each that stops, until
//                                            interrupted
//
// The daemon serving the mount (kelfs-fuse) runs the query (see
// tools/fuse/ControlProtocol.h).  Paths are MOUNTPOINT as given followed by
// the entry's path in the volume; an entry whose directory could not be
// named is printed as MOUNTPOINT/?/NAME.  Every line is written out at once,
// so that a reader of a pipe sees live updates as they come.  Exit status: 0,
// 1 when the query fails (the reason on standard error), 2 for a usage error.
#include "platform/status.h"
#include "tools/fuse/ControlProtocol.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

void usage(FILE* out)
{
	fprintf(out,
		"usage: kelfs-query [--live] MOUNTPOINT 'QUERY'\n"
		"Prints the path of every entry of the kelfs volume at MOUNTPOINT that\n"
		"matches QUERY (for example 'name==*.c' or 'size>1000000').\n"
		"    --live           then follow the matches: \"+ PATH\" for an entry that\n"
		"                     starts matching, \"- PATH\" for one that stops, until\n"
		"                     interrupted\n"
		"    -h, --help       this text\n"
		"    -V, --version    the version\n");
}

std::string without_trailing_slashes(std::string path)
{
	while (path.size() > 1 && path.back() == '/')
		path.pop_back();
	return path;
}

void print_entry(const std::string& mount, const char* prefix, int32_t status,
	const std::string& path)
{
	printf("%s%s%s/%s\n", prefix, mount == "/" ? "" : mount.c_str(),
		status == B_OK ? "" : "/?", path.c_str());
	fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
	if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
		usage(stdout);
		return 0;
	}
	if (argc == 2 && (strcmp(argv[1], "--version") == 0 || strcmp(argv[1], "-V") == 0)) {
		printf("kelfs-query (kelfs) %s\n", KELFS_VERSION);
		return 0;
	}
	bool live = false;
	int first = 1;
	if (argc > 1 && strcmp(argv[1], "--live") == 0) {
		live = true;
		first = 2;
	}
	if (argc - first != 2 || argv[first + 1][0] == '\0') {
		usage(stderr);
		return kExitUsage;
	}
	const std::string mount = without_trailing_slashes(argv[first]);
	const std::string query = argv[first + 1];

	std::string error;
	int fd = control::connect_to_mount(argv[first], &error);
	if (fd < 0) {
		fprintf(stderr, "kelfs-query: %s\n", error.c_str());
		return kExitFailure;
	}
	if (!control::send_request(fd, live ? control::command::live_query
			: control::command::query, 0, query)) {
		fprintf(stderr, "kelfs-query: cannot send the query: %s\n", strerror(errno));
		close(fd);
		return kExitFailure;
	}

	bool ended = false;
	int exitStatus = 0;
	while (true) {
		control::record kind;
		int32_t status;
		std::string payload;
		if (control::receive_record(fd, &kind, &status, &payload) != B_OK) {
			// A live query ends only when the daemon goes away.
			if (!ended || live) {
				fprintf(stderr, "kelfs-query: the daemon ended the connection\n");
				exitStatus = kExitFailure;
			}
			break;
		}
		if (kind == control::record::entry) {
			print_entry(mount, "", status, payload);
		} else if (kind == control::record::added || kind == control::record::removed) {
			print_entry(mount, kind == control::record::added ? "+ " : "- ", status, payload);
		} else if (kind == control::record::end) {
			if (status != B_OK) {
				fprintf(stderr, "kelfs-query: %s: %s\n", query.c_str(), status_text(status));
				exitStatus = kExitFailure;
				break;
			}
			ended = true;
			if (!live)
				break;
		}
	}
	close(fd);
	return exitStatus;
}
