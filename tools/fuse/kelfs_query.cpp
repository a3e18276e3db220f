// kelfs-query: the paths of the entries of a mounted kelfs volume that match
// a query.
//
//   kelfs-query [-0] DIR 'QUERY'           prints each match, then ends
//   kelfs-query [-0] --live DIR 'QUERY'    prints the current matches, then
//                                          "+ PATH" for each entry that
//                                          starts matching and "- PATH"
//                                          for each that stops, until
//                                          interrupted
//
// DIR is any directory of a mounted volume; the daemon serving the mount
// (kelfs-fuse) runs the query over the whole volume (see
// tools/fuse/ControlProtocol.h).  Paths are relative to DIR as given: DIR
// followed by the entry's path below it, or by ".." steps for an entry
// elsewhere in the volume; an entry whose directory could not be named is
// printed as DIR/?/NAME.  Each path ends with a line break, or with a NUL
// byte with -0 (as find -print0 does).  Every path is written out at once,
// so that a reader of a pipe sees live updates as they come.  Exit status: 0,
// 1 when the query fails (the reason on standard error), 2 for a usage error.
#include "platform/status.h"
#include "tools/fuse/ControlProtocol.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

void usage(FILE* out)
{
	fprintf(out,
		"usage: kelfs-query [-0] [--live] DIR 'QUERY'\n"
		"Prints the path of every entry of the kelfs volume that DIR (a directory\n"
		"of a mounted volume) holds or reaches that matches QUERY (for example\n"
		"'name==*.c' or 'size>1000000'), relative to DIR as typed.\n"
		"    -0               end each path with a NUL instead of a line break\n"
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

std::vector<std::string> split_path(const std::string& path)
{
	std::vector<std::string> parts;
	size_t start = 0;
	while (start <= path.size()) {
		size_t end = path.find('/', start);
		if (end == std::string::npos)
			end = path.size();
		if (end > start)
			parts.push_back(path.substr(start, end - start));
		start = end + 1;
	}
	return parts;
}

// The components of `directory`'s place in its volume: the part of its real
// path below the first directory on the same device.
bool place_in_volume(const char* directory, std::vector<std::string>* place)
{
	char real[PATH_MAX];
	struct ::stat st;
	if (realpath(directory, real) == nullptr || stat(real, &st) != 0)
		return false;
	std::vector<std::string> parts = split_path(real);
	size_t root = parts.size();
	while (root > 0) {
		std::string parent;
		for (size_t i = 0; i + 1 < root; i++)
			parent += "/" + parts[i];
		struct ::stat up;
		if (stat(parent.empty() ? "/" : parent.c_str(), &up) != 0 || up.st_dev != st.st_dev)
			break;
		root--;
	}
	place->assign(parts.begin() + long(root), parts.end());
	return true;
}

// Prints entries as paths relative to the directory the user named.
class Printer {
public:
	Printer(std::string typed, std::vector<std::string> place, char end)
		:
		fTyped(std::move(typed)),
		fPlace(std::move(place)),
		fEnd(end)
	{
	}

	void Print(const char* prefix, int32_t status, const std::string& path) const
	{
		std::string text = fTyped;
		if (status != B_OK) {
			Append(&text, "?");
			Append(&text, path);
		} else {
			std::vector<std::string> parts = split_path(path);
			size_t common = 0;
			while (common < fPlace.size() && common < parts.size()
				&& fPlace[common] == parts[common])
				common++;
			for (size_t i = common; i < fPlace.size(); i++)
				Append(&text, "..");
			for (size_t i = common; i < parts.size(); i++)
				Append(&text, parts[i]);
		}
		printf("%s%s%c", prefix, text.c_str(), fEnd);
		fflush(stdout);
	}

private:
	static void Append(std::string* text, const std::string& part)
	{
		if (text->empty() || text->back() != '/')
			*text += '/';
		*text += part;
	}

	std::string fTyped;
	std::vector<std::string> fPlace;
	char fEnd;
};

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
	char end = '\n';
	int first = 1;
	for (; first < argc; first++) {
		if (strcmp(argv[first], "--live") == 0)
			live = true;
		else if (strcmp(argv[first], "-0") == 0)
			end = '\0';
		else
			break;
	}
	if (argc - first != 2 || argv[first + 1][0] == '\0') {
		usage(stderr);
		return kExitUsage;
	}
	const std::string query = argv[first + 1];

	std::string error;
	int fd = control::connect_to_mount(argv[first], &error);
	if (fd < 0) {
		fprintf(stderr, "kelfs-query: %s\n", error.c_str());
		return kExitFailure;
	}
	std::vector<std::string> place;
	if (!place_in_volume(argv[first], &place)) {
		fprintf(stderr, "kelfs-query: %s: %s\n", argv[first], strerror(errno));
		close(fd);
		return kExitFailure;
	}
	const Printer printer(without_trailing_slashes(argv[first]), place, end);
	// A daemon that refuses this user answers before it reads the request and
	// closes: its answer is read even when the request could not be sent.
	const bool sent = control::send_request(fd, live ? control::command::live_query
		: control::command::query, 0, query);
	const int sendError = errno;

	bool ended = false;
	int exitStatus = 0;
	while (true) {
		control::record kind;
		int32_t status;
		std::string payload;
		if (control::receive_record(fd, &kind, &status, &payload) != B_OK) {
			// A live query ends only when the daemon goes away.
			if (!sent) {
				fprintf(stderr, "kelfs-query: cannot send the query: %s\n", strerror(sendError));
				exitStatus = kExitFailure;
			} else if (!ended || live) {
				fprintf(stderr, "kelfs-query: the daemon ended the connection\n");
				exitStatus = kExitFailure;
			}
			break;
		}
		if (kind == control::record::entry) {
			printer.Print("", status, payload);
		} else if (kind == control::record::added || kind == control::record::removed) {
			printer.Print(kind == control::record::added ? "+ " : "- ", status, payload);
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
