#!/usr/bin/env bash
# The shell's load commands -- lat_fs, create and delete, cio, wrstream and
# cptest -- run through kel_shell on a fresh sparse image, against the same
# shapes of work done with plain host calls on a directory of the host file
# system; printed as rates and ratios (volume / host) in one run.
#
#     bench/load_vs_host.sh KEL_SHELL MKKELFS [WORK_DIR]
#
# The volume side times whole kel_shell sessions and takes off the time of a
# session that only mounts and unmounts (the best of three), except for cio,
# whose own timing line is used (the best of its runs).  The host side makes
# the same calls from one small C++ program, built here with ${CXX:-c++}:
# open/write/close and unlink for lat_fs and create/delete, 16 reads of 4096
# bytes and a rewind per pass for cio, 4096-byte writes for wrstream, and for
# cptest a walk with opendir/readdir/stat, 4096-byte reads and writes and the
# copy of every extended attribute.  Nothing is synced on either side.
#
# cptest copies two host trees: one generated in WORK_DIR (files from 0 bytes
# to 300 KB, a fifth of them with extended attributes) and /usr/share/doc
# (the shell's default KEL_CPTEST_DIR), when it exists.  Both are read once
# beforehand so that neither side pays for a cold host cache.  "cp -a" of the
# same tree is shown as a second host figure.
#
# WORK_DIR (default: a new directory under TMPDIR, removed at the end) holds
# the image, the trees and the host files; it needs about 1.5 GiB.
set -eu

if [ $# -lt 2 ]; then
	echo "usage: $0 KEL_SHELL MKKELFS [WORK_DIR]" >&2
	exit 2
fi
shell_bin=$(realpath "$1")
mkkelfs_bin=$(realpath "$2")
work=${3:-$(mktemp -d "${TMPDIR:-/tmp}/kel-load-XXXXXX")}
mkdir -p "$work"
work=$(realpath "$work")
cd "$work"

readonly kLatFsFiles=5000     # lat_fs N: N empty files, then N of 1024 bytes
readonly kTestFiles=10000     # create N S / delete N
readonly kTestSize=4096
readonly kCioRuns=5
readonly kCioFileSize=65536
readonly kStreamBlocks=100000 # 4096-byte pieces: 409600000 bytes
readonly kStreamBytes=$((kStreamBlocks * 4096))
readonly kSystemTree=/usr/share/doc

now() { date +%s.%N; }

# ---- The host side ------------------------------------------------------------

cat >host_load.cpp <<'EOF'
// The host's share of load_vs_host.sh: the same calls the shell's load
// commands make, on the host file system.  Prints seconds (and counts).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

static double seconds()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec + t.tv_nsec / 1e9;
}

[[noreturn]] static void fail(const char* what, const std::string& path)
{
	fprintf(stderr, "host_load: %s %s: %s\n", what, path.c_str(), strerror(errno));
	exit(1);
}

static char sFiller[16384];

static void make_file(const std::string& path, size_t size)
{
	int fd = open(path.c_str(), O_RDWR | O_CREAT, 0700);
	if (fd < 0)
		fail("create", path);
	for (size_t left = size; left > 0;) {
		size_t piece = left < sizeof(sFiller) ? left : sizeof(sFiller);
		if (write(fd, sFiller, piece) != static_cast<ssize_t>(piece))
			fail("write", path);
		left -= piece;
	}
	if (close(fd) != 0)
		fail("close", path);
}

static std::string numbered(const std::string& dir, unsigned long i)
{
	char name[16];
	snprintf(name, sizeof(name), "/%05lu", i);
	return dir + name;
}

static void make_all(const std::string& dir, unsigned long n, size_t size)
{
	for (unsigned long i = 0; i < n; i++)
		make_file(numbered(dir, i), size);
}

static void remove_all(const std::string& dir, unsigned long n)
{
	for (unsigned long i = 0; i < n; i++)
		if (unlink(numbered(dir, i).c_str()) != 0)
			fail("unlink", numbered(dir, i));
}

static double cio(const char* path)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		fail("open", path);
	char buffer[4096];
	double start = seconds();
	for (int pass = 0; pass < 512; pass++) {
		for (int i = 0; i < 16; i++)
			if (read(fd, buffer, sizeof(buffer)) != static_cast<ssize_t>(sizeof(buffer)))
				fail("read", path);
		if (lseek(fd, 0, SEEK_SET) != 0)
			fail("lseek", path);
	}
	double elapsed = seconds() - start;
	close(fd);
	return elapsed;
}

