#!/usr/bin/env bash
# Runs one end-to-end case of kelfs-fuse: a fresh image made by mkkelfs,
# mounted for real through the Linux kernel's FUSE by the real daemon, and
# ordinary programs run on it.
#
#     run_fuse_case.sh KELFS_FUSE MKKELFS FUSE_PROBE NAME
#
# NAME is a function case_NAME of cases.sh.  The tools beside the daemon
# (kelfs-query, kelfs-index, kelfsck, mount.fuse.kelfs) are found in its
# directory; cases that need one skip when it is missing.  Exit status 0 when it passed, 1
# when it failed, 77 (skipped, with the reason on standard output) when this
# machine cannot mount with FUSE or the volume cannot do yet what the case
# needs: an operation the file system's table leaves empty answers
# "Operation not supported", and `need` turns exactly that into a skip.
set -u

daemon_bin=$1
mkkelfs_bin=$2
probe_bin=$3
name=$4

readonly kSkip=77
readonly kImageSize=32M
# Bounds for waiting on the daemon to mount or to end (steps of 0.05 s).
readonly kWaitSteps=400

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tools_dir=$(cd "$(dirname "$daemon_bin")" && pwd)
query_bin=$tools_dir/kelfs-query
index_bin=$tools_dir/kelfs-index
fsck_bin=$tools_dir/kelfsck
helper_bin=$tools_dir/mount.fuse.kelfs

skip() {
	echo "SKIP: $name: $*"
	exit $kSkip
}

fail() {
	echo "FAIL: $name: $*"
	if [ -s "${scratch:-/nonexistent}/daemon.log" ]; then
		echo "--- last lines of the daemon's output:"
		tail -n 20 "$scratch/daemon.log"
	fi
	exit 1
}

[ -e /dev/fuse ] || skip "/dev/fuse is not available"
[ -r /dev/fuse ] && [ -w /dev/fuse ] || skip "/dev/fuse is not accessible"
command -v fusermount3 >/dev/null || skip "fusermount3 is not installed (package fuse3)"
[ "$(id -u)" -eq 0 ] || skip "mounting through FUSE here needs root"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kelfs-fuse-case-XXXXXX") || exit 1
image=$scratch/image
mnt=$scratch/mnt
host=$scratch/host
daemon_pid=
# Other programs a case leaves running (live queries, writers).
bg_pids=()
# A mount helper a case linked into /sbin for its duration.
helper_link=

cleanup() {
	[ -n "$helper_link" ] && rm -f "$helper_link"
	local pid
	for pid in "${bg_pids[@]}"; do
		kill "$pid" 2>/dev/null
	done
	if mountpoint -q "$mnt" 2>/dev/null; then
		fusermount3 -u "$mnt" 2>/dev/null || fusermount3 -uz "$mnt" 2>/dev/null
	fi
	if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
		kill -KILL "$daemon_pid" 2>/dev/null
		wait "$daemon_pid" 2>/dev/null
	fi
	mountpoint -q "$mnt" 2>/dev/null && fusermount3 -uz "$mnt" 2>/dev/null
	rm -rf "$scratch"
}
trap cleanup EXIT
# Killed by ctest's timeout: still clean up.
trap 'exit 1' TERM INT HUP

mkdir -p "$mnt" "$host" || fail "cannot make the scratch directories"
"$mkkelfs_bin" "$image" "$kImageSize" >"$scratch/mkkelfs.log" 2>&1 \
	|| fail "mkkelfs failed: $(cat "$scratch/mkkelfs.log")"

# Mounts the image with the daemon in the foreground (-f) as a child of
# this script, so that its id is known; extra words are daemon options.  A
# script starts background commands with SIGINT ignored, which the daemon
# (like every FUSE program) leaves so; env gives it the default back.
mount_volume() {
	env --default-signal=INT "$daemon_bin" "$image" "$mnt" -f "$@" >>"$scratch/daemon.log" 2>&1 &
	daemon_pid=$!
	local step
	for ((step = 0; step < kWaitSteps; step++)); do
		mountpoint -q "$mnt" && { wait_control; return 0; }
		kill -0 "$daemon_pid" 2>/dev/null || break
		sleep 0.05
	done
	fail "the daemon did not mount the image"
}

# The control socket comes up just after the mount; the cases that talk to
# it wait for it, the others do not depend on it.
wait_control() {
	[ -x "$index_bin" ] || return 0
	case $name in
		queries | live_queries | control_access | killed) ;;
		*) return 0 ;;
	esac
	local step
	for ((step = 0; step < kWaitSteps; step++)); do
		"$index_bin" "$mnt" list >/dev/null 2>&1 && return 0
		sleep 0.05
	done
	fail "the daemon's control channel did not come up"
}

# Waits for the daemon to end and checks its exit status.
wait_daemon() {
	local expected=${1:-0}
	wait "$daemon_pid"
	local status=$?
	daemon_pid=
	[ "$status" -eq "$expected" ] || fail "the daemon ended with status $status, not $expected"
	mountpoint -q "$mnt" && fail "the mount point is still mounted"
	return 0
}

# Unmounts the way a user does and waits for the daemon to end.
unmount_volume() {
	fusermount3 -u "$mnt" || fail "fusermount3 -u failed"
	wait_daemon 0
}

# The super block says clean and the log is empty: everything was written
# back.  Fields of disk_super_block at byte 512: flags at 84, log_start at
# 96, log_end at 104.
image_is_clean() {
	local flags start end
	flags=$(od -An -t x4 -j $((512 + 84)) -N 4 "$image" | tr -d ' ')
	start=$(od -An -t d8 -j $((512 + 96)) -N 8 "$image" | tr -d ' ')
	end=$(od -An -t d8 -j $((512 + 104)) -N 8 "$image" | tr -d ' ')
	[ "$flags" = "434c454e" ] && [ "$start" = "$end" ]
}

# Runs a command that needs an operation of the volume: a failure with
# "Operation not supported" skips the case, any other failure fails it.
need() {
	local what=$1
	shift
	local output
	if output=$("$@" 2>&1); then
		[ -n "$output" ] && printf '%s\n' "$output"
		return 0
	fi
	if grep -q "Operation not supported" <<<"$output"; then
		skip "the volume cannot yet $what ($*: $output)"
	fi
	fail "$what: $* failed: $output"
}

# Compares two values.
expect_eq() {
	local what=$1 actual=$2 expected=$3
	[ "$actual" = "$expected" ] || fail "$what: got '$actual', expected '$expected'"
}

# Runs a command that must fail with the message `text` (strerror of the
# errno the daemon answered).
expect_error() {
	local text=$1
	shift
	local output
	if output=$("$@" 2>&1); then
		fail "$* succeeded; expected: $text"
	fi
	grep -q -- "$text" <<<"$output" || fail "$*: got '$output', expected '$text'"
}

probe() {
	"$probe_bin" "$@"
}

# shellcheck source=cases.sh
source "$here/cases.sh"

declare -F "case_$name" >/dev/null || fail "no such case"
"case_$name"
echo "PASS: $name"
exit 0
