#!/usr/bin/env bash
# Many empty files through kelfs-fuse: creates FILES files in steps of
# 100,000 and prints, per step, the create and stat rates (files/s) with
# their ratios to the first step, and the daemon's resident memory; then
# stats every name with `find -printf`, runs a name query, removes the files
# in the same steps (removal rate, its ratio to the first step, resident
# memory) and lists the emptied volume with `ls -f`.  A rate that falls with
# the number of files on the volume shows as a ratio below 1.
#
#     bench/fuse_many_files.sh BUILD_DIR [FILES] [DIRS] [WORK_DIR]
#
# FILES (default 1,000,000) are made in one directory, or spread over DIRS
# directories (default 1); STEP in the environment sets another step.  The
# stat pass of a step stats that step's files by name, once the Linux
# kernel's cached names have expired, so every stat is a lookup and a getattr
# answered by the daemon.  BUILD_DIR holds tools/kelfs-fuse, tools/mkkelfs
# and tools/kelfs-query; WORK_DIR (default: a new directory under TMPDIR)
# holds the sparse image, which is removed at the end.  Needs root (a FUSE
# mount) and fusermount3.
#
# Exits 1 when any step fails: a touch, stat or rm that reports an error, or
# a count (stat lines, find lines, listed names, query matches) other than
# the one expected.
set -eu

build=$(realpath "$1")
files=${2:-1000000}
dirs=${3:-1}
work=${4:-$(mktemp -d "${TMPDIR:-/tmp}/kel-manyfiles-XXXXXX")}
mkdir -p "$work"
work=$(realpath "$work")

readonly kStep=${STEP:-100000}
# Bytes of the image an empty file may take: its inode block (one 2 KiB
# block), its directory entry and its keys in the name, size and
# last_modified indices, with room for half-full tree nodes.  Measured: about
# 2.2 KiB a file at the default block size, over 1,000,000 files in one
# directory and over 10,000,000 in 1,000; the image is sparse, so only what
# is written takes room on the host.
readonly kBytesPerFile=4096
readonly kSmallestImage=$((1 << 30))
# The Linux kernel keeps names and attributes this long (kelfs-fuse's
# timeouts); the stat pass waits it out.
readonly kCacheSeconds=1.2

daemon_bin=$build/tools/kelfs-fuse
mkkelfs_bin=$build/tools/mkkelfs
query_bin=$build/tools/kelfs-query
for tool in "$daemon_bin" "$mkkelfs_bin" "$query_bin"; do
	[ -x "$tool" ] || { echo "no $tool" >&2; exit 1; }
done
command -v fusermount3 >/dev/null || { echo "fusermount3 is missing" >&2; exit 1; }

image=$work/image
mnt=$work/mnt
list=$work/names
mkdir -p "$mnt"
daemon_pid=
failed=0

cleanup() {
	mountpoint -q "$mnt" && fusermount3 -u "$mnt"
	[ -n "$daemon_pid" ] && wait "$daemon_pid" 2>/dev/null
	rm -f "$image" "$list"
}
trap cleanup EXIT

# fail WHAT: reports a failed step; the run goes on and exits 1 at the end.
fail() {
	echo "FAILED: $*" >&2
	failed=1
}

# expect WHAT WANTED GOT: fails WHAT unless GOT is WANTED.
expect() {
	[ "$2" -eq "$3" ] || fail "$1: $3 instead of $2"
}

now() {
	date +%s.%N
}

seconds_since() {
	echo "$(now) - $1" | bc
}

# rate COUNT SECONDS: files per second.
rate() {
	echo "scale=0; $1 / $2" | bc
}

ratio() {
	echo "scale=2; $1 / $2" | bc
}

resident_kib() {
	awk '/^VmRSS:/ { print $2 }' "/proc/$daemon_pid/status"
}

image_use_kib() {
	du -k "$image" | cut -f1
}

# names FIRST COUNT: the paths of files FIRST to FIRST+COUNT-1, one a line.
names() {
	awk -v first="$1" -v count="$2" -v dirs="$dirs" -v mnt="$mnt" 'BEGIN {
		for (i = first; i < first + count; i++) {
			if (dirs > 1)
				printf "%s/d%d/f%d\n", mnt, i % dirs, i
			else
				printf "%s/f%d\n", mnt, i
		}
	}'
}

# list_all: `ls -f` of every directory that holds files, one name a line.
list_all() {
	if [ "$dirs" -gt 1 ]; then
		for ((d = 0; d < dirs; d++)); do ls -f "$mnt/d$d" || fail "ls -f $mnt/d$d"; done
	else
		ls -f "$mnt" || fail "ls -f $mnt"
	fi
}

