#!/usr/bin/env bash
# A power-cut test of the real programs: runs one scripted workload with
# kel_shell or kelfs-fuse on a fresh image while every write and flush they
# make to it is recorded (KELFS_IO_RECORD, for tests only), notes what each
# fsync or sync that returned promised, and hands the run to power_cut_check,
# which rebuilds the medium at many points of the record (writes cut, writes
# since the last flush dropped or torn), mounts each state (replaying the
# log), recovers it as the programs do at their next mount, checks it and
# checks the promises.
#
#     run_power_cut.sh BUILD_DIR WORKLOAD [power_cut_check options]
#
# Exit status 0 when every state passed, 1 when one failed, 77 (skipped, with
# the reason) when the workload needs FUSE and this machine cannot mount
# with it.  KEL_POWER_CUT_KEEP=1 keeps the run's directory for a look.
set -u

build=$(cd "$1" && pwd) || exit 1
workload=$2
shift 2
check_bin=$build/tests/powercut/power_cut_check
shell_bin=$build/shell/kel_shell
tools=$build/tools
readonly kSkip=77
readonly kWaitSteps=400

# In memory where there is a tmpfs: every state is mounted and unmounted, and
# the product flushes the image each time.
scratch_root=${TMPDIR:-/tmp}
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch_root=/dev/shm
run=$(mktemp -d "$scratch_root/kel-power-cut-XXXXXX") || exit 1
mnt=$run/mnt
daemon_pid=
shell_pid=
cleanup() {
	[ -n "$shell_pid" ] && kill -KILL "$shell_pid" 2>/dev/null
	if mountpoint -q "$mnt" 2>/dev/null; then
		fusermount3 -u "$mnt" 2>/dev/null || fusermount3 -uz "$mnt" 2>/dev/null
	fi
	[ -n "$daemon_pid" ] && kill -KILL "$daemon_pid" 2>/dev/null
	if [ "${KEL_POWER_CUT_KEEP:-0}" = 1 ]; then
		echo "run directory: $run"
	else
		rm -rf "$run"
	fi
}
trap cleanup EXIT
trap 'exit 1' TERM INT HUP

fail() {
	echo "FAIL: $workload: $*"
	exit 1
}

skip() {
	echo "SKIP: $workload: $*"
	exit $kSkip
}

# #pragma mark - promises

declare -A open_promise=()
record_size() {
	stat -c %s "$run/record.bin" 2>/dev/null || echo 0
}

# The next change of PATH begins: its promise ends here.
changing() {
	local path=$1
	if [ -n "${open_promise[$path]:-}" ]; then
		local kind from file
		read -r kind from file <<<"${open_promise[$path]}"
		echo "$kind $path $from $(record_size) $file" >>"$run/promises.txt"
		unset "open_promise[$path]"
	fi
}

# The next change of PATH is atomic (a rename over it, its removal): until
# it is synced, PATH holds what it held or what the change makes of it,
# nothing else.
declare -A window_start=() window_old=()
changing_atomically() {
	local path=$1 kind from file
	[ -n "${open_promise[$path]:-}" ] || return 0
	read -r kind from file <<<"${open_promise[$path]}"
	window_start[$path]=$(record_size)
	if [ "$kind" = absent ]; then
		window_old[$path]=-
	else
		window_old[$path]=$file
	fi
	changing "$path"
}

# Ends the window of an atomic change of PATH, which now holds NEW (a file,
# or - for nothing).
close_window() {
	local path=$1 new=$2
	[ -n "${window_start[$path]:-}" ] || return 0
	echo "either $path ${window_start[$path]} $(record_size) ${window_old[$path]} $new" \
		>>"$run/promises.txt"
	unset "window_start[$path]" "window_old[$path]"
}

# A sync or fsync has returned: PATH holds the bytes of the host file FILE
# (in the run directory), or is absent.
promise_bytes() {
	close_window "$1" "$2"
	changing "$1"
	open_promise[$1]="bytes $(record_size) $2"
}
promise_absent() {
	close_window "$1" -
	changing "$1"
	open_promise[$1]="absent $(record_size)"
}

