#!/usr/bin/env bash
# kelfs-fuse beside fuse2fs, the FUSE floor and kernel ext4, in one run on one
# machine:
#   kelfs-fuse   a kelfs image made with 4 KiB blocks, the daemon's defaults
#   fuse2fs      an ext4 image through fuse2fs, its defaults
#   floor        libfuse's passthrough_ll example over a tmpfs directory: what
#                FUSE itself costs
#   floor+wb     the same with its writeback cache (-o writeback)
#   kernel ext4  an ext4 image on a loop device, mounted by the kernel
# The images are 4 GiB sparse files side by side in WORK_DIR, so all of them
# sit on the same disk.  The shapes:
#   - create 1,000 empty files, then remove them (files/s)
#   - create 1,000 files of 1 KiB (files/s)
#   - 400 MiB in 4 KiB writes, fsync at the end (MiB/s; the fsync is timed)
#   - fio 4 KiB random reads of a 64 MiB file, cached (IOPS): fio reads the
#     file once (its own open) and then reads at random for a few seconds
#     before it starts counting, in the open it counts in, so that every
#     cache a system keeps is full, also the page cache of a FUSE file system
#     that drops a file's pages when the file is opened again
#   - copy /usr/include with cp -a, then remove that tree with rm -rf (s)
# Creates, removals and writes are timed inside one process (file_load), so no
# process start is part of a figure.  The rounds are interleaved: each round
# runs each shape on every system in turn (the order of the systems moves by
# one each round); round 0 is a warm-up and is not counted; each figure is
# the median of the counted rounds.  Before every timed shape the systems are
# settled: the FUSE volumes are asked to make their changes durable (fsync of
# the mount's root), everything is synced and the Linux kernel's caches are
# dropped, so that no system is still writing back an earlier shape's work
# and the kernel holds nothing of it (a daemon's own cache, like kelfs-fuse's
# block cache, is out of its reach); the tree copy then reads its source
# once more, so that it times the writes and not the disk below /usr/include.
#
#     bench/fuse_floor.sh BUILD_DIR [ROUNDS [WORK_DIR]]
#
# ROUNDS (default 3) counted rounds.  BUILD_DIR holds tools/kelfs-fuse,
# tools/mkkelfs and bench/file_load.  The images, mount points and logs go
# to a new directory in WORK_DIR (default TMPDIR, else /tmp); the run needs
# about 2 GiB of that disk and 1 GiB of memory for the tmpfs.  The floor is
# built from $KEL_PEERS_DIR/passthrough_ll.c (default /work/shared/peers)
# unless PASSTHROUGH_LL names a built one.  Needs root (mounts, loop devices,
# dropping caches), fio, fuse2fs, mkfs.ext4, losetup, fusermount3 and, for
# the floor, cc with libfuse3's headers.  A system that cannot be set up is
# skipped with a line that says why; one that fails during the run is left
# out from then on, and the run ends with status 1 and keeps the daemons'
# logs in its directory.  Every mount, loop device and image the run made is
# gone when it ends, also after a failure, ^C or SIGTERM.
set -eu