static void stream(const char* path, unsigned long blocks)
{
	unsigned char piece[4096];
	for (size_t i = 0; i < sizeof(piece); i++)
		piece[i] = static_cast<unsigned char>(i);
	int fd = open(path, O_RDWR | O_CREAT, 0700);
	if (fd < 0)
		fail("create", path);
	for (unsigned long i = 0; i < blocks; i++)
		if (write(fd, piece, sizeof(piece)) != static_cast<ssize_t>(sizeof(piece)))
			fail("write", path);
	close(fd);
}

// ---- Tree copy, in the steps of the shell's copydir -----------------------

static unsigned long sFiles, sBytes;

static void copy_attributes(int from, int to, const std::string& path)
{
	char names[65536];
	ssize_t length = flistxattr(from, names, sizeof(names));
	if (length < 0)
		fail("listxattr", path);
	char value[4096];
	for (ssize_t at = 0; at < length; at += strlen(names + at) + 1) {
		const char* name = names + at;
		if (strncmp(name, "user.", 5) != 0)
			continue;
		ssize_t size = fgetxattr(from, name, value, sizeof(value));
		if (size < 0)
			fail("getxattr", path);
		if (fsetxattr(to, name, value, size, 0) != 0)
			fail("setxattr", path);
	}
}

static void copy_file(const std::string& from, const std::string& to)
{
	FILE* host = fopen(from.c_str(), "rb");
	if (host == nullptr)
		fail("open", from);
	int fd = open(to.c_str(), O_RDWR | O_CREAT, 0700);
	if (fd < 0)
		fail("create", to);
	copy_attributes(fileno(host), fd, from);
	char buffer[4096];
	for (;;) {
		size_t amount = fread(buffer, 1, sizeof(buffer), host);
		if (amount == 0)
			break;
		if (write(fd, buffer, amount) != static_cast<ssize_t>(amount))
			fail("write", to);
		sBytes += amount;
		if (amount < sizeof(buffer))
			break;
	}
	close(fd);
	fclose(host);
	sFiles++;
}

static void copy_tree(const std::string& from, const std::string& to)
{
	DIR* dir = opendir(from.c_str());
	if (dir == nullptr)
		fail("opendir", from);
	while (dirent* entry = readdir(dir)) {
		if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
			continue;
		std::string source = from + "/" + entry->d_name;
		std::string target = to + "/" + entry->d_name;
		struct stat st;
		if (stat(source.c_str(), &st) != 0)
			continue;
		if (S_ISDIR(st.st_mode)) {
			if (mkdir(target.c_str(), 0700) != 0)
				fail("mkdir", target);
			copy_tree(source, target);
		} else {
			copy_file(source, target);
		}
	}
	closedir(dir);
}

// ---- A tree of files of several sizes, some with attributes ---------------

static void set_attr(const std::string& path, const char* name, const void* value, size_t size)
{
	if (setxattr(path.c_str(), name, value, size, 0) != 0)
		fail("setxattr", path);
}

static void generate(const std::string& root)
{
	static const size_t kSizes[] = {0, 100, 1000, 4096, 10000, 65536, 300000};
	unsigned long n = 0;
	for (int d = 0; d < 10; d++) {
		std::string top = root + "/gen_d" + std::to_string(d);
		for (int s = -1; s < 2; s++) {
			std::string dir = s < 0 ? top : top + "/sub" + std::to_string(s);
			if (mkdir(dir.c_str(), 0755) != 0)
				fail("mkdir", dir);
			for (int f = 0; f < 40; f++, n++) {
				std::string path = dir + "/file" + std::to_string(f);
				make_file(path, kSizes[n % (sizeof(kSizes) / sizeof(kSizes[0]))]);
				if (n % 5 != 0)
					continue;
				std::string note = "note of " + path;
				set_attr(path, "user.note", note.data(), note.size());
				int rating = static_cast<int>(n);
				set_attr(path, "user.rating", &rating, sizeof(rating));
				set_attr(path, "user.kel.type.rating", "4c4f4e47", 8);  // 'LONG'
			}
		}
	}
}