close_promises() {
	local path kind from file
	for path in "${!open_promise[@]}"; do
		read -r kind from file <<<"${open_promise[$path]}"
		echo "$kind $path $from - $file" >>"$run/promises.txt"
	done
	open_promise=()
}

# A host file of N random bytes, named NAME in the run directory.
host_file() {
	head -c "$2" /dev/urandom >"$run/$1"
}

# #pragma mark - kel_shell

# Starts kel_shell on the image, its commands coming through a fifo.
start_shell() {
	mkfifo "$run/input" || fail "cannot make the fifo"
	(cd "$run" && KELFS_IO_RECORD=$run/record.bin exec "$shell_bin" image \
		<input >shell.out 2>&1) &
	shell_pid=$!
	exec 7>"$run/input"
	prompts=1
}

# Runs one command line and waits until the shell is ready for the next.
shell_do() {
	printf '%s\n' "$1" >&7
	prompts=$((prompts + 1))
	local tries=0
	while [ "$(grep -o 'kelcli>> ' "$run/shell.out" | wc -l)" -lt $prompts ]; do
		tries=$((tries + 1))
		[ $tries -gt 6000 ] && fail "the shell got stuck at: $1"
		kill -0 "$shell_pid" 2>/dev/null || fail "the shell ended at: $1"
		sleep 0.01
	done
}

end_shell() {
	printf 'quit\n' >&7
	exec 7>&-
	wait "$shell_pid" || fail "kel_shell ended with status $?"
	shell_pid=
	grep -q "sync failed" "$run/shell.out" && fail "a sync failed"
	return 0
}

# Copies the host file NAME in as PATH and syncs.
shell_put() {
	local path=$1 name=$2
	changing "$path"
	shell_do "cp :$name $path"
	shell_do "sync"
	promise_bytes "$path" "$name"
}

# Creates, writes and syncs; replaces files by renaming over them; removes
# closed files; writes attributes (the name, size and last_modified indices
# follow every change).
workload_shell_files() {
	"$tools/mkkelfs" -b 1024 "$run/image" 8M >/dev/null || fail "mkkelfs failed"
	cp "$run/image" "$run/original.img"
	start_shell
	local i
	shell_do "mkdir docs"
	for ((i = 0; i < 8; i++)); do
		host_file "f$i" $((i * 23000 + 100))
		shell_put "docs/f$i" "f$i"
	done
	for ((i = 0; i < 4; i++)); do
		host_file "new$i" $((i * 7000 + 3000))
		shell_do "cp :new$i docs/tmp$i"
		shell_do "sync"
		changing_atomically "docs/f$i"
		shell_do "mv docs/tmp$i docs/f$i"
		shell_do "sync"
		promise_bytes "docs/f$i" "new$i"
	done
	for ((i = 4; i < 7; i++)); do
		changing_atomically "docs/f$i"
		shell_do "rm docs/f$i"
		shell_do "sync"
		promise_absent "docs/f$i"
	done
	host_file "g0" 40000
	shell_put "g0" "g0"
	changing "g0"
	shell_do "open g0"
	shell_do "wrattr color 40"
	shell_do "wrattr note 3000"
	shell_do "close"
	shell_do "sync"
	promise_bytes "g0" "g0"
	end_shell
}

# A directory of some hundred entries (its tree splits) on a volume whose
# log of 128 blocks wraps several times, with files synced in between; with
# `deletes`, a third of the entries is removed after each round, so that the
# next round's files take the freed blocks.
shell_big_directory() {
	local deletes=$1
	"$tools/mkkelfs" -b 1024 "$run/image" 2M >/dev/null || fail "mkkelfs failed"
	cp "$run/image" "$run/original.img"
	start_shell
	local i
	for ((i = 0; i < 3; i++)); do
		shell_do "create 120 $((i * 300))"
		shell_do "sync"
		host_file "k$i" $((i * 9000 + 500))
		shell_put "k$i" "k$i"
		[ "$deletes" = yes ] && shell_do "delete 40"
	done
	shell_do "sync"
	end_shell
}

workload_shell_big_directory() {
	shell_big_directory no
}

workload_shell_delete_and_create() {
	shell_big_directory yes
}

