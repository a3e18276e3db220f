#!/usr/bin/env bash
# The same workloads on kelfs-fuse and on fuse2fs (an ext4 image through
# FUSE), each over a fresh sparse image of the same size, printed as figures
# and as one ratio per workload (above 1: kelfs-fuse is faster), all
# measured in one run:
#   - 10,000 empty files created, then removed (xargs touch, rm -rf)
#   - 1 GiB written sequentially (dd bs=1M, fsync at the end), then read
#     back after a remount (so that the Linux page cache holds nothing: the
#     pages of the file and, on both sides, those of the image)
#   - a source tree extracted (a tarball of /usr/share/doc, made once)
#   - random 4 KiB writes, then reads, with fio (psync, one job, 10 s each)
# Both images use 4 KiB blocks (the block size mkfs.ext4 picks for this size;
# mkkelfs would pick 2 KiB), so that both sides move the same blocks.
#
#     bench/fuse_vs_fuse2fs.sh [--fio-only] BUILD_DIR [WORK_DIR]
#
# --fio-only runs just the two fio workloads (on a 256 MiB file laid out
# first, as in the whole run).
#
# BUILD_DIR holds tools/kelfs-fuse and tools/mkkelfs.  WORK_DIR (default: a
# new directory under TMPDIR) holds both images (up to 2 GiB each) and the
# tarball.  Needs root (FUSE mounts), fuse2fs and mkfs.ext4 (Debian's fuse2fs
# and e2fsprogs), fio, tar.
set -eu

fio_only=false
if [ "${1:-}" = --fio-only ]; then
	fio_only=true
	shift
fi
build=$(realpath "$1")
daemon_bin=$build/tools/kelfs-fuse
mkkelfs_bin=$build/tools/mkkelfs
work=${2:-$(mktemp -d "${TMPDIR:-/tmp}/kel-fusebench-XXXXXX")}
mkdir -p "$work"
work=$(realpath "$work")

readonly kImageSize=2G
readonly kFiles=10000
readonly kStreamMiB=1024
readonly kFioSeconds=10
readonly kFioSize=256m
readonly kBlockSize=4096

for tool in fuse2fs mkfs.ext4 fio tar fusermount3; do
	command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[ -x "$daemon_bin" ] && [ -x "$mkkelfs_bin" ] || { echo "no kelfs-fuse in $build" >&2; exit 1; }

mnt=$work/mnt
mkdir -p "$mnt"
cleanup() {
	mountpoint -q "$mnt" && fusermount3 -u "$mnt"
	rm -f "$work/kelfs.img" "$work/ext4.img"
}
trap cleanup EXIT

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

tarball=$work/tree.tar
if ! $fio_only && [ ! -s "$tarball" ]; then
	tar -cf "$tarball" -C /usr/share doc 2>/dev/null || true
fi
tree_files=0
tree_bytes=0
if ! $fio_only; then
	tree_files=$(tar -tf "$tarball" | wc -l)
	tree_bytes=$(stat -c %s "$tarball")
fi

# mount_fs KIND: mounts a fresh image of KIND (kelfs or ext4) on $mnt.
make_fs() {
	local kind=$1
	rm -f "$work/$kind.img"
	if [ "$kind" = kelfs ]; then
		"$mkkelfs_bin" -b "$kBlockSize" "$work/kelfs.img" "$kImageSize" >/dev/null
	else
		truncate -s "$kImageSize" "$work/ext4.img"
		mkfs.ext4 -q -F -b "$kBlockSize" "$work/ext4.img"
	fi
}
mount_fs() {
	local kind=$1
	if [ "$kind" = kelfs ]; then
		"$daemon_bin" "$work/kelfs.img" "$mnt"
	else
		fuse2fs "$work/ext4.img" "$mnt" -o fakeroot >/dev/null
	fi
	local step
	for ((step = 0; step < 200; step++)); do
		mountpoint -q "$mnt" && return 0
		sleep 0.05
	done
	echo "cannot mount the $kind image" >&2
	exit 1
}
unmount_fs() {
	fusermount3 -u "$mnt"
	local step
	for ((step = 0; step < 600; step++)); do
		mountpoint -q "$mnt" || break
		sleep 0.05
	done
	# The daemons write back after the unmount; wait for them to end.
	while pgrep -f -- " $mnt" >/dev/null; do
		sleep 0.05
	done
}

