#!/usr/bin/env bash
# Files created and removed per second, stat of each, and sequential write
# and read throughput, through kel_shell's commands on a fresh sparse image,
# against the same work through plain host calls on a directory of the host
# file system; printed as figures and ratios (volume / host) in one run.
#
#     bench/fs_vs_host.sh KEL_SHELL MKKELFS [WORK_DIR]
#
# The volume side times whole kel_shell sessions and takes off the time of a
# session that only mounts and unmounts.  The host side does the same calls
# from one perl process (open/close, write, stat, unlink, 4096-byte writes
# and reads), so neither side pays a process per file.  WORK_DIR (default: a
# new directory under TMPDIR) holds the image and the host files; it needs
# about 1 GiB.
set -eu

shell_bin=$(realpath "$1")
mkkelfs_bin=$(realpath "$2")
work=${3:-$(mktemp -d "${TMPDIR:-/tmp}/kel-bench-XXXXXX")}
mkdir -p "$work"
cd "$work"

readonly kFiles=10000
readonly kStreamBlocks=100000 # 4096-byte pieces: 409600000 bytes
readonly kStreamBytes=$((kStreamBlocks * 4096))

now() { date +%s.%N; }

# Seconds a kel_shell session with the commands in $1 takes, less the time of
# an empty session (mount and unmount).
session_seconds() {
	local input=$1 start end
	start=$(now)
	printf '%s\nquit\n' "$input" | "$shell_bin" 1 >session.out 2>&1
	end=$(now)
	if grep -q -e 'error' -e 'failed' session.out; then
		echo "the session reported failures:" >&2
		grep -e 'error' -e 'failed' session.out | head >&2
		exit 1
	fi
	echo "$end - $start - $baseline" | bc -l
}

"$mkkelfs_bin" big_file 2G >/dev/null
start=$(now)
printf 'quit\n' | "$shell_bin" 1 >/dev/null 2>&1
baseline=$(echo "$(now) - $start" | bc -l)

# The volume, through the shell.  "create N S" makes N files of S bytes in
# /myfs/test, "delete N" removes them; "ls test" stats every entry.
kel_create0=$(session_seconds "create $kFiles 0")
kel_stat=$(session_seconds "ls test")
kel_delete0=$(session_seconds "delete $kFiles")
kel_create1k=$(session_seconds "create $kFiles 1024")
kel_delete1k=$(session_seconds "delete $kFiles")
kel_write=$(session_seconds "make stream
wrstream $kStreamBlocks
close")
kel_read=$(session_seconds "cp stream :/dev/null")

# The host, through plain calls.
mkdir -p host
host_times=$(perl -MTime::HiRes=time -e '
	my ($dir, $files, $blocks) = @ARGV;
	my $kib = "x" x 1024;
	sub timed { my $f = shift; my $t = time; $f->(); return time - $t }
	sub make_all { my $size = shift; for my $i (0 .. $files - 1) {
		open(my $fh, ">", sprintf("%s/%05d", $dir, $i)) or die "create: $!";
		syswrite($fh, $kib) if $size; close($fh) } }
	sub remove_all { for my $i (0 .. $files - 1) {
		unlink(sprintf("%s/%05d", $dir, $i)) or die "unlink: $!" } }
	my @t;
	push @t, timed(sub { make_all(0) });
	push @t, timed(sub { opendir(my $d, $dir) or die; for (readdir($d)) { my @s = stat("$dir/$_") } });
	push @t, timed(sub { remove_all() });
	push @t, timed(sub { make_all(1) });
	push @t, timed(sub { remove_all() });
	my $piece = join("", map { chr } 0 .. 255) x 16;
	push @t, timed(sub { open(my $fh, ">", "$dir/stream") or die; syswrite($fh, $piece) for 1 .. $blocks; close($fh) });
	push @t, timed(sub { open(my $fh, "<", "$dir/stream") or die; my $buf; 1 while sysread($fh, $buf, 4096); close($fh) });
	unlink("$dir/stream");
	print join(" ", @t), "\n";
' host "$kFiles" "$kStreamBlocks")
read -r host_create0 host_stat host_delete0 host_create1k host_delete1k host_write host_read <<<"$host_times"

rate() { echo "$1 / $2" | bc -l; }
row() {
	local what=$1 amount=$2 unit=$3 kel=$4 host=$5
	local kel_rate host_rate
	kel_rate=$(rate "$amount" "$kel")
	host_rate=$(rate "$amount" "$host")
	printf '%-28s %14.1f %14.1f %10.3f  %s\n' "$what" "$kel_rate" "$host_rate" \
		"$(echo "$kel_rate / $host_rate" | bc -l)" "$unit"
}

echo "kel_shell session overhead (mount and unmount): $(printf '%.3f' "$baseline") s, taken off"
printf '%-28s %14s %14s %10s  %s\n' "work" "volume" "host" "ratio" "unit"
row "create empty (10,000)" $kFiles "files/s" "$kel_create0" "$host_create0"
row "stat each (10,000)" $kFiles "stats/s" "$kel_stat" "$host_stat"
row "remove empty (10,000)" $kFiles "files/s" "$kel_delete0" "$host_delete0"
row "create 1 KiB (10,000)" $kFiles "files/s" "$kel_create1k" "$host_create1k"
row "remove 1 KiB (10,000)" $kFiles "files/s" "$kel_delete1k" "$host_delete1k"
row "sequential write 400 MB" $((kStreamBytes / 1048576)) "MiB/s" "$kel_write" "$host_write"
row "sequential read 400 MB" $((kStreamBytes / 1048576)) "MiB/s" "$kel_read" "$host_read"

[ -z "${3:-}" ] && rm -rf "$work"
exit 0
