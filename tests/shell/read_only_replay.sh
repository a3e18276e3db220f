#!/usr/bin/env bash
# kel_shell on an image it cannot write, whose log still holds a committed
# entry (a crash state made by kel_crash_image): the volume is mounted
# read-only with the log replayed in memory, so the session lists and copies
# out the file that only the log holds, and the image is byte-identical
# afterwards.
#
#     read_only_replay.sh KEL_SHELL KEL_CRASH_IMAGE
#
# The super user may write any file, so as root the session runs as the
# unprivileged user 65534 (through setpriv); the case skips (77) without it.
set -u

shell_bin=$1
crash_bin=$2
readonly kSkip=77

fail() {
	echo "FAIL: read_only_replay: $*"
	exit 1
}

run_unprivileged=()
if [ "$(id -u)" -eq 0 ]; then
	command -v setpriv >/dev/null || { echo "SKIP: setpriv is missing"; exit $kSkip; }
	run_unprivileged=(setpriv --reuid=65534 --regid=65534 --clear-groups)
	"${run_unprivileged[@]}" test -x "$shell_bin" \
		|| { echo "SKIP: user 65534 cannot run $shell_bin"; exit $kSkip; }
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kel-ro-replay-XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
mkdir "$scratch/out" && chmod 777 "$scratch/out" || fail "cannot make the output directory"
"$crash_bin" "$scratch/image" >"$scratch/crash.log" 2>&1 \
	|| fail "kel_crash_image: $(cat "$scratch/crash.log")"
start=$(od -An -t d8 -j $((512 + 96)) -N 8 "$scratch/image" | tr -d ' ')
end=$(od -An -t d8 -j $((512 + 104)) -N 8 "$scratch/image" | tr -d ' ')
[ "$start" != "$end" ] || fail "the crash image has an empty log"
chmod 444 "$scratch/image"
before=$(md5sum <"$scratch/image")

cd "$scratch/out" || fail "cannot enter the output directory"
printf 'ls kept\ncp kept/late :late.txt\nquit\n' \
	| "${run_unprivileged[@]}" "$shell_bin" "$scratch/image" >"$scratch/session.log" 2>&1
status=$?
[ "$status" -eq 0 ] || fail "kel_shell ended with status $status: $(tail -n 20 "$scratch/session.log")"
grep -q " late$" "$scratch/session.log" || fail "the listing lacks the logged file: \
$(grep -v '^kel:' "$scratch/session.log")"
[ "$(cat "$scratch/out/late.txt" 2>/dev/null)" = "late" ] \
	|| fail "the logged file does not read back: '$(cat "$scratch/out/late.txt" 2>/dev/null)'"
[ "$(md5sum <"$scratch/image")" = "$before" ] || fail "the read-only session changed the image"
echo "PASS: read_only_replay"