# step_count MADE: the number of files in the step that starts at MADE.
step_count() {
	local count=$kStep
	[ $(($1 + count)) -gt "$files" ] && count=$((files - $1))
	echo "$count"
}

size=$((files * kBytesPerFile))
[ "$size" -lt "$kSmallestImage" ] && size=$kSmallestImage
"$mkkelfs_bin" "$image" "$((size / 1048576))M" >/dev/null
# In the foreground the core prints a trace line per operation: gigabytes
# over millions of files.  Only the errors are kept.
"$daemon_bin" "$image" "$mnt" -f >/dev/null 2>"$work/daemon.log" &
daemon_pid=$!
for _ in $(seq 100); do
	mountpoint -q "$mnt" && break
	sleep 0.05
done
mountpoint -q "$mnt" || { echo "cannot mount $image" >&2; exit 1; }
if [ "$dirs" -gt 1 ]; then
	for ((d = 0; d < dirs; d++)); do
		mkdir "$mnt/d$d" || fail "mkdir $mnt/d$d"
	done
fi

echo "kelfs-fuse: $files empty files in $dirs director$([ "$dirs" -gt 1 ] && echo ies || echo y)," \
	"steps of $kStep, image of $((size / 1048576)) MiB"
printf "%10s %12s %8s %12s %8s %12s\n" files "create/s" ratio "stat/s" ratio "RSS KiB"
first_create=
first_stat=
for ((made = 0; made < files; made += kStep)); do
	count=$(step_count "$made")
	names "$made" "$count" >"$list"

	start=$(now)
	xargs -d '\n' touch <"$list" || fail "touch of files $made to $((made + count - 1))"
	create=$(rate "$count" "$(seconds_since "$start")")

	sleep "$kCacheSeconds"
	start=$(now)
	stated=$(xargs -d '\n' stat -c %s <"$list" | grep -c '^0$') ||
		fail "stat of files $made to $((made + count - 1))"
	stat=$(rate "$count" "$(seconds_since "$start")")
	expect "empty files stat'ed in step $made" "$count" "$stated"

	[ -z "$first_create" ] && first_create=$create && first_stat=$stat
	printf "%10d %12d %8s %12d %8s %12d\n" "$((made + count))" "$create" \
		"$(ratio "$create" "$first_create")" "$stat" "$(ratio "$stat" "$first_stat")" \
		"$(resident_kib)"
done
echo "image use: $(image_use_kib) KiB on the host, $(($(image_use_kib) * 1024 / files)) bytes a file"

sleep "$kCacheSeconds"
start=$(now)
listed=$(list_all | grep -c '^f') || true
echo "ls -f: $listed names in $(seconds_since "$start") s"
expect "names listed" "$files" "$listed"

sleep "$kCacheSeconds"
start=$(now)
found=$(find "$mnt" -printf '%s\n' | wc -l) || fail "find $mnt"
echo "find -printf '%s\\n': $found lines in $(seconds_since "$start") s, RSS $(resident_kib) KiB"
# Every file, every directory that holds them and the root.
expect "find lines" "$((files + (dirs > 1 ? dirs : 0) + 1))" "$found"

start=$(now)
matches=$("$query_bin" "$mnt" 'name==f12345*' | wc -l) || fail "query name==f12345*"
echo "query name==f12345*: $matches matches in $(seconds_since "$start") s"
expected_matches=$(names 0 "$files" | grep -c '/f12345[^/]*$') || true
expect "query matches" "$expected_matches" "$matches"

printf "%10s %12s %8s %12s\n" left "remove/s" ratio "RSS KiB"
first_remove=
for ((removed = 0; removed < files; removed += kStep)); do
	count=$(step_count "$removed")
	names "$removed" "$count" >"$list"

	start=$(now)
	xargs -d '\n' rm <"$list" || fail "rm of files $removed to $((removed + count - 1))"
	remove=$(rate "$count" "$(seconds_since "$start")")

	[ -z "$first_remove" ] && first_remove=$remove
	printf "%10d %12d %8s %12d\n" "$((files - removed - count))" "$remove" \
		"$(ratio "$remove" "$first_remove")" "$(resident_kib)"
done

sleep "$kCacheSeconds"
left=$(list_all | grep -c -v '^\.\.\?$') || true
echo "ls -f after the removals: $left names"
expect "names left" 0 "$left"
echo "daemon resident memory at the end: $(resident_kib) KiB"
exit "$failed"