# Drops the host's cached pages of the image, so that the reads after a
# remount come from the disk on both sides (kelfs-fuse drops them itself when
# it mounts an image file, fuse2fs does not).
drop_image_cache() {
	local kind=$1
	sync "$work/$kind.img"
	dd if="$work/$kind.img" iflag=nocache count=0 status=none
}

fio_iops() {
	local rw=$1
	fio --name=bench --filename="$mnt/fio.dat" --rw="$rw" --bs=4k --size="$kFioSize" \
		--ioengine=psync --fallocate=none --time_based --runtime="$kFioSeconds" \
		--output-format=terse --terse-version=3 2>/dev/null \
		| awk -F';' -v rw="$rw" '{ print (rw == "randread") ? $8 : $49 }'
}

declare -A result
run_suite() {
	local kind=$1 start end
	make_fs "$kind"
	mount_fs "$kind"
	$fio_only || run_file_workloads "$kind"

	# Laid out first, so that the reads read data and not holes.
	dd if=/dev/urandom of="$mnt/fio.dat" bs=1M count=256 status=none
	result[$kind.randwrite]=$(fio_iops randwrite)
	unmount_fs
	drop_image_cache "$kind"
	mount_fs "$kind"
	result[$kind.randread]=$(fio_iops randread)
	unmount_fs
}
run_file_workloads() {
	local kind=$1 start end
	mkdir "$mnt/many"
	start=$(now)
	(cd "$mnt/many" && seq -f "file%05g" "$kFiles" | xargs touch)
	end=$(now)
	result[$kind.create]=$(elapsed "$start" "$end")
	start=$(now)
	rm -rf "$mnt/many"
	end=$(now)
	result[$kind.remove]=$(elapsed "$start" "$end")

	start=$(now)
	dd if=/dev/zero of="$mnt/stream" bs=1M count="$kStreamMiB" conv=fsync status=none
	end=$(now)
	result[$kind.write]=$(elapsed "$start" "$end")
	unmount_fs
	drop_image_cache "$kind"
	mount_fs "$kind"
	start=$(now)
	dd if="$mnt/stream" of=/dev/null bs=1M status=none
	end=$(now)
	result[$kind.read]=$(elapsed "$start" "$end")
	rm -f "$mnt/stream"

	start=$(now)
	tar -xf "$tarball" -C "$mnt"
	end=$(now)
	result[$kind.extract]=$(elapsed "$start" "$end")
	rm -rf "$mnt/doc"
}

run_suite kelfs
run_suite ext4

printf '%-34s %12s %12s %8s\n' "workload" "kelfs-fuse" "fuse2fs" "ratio"
# Times: ratio fuse2fs / kelfs-fuse; rates: kelfs-fuse / fuse2fs.
row_time() {
	local label=$1 key=$2
	printf '%-34s %11ss %11ss %8s\n' "$label" "${result[kelfs.$key]}" "${result[ext4.$key]}" \
		"$(awk -v k="${result[kelfs.$key]}" -v e="${result[ext4.$key]}" \
			'BEGIN { printf "%.2f", (k > 0) ? e / k : 0 }')"
}
row_rate() {
	local label=$1 key=$2
	printf '%-34s %12s %12s %8s\n' "$label" "${result[kelfs.$key]}" "${result[ext4.$key]}" \
		"$(awk -v k="${result[kelfs.$key]}" -v e="${result[ext4.$key]}" \
			'BEGIN { printf "%.2f", (e > 0) ? k / e : 0 }')"
}
if ! $fio_only; then
	row_time "create $kFiles files" create
	row_time "remove $kFiles files" remove
	row_time "write $kStreamMiB MiB sequentially" write
	row_time "read $kStreamMiB MiB sequentially" read
	row_time "extract $tree_files entries ($((tree_bytes >> 20)) MiB)" extract
fi
row_rate "random 4 KiB writes (IOPS)" randwrite
row_rate "random 4 KiB reads (IOPS)" randread