usage() {
	echo "usage: bench/fuse_floor.sh BUILD_DIR [ROUNDS [WORK_DIR]]" >&2
	exit 2
}
[ $# -ge 1 ] && [ $# -le 3 ] || usage
build=$(realpath "$1")
rounds=${2:-3}
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || usage

readonly kImageSize=4G
readonly kBlockSize=4096
readonly kFiles=1000
readonly kSmallFile=1024
readonly kStreamMiB=400
readonly kFioMiB=64
# Uncounted reads first: at the 20,000 reads a second of a FUSE daemon that
# is asked each time, every block of the file has been read in one second.
readonly kFioRampSeconds=3
readonly kFioSeconds=5
readonly kTree=/usr/include
readonly kFuseRatio=2
readonly kFloorRatio=0.8
# The kelfs daemon writes its volume back after the unmount.
readonly kDaemonExitSeconds=120

daemon_bin=$build/tools/kelfs-fuse
mkkelfs_bin=$build/tools/mkkelfs
load_bin=$build/bench/file_load
peers=${KEL_PEERS_DIR:-/work/shared/peers}

die() {
	echo "fuse_floor: $*" >&2
	exit 1
}

[ "$(id -u)" = 0 ] || die "needs root (mounts, loop devices, dropping caches)"
for tool in fio fusermount3 mountpoint; do
	command -v "$tool" >/dev/null || die "missing: $tool"
done
[ -x "$load_bin" ] || die "no $load_bin (build the bench directory)"

systems=(kelfs fuse2fs floor floorwb ext4)
declare -A label=([kelfs]="kelfs-fuse" [fuse2fs]="fuse2fs" [floor]="floor"
	[floorwb]="floor+wb" [ext4]="kernel ext4")
shapes=(create0 remove0 create1k write randread copy rmtree)
declare -A seconds_shape=([copy]=1 [rmtree]=1)
declare -A state         # system -> up, skipped, failed
declare -A daemon_pid    # FUSE system -> the daemon this run started
declare -A mnt
declare -A result        # system.shape.round -> figure
loop_dev=
floor_src=
failures=0
keep_logs=false

# The run's own directory, also inside a WORK_DIR given, so that nothing of
# the user's is touched and two runs never share a file.
parent=${3:-${TMPDIR:-/tmp}}
mkdir -p "$parent"
work=$(mktemp -d "$(realpath "$parent")/kel-floor-XXXXXX")

# is_mounted PATH: true while something is mounted on PATH, also a FUSE
# mount whose daemon died (on which mountpoint(1) fails, as every stat does).
# /proc/self/mounts writes a space in a path as \040.
is_mounted() {
	MOUNT_PATH=${1// /\\040} awk '$2 == ENVIRON["MOUNT_PATH"] { found = 1 } END { exit !found }' \
		/proc/self/mounts
}

# mounts_under DIR: what is mounted below DIR, one a line.
mounts_under() {
	MOUNT_DIR=${1// /\\040}/ awk 'index($2, ENVIRON["MOUNT_DIR"]) == 1 { print $2 }' /proc/self/mounts
}

# Unmounts one system and waits for its daemon to end; only processes this
# run started are stopped, and only by their own ids.
teardown() {
	local system=$1 point=${mnt[$1]:-} pid=${daemon_pid[$1]:-} step
	if [ -n "$point" ] && is_mounted "$point"; then
		if [ "$system" = ext4 ]; then
			umount "$point"
		else
			fusermount3 -u "$point"
		fi
	fi
	# Still busy (a program of the run killed inside it): detach it lazily.
	if [ -n "$point" ] && is_mounted "$point"; then
		echo "fuse_floor: $point is busy: unmounting it lazily" >&2
		if [ "$system" = ext4 ]; then
			umount -l "$point"
		else
			fusermount3 -u -z "$point"
		fi
	fi
	if [ -n "$pid" ]; then
		for ((step = 0; step < kDaemonExitSeconds * 10; step++)); do
			kill -0 "$pid" 2>/dev/null || break
			sleep 0.1
		done
		if kill -0 "$pid" 2>/dev/null; then
			echo "fuse_floor: ${label[$system]} did not end after its unmount: stopping it" >&2
			kill "$pid"
		fi
		wait "$pid" 2>/dev/null
		daemon_pid[$system]=
	fi
	if [ "$system" = ext4 ] && [ -n "$loop_dev" ]; then
		losetup -d "$loop_dev"
		loop_dev=
	fi
}

cleanup() {
	set +e
	# A second ^C must not cut the unmounts short.
	trap '' INT TERM HUP
	local system
	for system in "${systems[@]}"; do
		teardown "$system"
	done
	if [ -n "$floor_src" ] && is_mounted "$floor_src"; then
		umount "$floor_src" || umount -l "$floor_src"
	fi
	local left
	left=$(mounts_under "$work")
	if [ -n "$left" ]; then
		echo "fuse_floor: still mounted under $work, left in place:" >&2
		echo "$left" >&2
	elif [ "$failures" -gt 0 ] || $keep_logs; then
		# The daemons' logs say what went wrong; the images go all the same.
		rm -rf "$work"/*.img "$work"/mnt-* "$work/floor-src"
		echo "fuse_floor: logs kept in $work" >&2
	else
		rm -rf "$work"
	fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", b - a }'; }

# skip SYSTEM WHY: leaves SYSTEM out of the run.
# A reason that points at a log keeps the logs after the run.
skip() {
	state[$1]=skipped
	echo "skip ${label[$1]}: $2"
	[[ "$2" != *"(see $work/"* ]] || keep_logs=true
}

# wait_mounted SYSTEM: true once the daemon's mount is up, false if the
# daemon ended first or took more than 20 s.
wait_mounted() {
	local point=${mnt[$1]} pid=${daemon_pid[$1]} step
	for ((step = 0; step < 200; step++)); do
		mountpoint -q "$point" && return 0
		kill -0 "$pid" 2>/dev/null || return 1
		sleep 0.1
	done
	return 1
}

# start_daemon SYSTEM COMMAND...: runs a FUSE daemon in the foreground of a
# background job (its output to SYSTEM.log) and waits for its mount.
start_daemon() {
	local system=$1
	shift
	"$@" >"$work/$system.log" 2>&1 &
	daemon_pid[$system]=$!
	wait_mounted "$system" && return 0
	# It never mounted: it has nothing to write back.
	kill "${daemon_pid[$system]}" 2>/dev/null
	wait "${daemon_pid[$system]}" 2>/dev/null
	daemon_pid[$system]=
	return 1
}

make_ext4_image() {
	truncate -s "$kImageSize" "$1"
	# Inode tables and journal written now: the kernel would otherwise zero
	# them in the background during the first rounds.
	mkfs.ext4 -q -F -b "$kBlockSize" -E lazy_itable_init=0,lazy_journal_init=0 "$1"
}

setup_kelfs() {
	[ -x "$daemon_bin" ] && [ -x "$mkkelfs_bin" ] || { skip kelfs "no kelfs-fuse or mkkelfs in $build"; return; }
	"$mkkelfs_bin" -b "$kBlockSize" "$work/kelfs.img" "$kImageSize" >"$work/kelfs.mkfs.log" 2>&1 \
		|| { skip kelfs "mkkelfs failed (see $work/kelfs.mkfs.log)"; return; }
	start_daemon kelfs "$daemon_bin" "$work/kelfs.img" "${mnt[kelfs]}" -f \
		|| { skip kelfs "kelfs-fuse did not mount (see $work/kelfs.log)"; return; }
	state[kelfs]=up
}

setup_fuse2fs() {
	command -v fuse2fs >/dev/null && command -v mkfs.ext4 >/dev/null \
		|| { skip fuse2fs "fuse2fs or mkfs.ext4 is missing"; return; }
	make_ext4_image "$work/fuse2fs.img" || { skip fuse2fs "mkfs.ext4 failed"; return; }
	start_daemon fuse2fs fuse2fs "$work/fuse2fs.img" "${mnt[fuse2fs]}" -f \
		|| { skip fuse2fs "fuse2fs did not mount (see $work/fuse2fs.log)"; return; }
	state[fuse2fs]=up
}

# The floor's binary: PASSTHROUGH_LL, else built from the peers' source;
# floor_missing says why there is none.
floor_bin=
floor_missing=
find_floor() {
	if [ -n "${PASSTHROUGH_LL:-}" ]; then
		if [ -x "$PASSTHROUGH_LL" ]; then
			floor_bin=$PASSTHROUGH_LL
		else
			floor_missing="PASSTHROUGH_LL=$PASSTHROUGH_LL is not a program"
		fi
		return 0
	fi
	if [ ! -r "$peers/passthrough_ll.c" ]; then
		floor_missing="no $peers/passthrough_ll.c (set KEL_PEERS_DIR or PASSTHROUGH_LL)"
		return 0
	fi
	local flags=()
	if ! command -v cc >/dev/null || ! read -ra flags < <(pkg-config fuse3 --cflags --libs 2>/dev/null) \
		|| [ ${#flags[@]} -eq 0 ]; then
		floor_missing="cannot build passthrough_ll: needs cc and libfuse3-dev"
	elif ! cc -O2 -Wall -I"$peers" -o "$work/passthrough_ll" "$peers/passthrough_ll.c" \
		"${flags[@]}" -lpthread >"$work/passthrough_ll.build.log" 2>&1; then
		floor_missing="passthrough_ll did not build (see $work/passthrough_ll.build.log)"
	else
		floor_bin=$work/passthrough_ll
	fi
	return 0
}

# setup_floor SYSTEM [OPTION]: passthrough_ll over its own directory of the
# run's tmpfs.
setup_floor() {
	local system=$1
	shift
	[ -n "$floor_bin" ] || { skip "$system" "$floor_missing"; return; }
	[ -n "$floor_src" ] || { skip "$system" "no tmpfs for its files (see $work/tmpfs.log)"; return; }
	mkdir -p "$floor_src/$system"
	start_daemon "$system" "$floor_bin" -f -o "source=$floor_src/$system" "$@" "${mnt[$system]}" \
		|| { skip "$system" "passthrough_ll did not mount (see $work/$system.log)"; return; }
	state[$system]=up
}

setup_ext4() {
	command -v mkfs.ext4 >/dev/null && command -v losetup >/dev/null \
		|| { skip ext4 "mkfs.ext4 or losetup is missing"; return; }
	make_ext4_image "$work/ext4.img" || { skip ext4 "mkfs.ext4 failed"; return; }
	loop_dev=$(losetup --find --show "$work/ext4.img" 2>"$work/ext4.log") \
		|| { loop_dev=; skip ext4 "no loop device (see $work/ext4.log)"; return; }
	mount -t ext4 "$loop_dev" "${mnt[ext4]}" 2>>"$work/ext4.log" \
		|| { skip ext4 "mount failed (see $work/ext4.log)"; return; }
	state[ext4]=up
}

up_systems() {
	local system
	for system in "${systems[@]}"; do
		[ "${state[$system]}" = up ] && echo "$system"
	done
	return 0
}

# Lets every system finish what earlier shapes left to do, then empties the
# Linux kernel's caches.  Linux passes no sync(2) to a FUSE daemon, so each
# FUSE volume is asked through an fsync of its root directory.
settle() {
	local system
	for system in $(up_systems); do
		[ "$system" = ext4 ] || sync "${mnt[$system]}" 2>/dev/null || true
	done
	sync
	echo 3 >/proc/sys/vm/drop_caches
}

fio_common=(--bs=4k --ioengine=psync --direct=0 --fallocate=none --size="${kFioMiB}m")

# Lays out the file the random reads read (written once, fsynced).
layout_fio_file() {
	fio --name=layout --filename="${mnt[$1]}/fio.dat" --rw=write "${fio_common[@]}" \
		--end_fsync=1 --output="$work/$1.fio.log" >/dev/null
}

# Each shape prints its figure for SYSTEM in round ROUND, or fails.
shape_create0() {
	local dir=${mnt[$1]}/r$2/empty seconds
	seconds=$("$load_bin" create "$dir" "$kFiles" 0) || return 1
	awk -v n="$kFiles" -v s="$seconds" 'BEGIN { printf "%.0f", n / s }'
}
shape_remove0() {
	local dir=${mnt[$1]}/r$2/empty seconds
	seconds=$("$load_bin" remove "$dir" "$kFiles") || return 1
	awk -v n="$kFiles" -v s="$seconds" 'BEGIN { printf "%.0f", n / s }'
}
shape_create1k() {
	local dir=${mnt[$1]}/r$2/small seconds
	seconds=$("$load_bin" create "$dir" "$kFiles" "$kSmallFile") || return 1
	awk -v n="$kFiles" -v s="$seconds" 'BEGIN { printf "%.0f", n / s }'
}
shape_write() {
	local file=${mnt[$1]}/r$2/stream seconds
	seconds=$("$load_bin" write "$file" "$kStreamMiB") || return 1
	awk -v n="$kStreamMiB" -v s="$seconds" 'BEGIN { printf "%.1f", n / s }'
}
# Terse output, version 3: field 5 is the job's error, field 8 its read IOPS.
shape_randread() {
	local line
	line=$(fio --name=randread --filename="${mnt[$1]}/fio.dat" --rw=randread "${fio_common[@]}" \
		--invalidate=0 --pre_read=1 --ramp_time="$kFioRampSeconds" \
		--time_based --runtime="$kFioSeconds" \
		--output-format=terse --terse-version=3) || return 1
	awk -F';' '$5 != 0 || $8 <= 0 { exit 1 } { print $8 }' <<<"$line"
}
shape_copy() {
	local target=${mnt[$1]}/r$2/tree start end
	# The source was dropped with the other caches; read it back first.
	tar -cf - "$kTree" 2>/dev/null | cat >/dev/null
	start=$(now)
	cp -a "$kTree" "$target" || return 1
	end=$(now)
	elapsed "$start" "$end"
}
shape_rmtree() {
	local target=${mnt[$1]}/r$2/tree start end
	start=$(now)
	rm -rf "$target" || return 1
	end=$(now)
	[ ! -e "$target" ] || return 1
	elapsed "$start" "$end"
}

# What each shape needs made before it, untimed (and before the settle).
prepare() {
	local system=$1 shape=$2 round=$3 base=${mnt[$1]}/r$3
	case $shape in
	create0) mkdir -p "$base/empty" ;;
	create1k) mkdir -p "$base/small" ;;
	*) mkdir -p "$base" ;;
	esac
}
# What a shape leaves that the next ones do not need, removed untimed.
tidy() {
	local base=${mnt[$1]}/r$3
	case $2 in
	remove0) rmdir "$base/empty" ;;
	create1k) rm -rf "$base/small" ;;
	write) rm -f "$base/stream" ;;
	rmtree) rmdir "$base" ;;
	esac
}

# measure SYSTEM SHAPE ROUND: one figure into result[]; a system that fails
# is left out from then on.
measure() {
	local system=$1 shape=$2 round=$3 figure
	if ! prepare "$system" "$shape" "$round"; then
		fail_system "$system" "$shape" "$round"
		return
	fi
	settle
	if ! figure=$("shape_$shape" "$system" "$round") || ! tidy "$system" "$shape" "$round"; then
		fail_system "$system" "$shape" "$round"
		return
	fi
	result[$system.$shape.$round]=$figure
}
fail_system() {
	state[$1]=failed
	failures=$((failures + 1))
	echo "${label[$1]} failed in round $3 ($(shape_label "$2")); left out from now on"
}

tree_files=$(find "$kTree" -type f | wc -l)
tree_entries=$(find "$kTree" | wc -l)
tree_mb=$(du -sb "$kTree" | awk '{ printf "%.0f", $1 / 1e6 }')

shape_label() {
	case $1 in
	create0) echo "create $kFiles empty files, files/s" ;;
	remove0) echo "remove them, files/s" ;;
	create1k) echo "create $kFiles files of 1 KiB, files/s" ;;
	write) echo "$kStreamMiB MiB in 4 KiB writes + fsync, MiB/s" ;;
	randread) echo "fio 4 KiB random reads, cached, IOPS" ;;
	copy) echo "copy of $kTree ($tree_files files, $tree_mb MB), s" ;;
	rmtree) echo "remove that tree, s" ;;
	esac
}

# median SYSTEM SHAPE: the middle of the counted rounds (the mean of the two
# middle ones for an even count); empty when a round has no figure.
median() {
	local round values=()
	for ((round = 1; round <= rounds; round++)); do
		[ -n "${result[$1.$2.$round]:-}" ] || return 0
		values+=("${result[$1.$2.$round]}")
	done
	printf '%s\n' "${values[@]}" | sort -g | awk '{ v[NR] = $1 }
		END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m }'
}

format_figure() {
	local shape=$1 value=$2
	[ -n "$value" ] || { echo "-"; return; }
	case $shape in
	write) awk -v v="$value" 'BEGIN { printf "%.1f", v }' ;;
	copy | rmtree) awk -v v="$value" 'BEGIN { printf "%.2f", v }' ;;
	*) awk -v v="$value" 'BEGIN { printf "%.0f", v }' ;;
	esac
}

print_system_table() {
	local system=$1 shape round line
	echo
	echo "${label[$system]} (round 0 is the warm-up, not counted)"
	line=$(printf '%-48s' shape)
	for ((round = 0; round <= rounds; round++)); do
		line+=$(printf ' %10s' "round $round")
	done
	echo "$line$(printf ' %10s' median)"
	for shape in "${shapes[@]}"; do
		line=$(printf '%-48s' "$(shape_label "$shape")")
		for ((round = 0; round <= rounds; round++)); do
			line+=$(printf ' %10s' "$(format_figure "$shape" "${result[$system.$shape.$round]:-}")")
		done
		echo "$line$(printf ' %10s' "$(format_figure "$shape" "$(median "$system" "$shape")")")"
	done
}

print_summary() {
	local system shape line
	echo
	echo "Medians of $rounds rounds:"
	echo
	line="| shape |"
	for system in "${systems[@]}"; do
		line+=" ${label[$system]} |"
	done
	echo "$line"
	echo "|---|---|---|---|---|---|"
	for shape in "${shapes[@]}"; do
		line="| $(shape_label "$shape") |"
		for system in "${systems[@]}"; do
			line+=" $(format_figure "$shape" "$(median "$system" "$shape")") |"
		done
		echo "$line"
	done
}

targets_met=0
targets_all=0
# ratio_row SHAPE OTHER TARGET: kelfs-fuse against OTHER, higher is better.
ratio_row() {
	local shape=$1 other=$2 target=$3 mine theirs ratio verdict
	mine=$(median kelfs "$shape")
	theirs=$(median "$other" "$shape")
	targets_all=$((targets_all + 1))
	if [ -z "$mine" ] || [ -z "$theirs" ]; then
		ratio="-"
		verdict="no figure"
	else
		ratio=$(awk -v m="$mine" -v t="$theirs" -v inv="${seconds_shape[$shape]:-0}" \
			'BEGIN { printf "%.2f", inv ? t / m : m / t }')
		if awk -v r="$ratio" -v t="$target" 'BEGIN { exit !(r >= t) }'; then
			verdict="met"
			targets_met=$((targets_met + 1))
		else
			verdict="not met"
		fi
	fi
	printf '%-22s %-48s %7s %8s  %s\n' "kelfs-fuse / ${label[$other]}" "$(shape_label "$shape")" \
		"$ratio" ">= $target" "$verdict"
}

print_ratios() {
	local shape
	echo
	echo "Ratios (higher is better throughout: for the shapes timed in seconds the"
	echo "ratio is the other system's seconds over kelfs-fuse's):"
	echo
	printf '%-22s %-48s %7s %8s  %s\n' against shape ratio target verdict
	for shape in "${shapes[@]}"; do
		ratio_row "$shape" fuse2fs "$kFuseRatio"
	done
	for shape in create0 create1k remove0 rmtree copy; do
		ratio_row "$shape" floor "$kFloorRatio"
	done
	for shape in write randread; do
		ratio_row "$shape" floorwb "$kFloorRatio"
	done
	echo
	echo "$targets_met of $targets_all targets met"
}

# --- the run ---

for system in "${systems[@]}"; do
	state[$system]=none
	mnt[$system]=$work/mnt-$system
	mkdir -p "${mnt[$system]}"
done
floor_src=$work/floor-src
mkdir -p "$floor_src"
if ! mount -t tmpfs -o size=4g,mode=0755 kel-floor "$floor_src" 2>"$work/tmpfs.log"; then
	floor_src=
fi
find_floor

echo "fuse_floor: $(date -u '+%Y-%m-%d %H:%M UTC'), $(uname -r), $(nproc) cores," \
	"load average $(cut -d' ' -f1-3 /proc/loadavg); $rounds counted rounds after a warm-up"
echo "tree: $kTree, $tree_files files in $tree_entries entries, $tree_mb MB"
setup_kelfs
setup_fuse2fs
setup_floor floor
setup_floor floorwb -o writeback
setup_ext4
for system in $(up_systems); do
	layout_fio_file "$system" || fail_system "$system" randread 0
done
[ -n "$(up_systems)" ] || die "no system could be set up"

for ((round = 0; round <= rounds; round++)); do
	order=()
	for ((i = 0; i < ${#systems[@]}; i++)); do
		order+=("${systems[(i + round) % ${#systems[@]}]}")
	done
	for shape in "${shapes[@]}"; do
		for system in "${order[@]}"; do
			[ "${state[$system]}" = up ] && measure "$system" "$shape" "$round"
		done
	done
	echo "round $round done ($(date -u +%H:%M:%S), load average $(cut -d' ' -f1-3 /proc/loadavg))"
done

for system in "${systems[@]}"; do
	[ "${state[$system]}" = skipped ] || print_system_table "$system"
done
print_summary
print_ratios
[ "$failures" -eq 0 ] || exit 1
