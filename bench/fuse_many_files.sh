#!/usr/bin/env bash
# Many empty files through kelfs-fuse: creates FILES files in steps of
# 100,000 and prints, per step, the create and stat rates (files/s) with
# their ratios to the first step, and the daemon's resident memory; then the
# times of `ls -f` over the whole volume and of a name query.  A create rate
# that falls with the number of files on the volume shows as a ratio below 1.
#
#     bench/fuse_many_files.sh BUILD_DIR [FILES] [DIRS] [WORK_DIR]
#
# FILES (default 1,000,000) are made in one directory, or spread over DIRS
# directories (default 1); STEP in the environment sets another step.  The stat pass of a step stats that step's files
# by name, once the Linux kernel's cached names have expired, so every stat is
# a lookup and a getattr answered by the daemon.  BUILD_DIR holds
# tools/kelfs-fuse, tools/mkkelfs and tools/kelfs-query; WORK_DIR (default: a
# new directory under TMPDIR) holds the sparse image.  Needs root (a FUSE
# mount) and fusermount3.
set -eu

build=$(realpath "$1")
files=${2:-1000000}
dirs=${3:-1}
work=${4:-$(mktemp -d "${TMPDIR:-/tmp}/kel-manyfiles-XXXXXX")}
mkdir -p "$work"
work=$(realpath "$work")

readonly kStep=${STEP:-100000}
# Blocks an empty file takes: its inode, its entry and its index keys.
readonly kBytesPerFile=8192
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

cleanup() {
	mountpoint -q "$mnt" && fusermount3 -u "$mnt"
	[ -n "$daemon_pid" ] && wait "$daemon_pid" 2>/dev/null
	rm -f "$image" "$list"
}
trap cleanup EXIT

now() {
	date +%s.%N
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

size=$((files * kBytesPerFile))
[ "$size" -lt "$kSmallestImage" ] && size=$kSmallestImage
"$mkkelfs_bin" "$image" "$((size / 1048576))M" >/dev/null
"$daemon_bin" "$image" "$mnt" -f >"$work/daemon.log" 2>&1 &
daemon_pid=$!
for _ in $(seq 100); do
	mountpoint -q "$mnt" && break
	sleep 0.05
done
mountpoint -q "$mnt" || { echo "cannot mount $image" >&2; exit 1; }
if [ "$dirs" -gt 1 ]; then
	for ((d = 0; d < dirs; d++)); do
		mkdir "$mnt/d$d"
	done
fi

echo "kelfs-fuse: $files empty files in $dirs director$([ "$dirs" -gt 1 ] && echo ies || echo y)," \
	"steps of $kStep"
printf "%10s %12s %8s %12s %8s %12s\n" files "create/s" ratio "stat/s" ratio "RSS KiB"
first_create=
first_stat=
for ((made = 0; made < files; made += kStep)); do
	count=$kStep
	[ $((made + count)) -gt "$files" ] && count=$((files - made))
	names "$made" "$count" >"$list"

	start=$(now)
	xargs -d '\n' touch <"$list"
	create=$(rate "$count" "$(echo "$(now) - $start" | bc)")

	sleep "$kCacheSeconds"
	start=$(now)
	xargs -d '\n' stat -c %s <"$list" >/dev/null
	stat=$(rate "$count" "$(echo "$(now) - $start" | bc)")

	[ -z "$first_create" ] && first_create=$create && first_stat=$stat
	printf "%10d %12d %8s %12d %8s %12d\n" "$((made + count))" "$create" \
		"$(ratio "$create" "$first_create")" "$stat" "$(ratio "$stat" "$first_stat")" \
		"$(resident_kib)"
done

sleep "$kCacheSeconds"
start=$(now)
listed=$(if [ "$dirs" -gt 1 ]; then
	for ((d = 0; d < dirs; d++)); do ls -f "$mnt/d$d"; done
else
	ls -f "$mnt"
fi | grep -c '^f')
echo "ls -f: $listed names in $(echo "$(now) - $start" | bc) s"

start=$(now)
matches=$("$query_bin" "$mnt" 'name==f12345*' | wc -l)
echo "query name==f12345*: $matches matches in $(echo "$(now) - $start" | bc) s"
echo "daemon resident memory at the end: $(resident_kib) KiB"