int main(int argc, char** argv)
{
	std::string what = argc > 1 ? argv[1] : "";
	if (what == "latfs" && argc == 4) {
		unsigned long n = strtoul(argv[3], nullptr, 0);
		double start = seconds();
		for (size_t size : {0, 1024}) {
			make_all(argv[2], n, size);
			remove_all(argv[2], n);
		}
		printf("%.6f\n", seconds() - start);
	} else if (what == "create" && argc == 5) {
		double start = seconds();
		make_all(argv[2], strtoul(argv[3], nullptr, 0), strtoul(argv[4], nullptr, 0));
		printf("%.6f\n", seconds() - start);
	} else if (what == "delete" && argc == 4) {
		double start = seconds();
		remove_all(argv[2], strtoul(argv[3], nullptr, 0));
		printf("%.6f\n", seconds() - start);
	} else if (what == "cio" && argc == 4) {
		double best = 1e9;
		for (int run = atoi(argv[3]); run > 0; run--) {
			double t = cio(argv[2]);
			best = t < best ? t : best;
		}
		printf("%.6f\n", best);
	} else if (what == "stream" && argc == 4) {
		double start = seconds();
		stream(argv[2], strtoul(argv[3], nullptr, 0));
		printf("%.6f\n", seconds() - start);
	} else if (what == "copytree" && argc == 4) {
		double start = seconds();
		copy_tree(argv[2], argv[3]);
		printf("%.6f %lu %lu\n", seconds() - start, sFiles, sBytes);
	} else if (what == "generate" && argc == 3) {
		generate(argv[2]);
	} else {
		fprintf(stderr, "usage: host_load latfs|create|delete|cio|stream|copytree|generate ...\n");
		return 2;
	}
	return 0;
}
EOF
"${CXX:-c++}" -O2 -std=c++17 -o host_load host_load.cpp
host() { "$work/host_load" "$@"; }

# ---- The volume side ----------------------------------------------------------

# The lines of session.out that report a failure.  The core's traces of
# names looked up and made are left out: copied file names may hold "error".
session_failures() {
	grep -v -e 'kel_walk() could not find' -e 'name = "' session.out |
		grep -i -e 'error' -e 'fail' -e "can't" -e 'could not open' -e 'could not create' \
			-e 'truncating' -e 'path too long' -e 'out of memory' || true
}

# Runs a kel_shell session with the commands in $1; its output is left in
# session.out.  Fails the benchmark when the session reports a failure.
run_session() {
	printf '%s\nquit\n' "$1" | "$shell_bin" 1 >session.out 2>&1 || {
		echo "kel_shell ended with status $? on: $1" >&2
		exit 1
	}
	local failures
	failures=$(session_failures)
	if [ -n "$failures" ]; then
		echo "the session reported failures on: $1" >&2
		echo "$failures" | head >&2
		exit 1
	fi
}

# Seconds a session with the commands in $1 takes, less the empty session.
session_seconds() {
	local start end
	start=$(now)
	run_session "$1"
	end=$(now)
	echo "$end - $start - $baseline" | bc -l
}

"$mkkelfs_bin" big_file 2G >/dev/null
baseline=
for _ in 1 2 3; do
	start=$(now)
	printf 'quit\n' | "$shell_bin" 1 >/dev/null 2>&1
	t=$(echo "$(now) - $start" | bc -l)
	if [ -z "$baseline" ] || [ "$(echo "$t < $baseline" | bc -l)" = 1 ]; then
		baseline=$t
	fi
done

# The trees cptest copies, read once so both sides find them in the host cache.
mkdir -p gen
host generate "$work/gen"
trees=("$work/gen")
[ -d "$kSystemTree" ] && trees+=("$kSystemTree")
for tree in "${trees[@]}"; do
	find -L "$tree" -type f -exec cat {} + >/dev/null 2>&1 || true
done

kel_latfs=$(session_seconds "lat_fs $kLatFsFiles")
kel_create0=$(session_seconds "create $kTestFiles 0")
kel_delete0=$(session_seconds "delete $kTestFiles")
kel_create4k=$(session_seconds "create $kTestFiles $kTestSize")
kel_delete4k=$(session_seconds "delete $kTestFiles")

head -c $kCioFileSize /dev/urandom >cio_source
cio_commands="cp :$work/cio_source cio_file"
for _ in $(seq $kCioRuns); do cio_commands+=$'\n'"cio cio_file"; done
run_session "$cio_commands"
cio_lines=$(grep -c 'read 33554432 bytes in' session.out || true)
if [ "$cio_lines" != "$kCioRuns" ]; then
	echo "cio did not print $kCioRuns full timing lines:" >&2
	grep 'bytes in' session.out >&2
	exit 1