# On a nearly full volume a synced file is removed and another written and
# synced at once, so that it takes the freed blocks; the removal is synced
# with it.
workload_shell_reuse_after_remove() {
	"$tools/mkkelfs" -b 1024 "$run/image" 4M >/dev/null || fail "mkkelfs failed"
	cp "$run/image" "$run/original.img"
	start_shell
	local i
	host_file filler 2600000
	shell_put filler filler
	for ((i = 0; i < 3; i++)); do
		host_file "a$i" 500000
		shell_put "a$i" "a$i"
		changing_atomically "a$i"
		shell_do "rm a$i"
		host_file "b$i" 500000
		shell_put "b$i" "b$i"
		promise_absent "a$i"
		changing_atomically "b$i"
		shell_do "rm b$i"
		shell_do "sync"
		promise_absent "b$i"
	done
	end_shell
}

# Files synced while they are still open, an attribute written between: their
# "size" and "last_modified" index entries follow them only at the close, so
# every crash before it leaves the old keys behind, which the next mount must
# repair before it serves.
workload_shell_open_files() {
	"$tools/mkkelfs" -b 1024 "$run/image" 4M >/dev/null || fail "mkkelfs failed"
	cp "$run/image" "$run/original.img"
	start_shell
	local i
	shell_do "mkdir w"
	for ((i = 0; i < 2; i++)); do
		shell_do "make w/open$i"
		shell_do "wrtest $((i * 20000 + 9000))"
		shell_do "sync"
		shell_do "wrattr note 300"
		shell_do "wrtest 5000"
		shell_do "sync"
		shell_do "close"
	done
	host_file after 80000
	shell_put w/after after
	end_shell
}

# #pragma mark - kelfs-fuse

need_fuse() {
	[ -e /dev/fuse ] && [ -r /dev/fuse ] && [ -w /dev/fuse ] || skip "/dev/fuse is not available"
	command -v fusermount3 >/dev/null || skip "fusermount3 is not installed"
	[ "$(id -u)" -eq 0 ] || skip "mounting through FUSE here needs root"
	[ -x "$tools/kelfs-fuse" ] || skip "kelfs-fuse is not built"
}

start_daemon() {
	mkdir -p "$mnt"
	env --default-signal=INT KELFS_IO_RECORD="$run/record.bin" "$tools/kelfs-fuse" \
		"$run/image" "$mnt" -f "$@" >"$run/daemon.log" 2>&1 &
	daemon_pid=$!
	local step
	for ((step = 0; step < kWaitSteps; step++)); do
		mountpoint -q "$mnt" && return 0
		kill -0 "$daemon_pid" 2>/dev/null || break
		sleep 0.05
	done
	fail "the daemon did not mount the image: $(tail -n 5 "$run/daemon.log")"
}

end_daemon() {
	fusermount3 -u "$mnt" || fail "fusermount3 -u failed"
	wait "$daemon_pid" || fail "the daemon ended with status $?"
	daemon_pid=
}

# Copies the host file NAME to PATH and fsyncs it.
fuse_put() {
	local path=$1 name=$2
	changing "$path"
	cp "$run/$name" "$mnt/$path" || fail "cannot write $path"
	sync "$mnt/$path" || fail "fsync of $path failed"
	promise_bytes "$path" "$name"
}

# Creates with fsync, renames over existing files, removes closed files and
# files still open (their space goes when the last descriptor closes), with
# the commit timer at one second.
workload_fuse_files() {
	need_fuse
	"$tools/mkkelfs" -b 2048 "$run/image" 16M >/dev/null || fail "mkkelfs failed"
	cp "$run/image" "$run/original.img"
	start_daemon -o commit=1
	mkdir "$mnt/d" && sync "$mnt/d" || fail "mkdir failed"
	local i
	for ((i = 0; i < 10; i++)); do
		host_file "f$i" $((i * 31000 + 10))
		fuse_put "d/f$i" "f$i"
	done
	for ((i = 0; i < 4; i++)); do
		host_file "n$i" $((i * 5000 + 2000))
		cp "$run/n$i" "$mnt/d/.tmp$i" && sync "$mnt/d/.tmp$i" || fail "cannot write .tmp$i"
		changing_atomically "d/f$i"
		mv "$mnt/d/.tmp$i" "$mnt/d/f$i" && sync "$mnt/d" || fail "rename over f$i failed"
		promise_bytes "d/f$i" "n$i"
	done
	for ((i = 4; i < 6; i++)); do
		changing_atomically "d/f$i"
		rm "$mnt/d/f$i" && sync "$mnt/d" || fail "rm of f$i failed"
		promise_absent "d/f$i"
	done
	end_daemon
}

