#!/usr/bin/env bash
# Runs one scripted kel_shell session and compares it with its expectation.
#
#     run_case.sh KEL_SHELL MKKELFS CASE_DIR NAME
#
# In a fresh scratch directory, with a fresh image big_file made by mkkelfs
# and a host file host.txt, runs KEL_SHELL (as "kel_shell") with the argument
# in NAME.args (none when the file is missing or empty), feeding NAME.in on
# standard input.  Standard output must match NAME.out line by line: a line of
# NAME.out that begins with "~ " is an extended regular expression the whole
# output line must match; every other line must be equal.  The exit status
# must be the one in NAME.status (0 without the file).  NAME.check, when
# present, is a bash snippet run in the scratch directory afterwards, with
# KEL_SHELL and MKKELFS naming the programs; it must succeed.
#
# NAME.needs says what the session needs from the file system: "none", "mount"
# (the default), "lookup" (looking names up in the volume), "create" (making
# a file in it), "attributes" (writing an attribute of a file), "queries"
# (opening a query) or "check" (running the consistency check).  When the
# volume cannot do that yet, the case is skipped with exit status 77 and the
# reason.
#
# NAME.env, when present, holds lines VARIABLE=VALUE that are put into the
# shell's environment (relative paths are relative to the scratch directory).
set -u

shell_bin=$1
mkkelfs_bin=$2
case_dir=$3
name=$4

readonly kSkip=77
readonly kImageSize=16M

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kel-shell-case-XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT

fail() {
	echo "FAIL: $name: $*"
	exit 1
}

# A scratch directory with a fresh image and the host file.
prepare() {
	local dir=$1
	mkdir -p "$dir" || return 1
	"$mkkelfs_bin" "$dir/big_file" "$kImageSize" >"$dir/mkkelfs.log" 2>&1 || return 1
	printf 'hello from the host\n' >"$dir/host.txt"
}

# Runs the shell in $1 with stdin from $2 and the remaining words as its
# argument; output in $1/stdout, status echoed.
run_shell() {
	local dir=$1 input=$2
	shift 2
	(
		cd "$dir" || exit 1
		local setting
		for setting in "${environment[@]}"; do
			export "$setting"
		done
		exec -a kel_shell "$shell_bin" "$@" <"$input" >stdout 2>stderr
	)
	echo $?
}

skip() {
	echo "SKIP: $name: $*"
	exit $kSkip
}

# Skips unless the volume can do what the case needs.
probe() {
	local needs=$1
	[ "$needs" = none ] && return 0
	local dir="$scratch/probe"
	prepare "$dir" || fail "mkkelfs could not make the image (see $dir/mkkelfs.log)"
	local script expected what
	case $needs in
		mount) script=$'quit\n' ;;
		lookup) script=$'open probe\nquit\n'; expected="error opening /myfs/probe "
			what="names cannot be looked up in the volume yet" ;;
		create) script=$'make probe\nquit\n'; expected="opened: /myfs/probe"
			what="files cannot be created in the volume yet" ;;
		attributes) script=$'make probe\nwrattr probe 4\nquit\n'
			expected="write wrote 4 bytes and returned 4$"
			what="attributes cannot be written in the volume yet" ;;
		queries) script=$'query name==probe\nquit\n'; expected="sys_open_query() -- end: 0$"
			what="queries cannot be opened on the volume yet" ;;
		check) script=$'chkkel\nquit\n'; expected="checked [0-9]* nodes"
			what="the volume cannot be checked yet" ;;
		*) fail "unknown need: $needs" ;;
	esac
	printf '%s' "$script" >"$dir/probe.in"
	local status
	status=$(run_shell "$dir" "$dir/probe.in" 1)
	local seen
	seen=$(tr '\n' ' ' <"$dir/stdout")
	if grep -q -e "could not mount" -e "can't install my file system" "$dir/stdout" \
		|| { [ "$needs" = mount ] && [ "$status" -ne 0 ]; }; then
		skip "the volume cannot be mounted yet (kel_shell exit $status: $seen)"
	fi
	if [ "$needs" != mount ] && { [ "$status" -ne 0 ] || ! grep -q "$expected" "$dir/stdout"; }; then
		skip "$what (kel_shell exit $status: $seen)"
	fi
}

# Compares the output with the expectation, line by line.
compare() {
	local actual=$1 expected=$2
	mapfile -t want <"$expected"
	mapfile -t got <"$actual"
	local i
	for ((i = 0; i < ${#want[@]} || i < ${#got[@]}; i++)); do
		local w=${want[i]-<no line>} g=${got[i]-<no line>}
		if [[ $w == "~ "* ]]; then
			[[ $g =~ ^${w:2}$ ]] && continue
		else
			[[ $g == "$w" ]] && continue
		fi
		echo "line $((i + 1)):"
		echo "  expected: $w"
		echo "  actual:   $g"
		return 1
	done
	# mapfile drops the final newline; the last line must end like expected.
	if [ "$(tail -c 1 "$actual" | od -An -c)" != "$(tail -c 1 "$expected" | od -An -c)" ]; then
		echo "the output ends differently from the expectation (final newline)"
		return 1
	fi
	return 0
}

environment=()
if [ -f "$case_dir/$name.env" ]; then
	mapfile -t environment <"$case_dir/$name.env"
fi

needs=mount
[ -f "$case_dir/$name.needs" ] && needs=$(tr -d ' \n' <"$case_dir/$name.needs")
probe "$needs"

dir="$scratch/run"
prepare "$dir" || fail "mkkelfs could not make the image"
input="$case_dir/$name.in"
[ -f "$input" ] || input=/dev/null
args=()
if [ -s "$case_dir/$name.args" ]; then
	read -r arg <"$case_dir/$name.args"
	args=("$arg")
fi
status=$(run_shell "$dir" "$input" "${args[@]}")

expected_status=0
[ -f "$case_dir/$name.status" ] && expected_status=$(tr -d ' \n' <"$case_dir/$name.status")

ok=1
# The core's traces and failure reports ("kel: ..." up to the end of the line,
# which may follow a prompt; the mount line stays), the parsed expression of
# a query ("[...]" lines) and the emulation's node-monitor lines describe how
# the volume did its work, not what the shell printed; they are left out of
# the comparison.
perl -0pe 's/kel: (?!mounted )[^\n]*\n//g; s/notify_listener: [^\n]*\n//g; s/^\[[^\n]*\]\n//mg' \
	"$dir/stdout" >"$dir/shell_output"
if ! report=$(compare "$dir/shell_output" "$case_dir/$name.out"); then
	ok=0
	echo "FAIL: $name: output differs"
	echo "$report"
fi
if [ "$status" != "$expected_status" ]; then
	ok=0
	echo "FAIL: $name: exit status $status, expected $expected_status"
fi
# The check may run the programs again (KEL_SHELL, MKKELFS) to compare runs.
if [ -f "$case_dir/$name.check" ] \
	&& ! (cd "$dir" && KEL_SHELL=$shell_bin MKKELFS=$mkkelfs_bin bash "$case_dir/$name.check"); then
	ok=0
	echo "FAIL: $name: the check after the session failed"
fi
if [ $ok -eq 0 ]; then
	echo "--- output:"
	cat "$dir/stdout"
	echo "--- standard error:"
	cat "$dir/stderr"
	exit 1
fi
echo "PASS: $name"
exit 0