fi
kel_cio=$(sed -n 's/.*read 33554432 bytes in *\([0-9.]*\) seconds.*/\1/p' session.out | sort -g | head -1)

kel_write=$(session_seconds "make stream
wrstream $kStreamBlocks
close")

declare -a kel_tree tree_files tree_bytes
for i in "${!trees[@]}"; do
	kel_tree[i]=$(session_seconds "cptest ${trees[i]}")
	tree_files[i]=$(grep -c 'kel_create() name' session.out || true)
done

run_session "chkkel"
check_line=$(grep 'checked .* nodes' session.out | sed 's/^kelcli>> //')

# ---- The host side, same shapes -----------------------------------------------

mkdir -p host
host_latfs=$(host latfs host $kLatFsFiles)
host_create0=$(host create host $kTestFiles 0)
host_delete0=$(host delete host $kTestFiles)
host_create4k=$(host create host $kTestFiles $kTestSize)
host_delete4k=$(host delete host $kTestFiles)
host_cio=$(host cio cio_source $kCioRuns)
host_write=$(host stream host/stream $kStreamBlocks)
rm -f host/stream

declare -a host_tree host_cp
for i in "${!trees[@]}"; do
	rm -rf host/copy && mkdir host/copy
	read -r host_tree[i] files bytes <<<"$(host copytree "${trees[i]}" host/copy)"
	tree_bytes[i]=$bytes
	if [ "$files" != "${tree_files[i]}" ]; then
		echo "cptest of ${trees[i]} made ${tree_files[i]} files, the host copy $files" >&2
		exit 1
	fi
	rm -rf host/copy
	start=$(now)
	cp -a -L "${trees[i]}" host/copy
	host_cp[i]=$(echo "$(now) - $start" | bc -l)
	rm -rf host/copy
done

# ---- Figures ------------------------------------------------------------------

rate() { echo "$1 / $2" | bc -l; }
row() {
	local what=$1 amount=$2 unit=$3 kel=$4 host=$5
	local kel_rate host_rate
	kel_rate=$(rate "$amount" "$kel")
	host_rate=$(rate "$amount" "$host")
	printf '%-36s %12.1f %12.1f %8.3f  %s\n' "$what" "$kel_rate" "$host_rate" \
		"$(echo "$kel_rate / $host_rate" | bc -l)" "$unit"
}
mib() { echo "$1 / 1048576" | bc -l; }

echo "kel_shell session overhead (mount and unmount): $(printf '%.3f' "$baseline") s, taken off"
printf '%-36s %12s %12s %8s  %s\n' "work" "volume" "host" "ratio" "unit"
row "lat_fs $kLatFsFiles (0 B and 1 KiB)" $((4 * kLatFsFiles)) "creates+unlinks/s" \
	"$kel_latfs" "$host_latfs"
row "create $kTestFiles 0" $kTestFiles "files/s" "$kel_create0" "$host_create0"
row "delete $kTestFiles (empty)" $kTestFiles "files/s" "$kel_delete0" "$host_delete0"
row "create $kTestFiles $kTestSize" $kTestFiles "files/s" "$kel_create4k" "$host_create4k"
row "delete $kTestFiles ($kTestSize B)" $kTestFiles "files/s" "$kel_delete4k" "$host_delete4k"
row "cio (32 MiB from 64 KiB, best of $kCioRuns)" 32 "MiB/s" "$kel_cio" "$host_cio"
row "wrstream $kStreamBlocks (400 MB)" "$(mib $kStreamBytes)" "MiB/s" "$kel_write" "$host_write"
for i in "${!trees[@]}"; do
	label="cptest $(basename "${trees[i]}") (${tree_files[i]} files)"
	row "$label" "$(mib "${tree_bytes[i]}")" "MiB/s" "${kel_tree[i]}" "${host_tree[i]}"
	row "  same, host: cp -a -L" "$(mib "${tree_bytes[i]}")" "MiB/s" "${kel_tree[i]}" "${host_cp[i]}"
	row "  same, in files" "${tree_files[i]}" "files/s" "${kel_tree[i]}" "${host_tree[i]}"
done
echo "afterwards: $check_line"

[ -z "${3:-}" ] && rm -rf "$work"
case $check_line in
*" 0 blocks not allocated, 0 blocks already set, 0 blocks could be freed"*) exit 0 ;;
*) echo "the volume did not check clean after the load" >&2; exit 1 ;;
esac