workload_fuse_open_removal() {
	need_fuse
	"$tools/mkkelfs" -b 2048 "$run/image" 16M >/dev/null || fail "mkkelfs failed"
	cp "$run/image" "$run/original.img"
	start_daemon -o commit=1
	mkdir "$mnt/d" && sync "$mnt/d" || fail "mkdir failed"
	local i
	for ((i = 0; i < 4; i++)); do
		host_file "o$i" $((i * 40000 + 5000))
		fuse_put "d/o$i" "o$i"
	done
	for ((i = 0; i < 4; i++)); do
		exec 9<"$mnt/d/o$i"
		changing_atomically "d/o$i"
		rm "$mnt/d/o$i" && sync "$mnt/d" || fail "rm of the open o$i failed"
		promise_absent "d/o$i"
		host_file "after$i" 30000
		fuse_put "d/after$i" "after$i"
		exec 9<&-
		sync "$mnt/d"
	done
	end_daemon
}

# The same through the daemon, each file fsynced.
workload_fuse_reuse_after_remove() {
	need_fuse
	"$tools/mkkelfs" -b 1024 "$run/image" 4M >/dev/null || fail "mkkelfs failed"
	cp "$run/image" "$run/original.img"
	start_daemon -o commit=1
	local i
	host_file filler 2600000
	fuse_put filler filler
	for ((i = 0; i < 3; i++)); do
		host_file "a$i" 500000
		fuse_put "a$i" "a$i"
		changing_atomically "a$i"
		rm "$mnt/a$i" || fail "rm of a$i failed"
		host_file "b$i" 500000
		fuse_put "b$i" "b$i"
		promise_absent "a$i"
		changing_atomically "b$i"
		rm "$mnt/b$i" && sync "$mnt" || fail "rm of b$i failed"
		promise_absent "b$i"
	done
	end_daemon
}

# Attribute writes on files in an index of their own, a directory of some
# hundred entries and a small log (of 64 blocks) that wraps many times; with
# `removals`, a third of the entries is removed at the end.
fuse_attributes() {
	local removals=$1
	need_fuse
	command -v setfattr >/dev/null || skip "setfattr is not installed (package attr)"
	"$tools/mkkelfs" -b 1024 "$run/image" 1M >/dev/null || fail "mkkelfs failed"
	cp "$run/image" "$run/original.img"
	start_daemon -o commit=1
	local step
	for ((step = 0; step < kWaitSteps; step++)); do
		"$tools/kelfs-index" "$mnt" create color string >/dev/null 2>&1 && break
		sleep 0.05
	done
	[ $step -lt $kWaitSteps ] || fail "cannot create the index"
	mkdir "$mnt/big" || fail "mkdir failed"
	local i
	for ((i = 0; i < 200; i++)); do
		: >"$mnt/big/entry-with-a-longer-name-$i" || fail "cannot create entry $i"
		setfattr -n user.color -v "c$((i % 7))" "$mnt/big/entry-with-a-longer-name-$i" \
			|| fail "setfattr failed"
		if ((i % 50 == 49)); then
			host_file "a$i" 3000
			fuse_put "big/synced-$i" "a$i"
			sync "$mnt/big"
		fi
	done
	if [ "$removals" = yes ]; then
		for ((i = 0; i < 200; i += 3)); do
			rm "$mnt/big/entry-with-a-longer-name-$i" || fail "rm failed"
		done
		sync "$mnt/big"
	fi
	end_daemon
}

workload_fuse_attributes() {
	fuse_attributes no
}

workload_fuse_removals() {
	fuse_attributes yes
}

declare -F "workload_$workload" >/dev/null || fail "no such workload"
: >"$run/promises.txt"
"workload_$workload"
close_promises
[ -s "$run/record.bin" ] || fail "nothing was recorded"
"$check_bin" "$@" "$run"
status=$?
[ $status -eq 0 ] && echo "PASS: $workload"
exit $status
