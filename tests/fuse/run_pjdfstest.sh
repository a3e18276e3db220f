#!/usr/bin/env bash
# Runs pjdfstest, the POSIX conformance suite kept in the peers folder,
# through kelfs-fuse on a fresh image, and prints prove's summary.
#
#     run_pjdfstest.sh BUILD_DIR [GROUP...]
#
# BUILD_DIR is a build directory of this project (its tools/ holds
# kelfs-fuse and mkkelfs).  GROUPs are folders of pjdfstest's tests/
# (chmod, mkdir, rename ...) or single scripts (rename/00.t), or @FILE for
# the names listed in FILE (tests/fuse/pjdfstest_passing.txt: the scripts
# that must pass); without any, every group runs.  $KEL_PJDFSTEST_LOG, when set, receives prove's whole
# output.  Needs root, /dev/fuse and prove.  The suite is built
# once into $KEL_PJDFSTEST_DIR (default /tmp/kelfs-pjdfstest) from
# $KEL_PEERS_DIR (default /work/shared/peers), with the packages autoconf,
# automake and gcc.  Exit status 0 when every script passed, 1 when one
# failed, 77 when this machine cannot run the suite (with the reason).
set -u

readonly kSkip=77
build=${1:?usage: run_pjdfstest.sh BUILD_DIR [GROUP...]}
shift
peers=${KEL_PEERS_DIR:-/work/shared/peers}
suite=${KEL_PJDFSTEST_DIR:-/tmp/kelfs-pjdfstest}

skip() {
	echo "SKIP: pjdfstest: $*"
	exit $kSkip
}

[ "$(id -u)" -eq 0 ] || skip "pjdfstest needs root"
[ -e /dev/fuse ] || skip "/dev/fuse is not available"
command -v prove >/dev/null || skip "prove (perl) is not installed"
command -v fusermount3 >/dev/null || skip "fusermount3 is not installed (package fuse3)"
daemon=$build/tools/kelfs-fuse
mkkelfs=$build/tools/mkkelfs
[ -x "$daemon" ] && [ -x "$mkkelfs" ] || skip "no kelfs-fuse or mkkelfs in $build/tools"

# Builds the suite's one program; the tarball names its commit.
build_suite() {
	local tarball
	tarball=$(ls "$peers"/pjdfstest-*.tar.gz 2>/dev/null | head -n 1)
	[ -n "$tarball" ] || skip "no pjdfstest tarball in $peers"
	command -v autoreconf >/dev/null || skip "autoreconf is not installed (packages autoconf, automake)"
	mkdir -p "$suite" || exit 1
	# Built by another run already.
	[ -x "$suite/pjdfstest/pjdfstest" ] && return 0
	local work
	work=$(mktemp -d "$suite/build-XXXXXX") || exit 1
	tar -xzf "$tarball" -C "$work" || exit 1
	(cd "$work/pjdfstest" && autoreconf -ifs >/dev/null 2>&1 && ./configure -q >/dev/null \
		&& make -s pjdfstest >/dev/null 2>&1) || { rm -rf "$work"; echo "pjdfstest: build failed"; exit 1; }
	# Several runs may build at once: the first to finish wins.
	mv -T "$work/pjdfstest" "$suite/pjdfstest" 2>/dev/null
	rm -rf "$work"
	[ -x "$suite/pjdfstest/pjdfstest" ] || { echo "pjdfstest: build failed"; exit 1; }
}
build_suite

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kelfs-pjdfstest-XXXXXX") || exit 1
image=$scratch/image
mnt=$scratch/mnt
mkdir -p "$mnt"
cleanup() {
	cd /
	if mountpoint -q "$mnt" 2>/dev/null; then
		fusermount3 -u "$mnt" 2>/dev/null || fusermount3 -uz "$mnt" 2>/dev/null
	fi
	rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# open/25.t writes one byte past 2 GiB: a stream has no holes, so the
# volume must hold the whole file (the image stays sparse: the zeros of the
# gap become holes of the image file).
"$mkkelfs" "$image" 3G >/dev/null || { echo "pjdfstest: mkkelfs failed"; exit 1; }
"$daemon" "$image" "$mnt" -o allow_other >"$scratch/daemon.log" 2>&1 \
	|| { cat "$scratch/daemon.log"; echo "pjdfstest: the mount failed"; exit 1; }

targets=()
if [ $# -eq 0 ]; then
	targets=("$suite/pjdfstest/tests")
else
	for group in "$@"; do
		if [ "${group#@}" != "$group" ]; then
			# @FILE: the names in FILE, one a line, without comments.
			while read -r listed _; do
				targets+=("$suite/pjdfstest/tests/$listed")
			done < <(grep -v -e '^#' -e '^[[:space:]]*$' "${group#@}")
		else
			targets+=("$suite/pjdfstest/tests/$group")
		fi
	done
fi

# The suite runs in a fresh directory of the volume and counts on the
# working directory's file system.
mkdir "$mnt/run" && cd "$mnt/run" || exit 1
prove -r "${targets[@]}" >"$scratch/prove.log" 2>&1
status=$?
cd /
# The failing scripts with the numbers of their failing assertions, then
# the totals: assertions a script planned but never ran count as failed.
sed -n "/^Test Summary Report/,\$p" "$scratch/prove.log" | sed "s|$suite/pjdfstest/tests/||"
awk '
	/^Files=/ { for (i = 1; i <= NF; i++) if ($i ~ /^Tests=/) { sub(/Tests=/, "", $i); sub(/,/, "", $i); run = $i } }
	/Failed: [0-9]+\)/ { match($0, /Failed: [0-9]+/); failed += substr($0, RSTART + 8, RLENGTH - 8) }
	/You planned [0-9]+ tests? but ran [0-9]+/ { match($0, /planned [0-9]+/); p = substr($0, RSTART + 8, RLENGTH - 8);
		match($0, /ran [0-9]+/); r = substr($0, RSTART + 4, RLENGTH - 4); missing += p - r }
	END { printf "pjdfstest: %d assertions, %d passed, %d failed\n", run + missing, run - failed, failed + missing }
' "$scratch/prove.log"
[ -n "${KEL_PJDFSTEST_LOG:-}" ] && cp "$scratch/prove.log" "$KEL_PJDFSTEST_LOG"
[ $status -eq 0 ] || exit 1
exit 0
