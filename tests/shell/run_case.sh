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
# present, is a bash snippet run in the scratch directory after all sessions,
# with KEL_SHELL and MKKELFS naming the programs; it must succeed.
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
#
# NAME.size, when present, is the image size given to mkkelfs (default 16M;
# the image file is sparse, so a large size costs only what is written).
# NAME.setup, when present, is a bash snippet run in the scratch directory
# before the session (with KEL_SHELL, MKKELFS and CASE_DIR set), for example to
# make the host files a session copies in.
#
# NAME.in2, when present, is a follow-up session run on the same image after
# the first one ended (so the volume has been unmounted and is mounted again),
# with the same argument; its output must match NAME.out2 as above and its
# exit status the one in NAME.status2 (0 without the file).
#
# After the sessions of every case that mounts the volume and ends with status
# 0, the volume is checked to read back the same after its unmount: right
# after the first session, a walk lists every directory of the volume and
# copies every regular file of at most 16 MiB out to the host (several
# sessions, one per directory level); the first session is then replayed on
# a copy of the fresh image with the same walk in place of its quit, and the
# listings (the time column aside) and the copied bytes must agree with what
# was read after the remount.  A second walk after all sessions must read the
# same as the first (times included) when there is no NAME.in2.  A case whose
# session cannot be replayed the same way (threads, a time-based seed, very
# long runs) names the reason in NAME.noremount and checks its own volume.
#
# NAME.check and NAME.setup also see CASE_DIR, the directory of the cases, so
# they can use shared helpers there.
set -u

shell_bin=$1
mkkelfs_bin=$2
case_dir=$3
name=$4

readonly kSkip=77
readonly kDefaultImageSize=16M
# Files larger than this are listed by the remount check but not copied out.
readonly kWalkCopyLimit=$((16 * 1024 * 1024))

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kel-shell-case-XXXXXX") || exit 1
# KEL_CASE_KEEP=1 in the environment keeps the scratch directory for a look.
if [ "${KEL_CASE_KEEP:-0}" = 1 ]; then
	echo "scratch directory: $scratch"
else
	trap 'rm -rf "$scratch"' EXIT
fi

fail() {
	echo "FAIL: $name: $*"
	exit 1
}

# A scratch directory with a fresh image and the host file.
prepare() {
	local dir=$1
	mkdir -p "$dir" || return 1
	"$mkkelfs_bin" "$dir/big_file" "$image_size" >"$dir/mkkelfs.log" 2>&1 || return 1
	printf 'hello from the host\n' >"$dir/host.txt"
}

# Runs the case's setup snippet, if any, in directory $1.
run_setup() {
	local dir=$1
	[ -f "$case_dir/$name.setup" ] || return 0
	(cd "$dir" && KEL_SHELL=$shell_bin MKKELFS=$mkkelfs_bin CASE_DIR=$case_dir \
		bash "$case_dir/$name.setup")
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

# The core's traces and failure reports ("kel: ..." up to the end of the line,
# which may follow a prompt; the mount line stays), the parsed expression of
# a query ("[...]" lines) and the emulation's node-monitor lines describe how
# the volume did its work, not what the shell printed; they are left out of
# the comparison.
filter_output() {
	perl -0pe 's/kel: (?!mounted )[^\n]*\n//g; s/notify_listener: [^\n]*\n//g; s/^\[[^\n]*\]\n//mg' "$1"
}

# ---- Reading the whole volume back ---------------------------------------------

# The listing lines of a session's output ("Directory listing for:" headers,
# entries and counts), with the prompts taken off; with "notime" the time
# column is blanked.  Prints to standard output.
listing_lines() {
	local output=$1 times=$2
	# The root's parent is the mount point, made anew by every session: its
	# time is the session's, not the volume's.
	filter_output "$output" | sed 's/^\(kelcli>> \)*//' | awk -v times="$times" '
		/^Directory listing for: / { root = ($0 == "Directory listing for: /myfs/"); print; next }
		/^ *-?[0-9]+ [-dlbc][-rwx][-rwx][-rwx][-rwx][-rwx][-rwx][-rwx][-rwx][-rwx] / {
			if (times == "notime" || (root && $NF == ".."))
				sub(/ [A-Z][a-z][a-z] [0-9][0-9] [0-9][0-9]:[0-9][0-9] /, " TIME ")
			print
			next
		}
		/ files in directory!$/ || /failed/ || /error/ { print }'
}

# Walks the volume on the image in directory $1: lists every directory level
# by level in sessions of its own, then copies every regular file of at most
# kWalkCopyLimit bytes out to $1/$2/N.  Leaves the commands of the walk in
# $1/$2.script (so that a replay can run them) and the listing, with times,
# in $1/$2.listing.  Fails when a session does not end cleanly.
walk_volume() {
	local dir=$1 tag=$2
	local script="$dir/$tag.script" copies="$dir/$tag.copies"
	mkdir -p "$dir/$tag" || return 1
	: >"$script"
	: >"$copies"
	: >"$dir/$tag.listing"
	local level=("") level_number=0
	while [ ${#level[@]} -gt 0 ]; do
		local input="$dir/$tag.level$level_number.in" d
		: >"$input"
		for d in "${level[@]}"; do
			printf 'ls "%s"\n' "$d" >>"$input"
		done
		cat "$input" >>"$script"
		printf 'quit\n' >>"$input"
		local status
		status=$(run_shell "$dir" "$input" "${args[@]}")
		cp "$dir/stdout" "$dir/$tag.level$level_number.out"
		if [ "$status" -ne 0 ] || ! grep -q '^kel: mounted ' "$dir/stdout"; then
			echo "the walk's session (level $level_number) ended with status $status"
			cat "$dir/stdout"
			return 1
		fi
		listing_lines "$dir/stdout" time >>"$dir/$tag.listing"
		# Next level and the files to copy, from the entries of this one.
		local next=()
		mapfile -t next < <(listing_lines "$dir/stdout" time | awk -v copies="$copies" -v limit="$kWalkCopyLimit" '
			/^Directory listing for: \/myfs\// {
				parent = substr($0, length("Directory listing for: /myfs/") + 1)
				if (parent != "") parent = parent "/"
				next
			}
			/^ *-?[0-9]+ [-dlbc][-rwx][-rwx][-rwx][-rwx][-rwx][-rwx][-rwx][-rwx][-rwx] / {
				name = $0
				# inode, mode, uid, gid, size, three time words, then the name.
				for (i = 0; i < 8; i++) sub(/^ *[^ ]+ /, "", name)
				if (name == "." || name == "..") next
				if (substr($2, 1, 1) == "d") print parent name
				else if (substr($2, 1, 1) == "-" && $5 <= limit) print parent name >> copies
			}')
		level=("${next[@]}")
		level_number=$((level_number + 1))
	done
	local input="$dir/$tag.copy.in" n=0 f
	: >"$input"
	while IFS= read -r f; do
		printf 'cp "%s" ":%s/%d"\n' "$f" "$tag" "$n" >>"$input"
		n=$((n + 1))
	done <"$copies"
	cat "$input" >>"$script"
	if [ $n -gt 0 ]; then
		printf 'quit\n' >>"$input"
		local status
		status=$(run_shell "$dir" "$input" "${args[@]}")
		cp "$dir/stdout" "$dir/$tag.copy.out"
		if [ "$status" -ne 0 ] || filter_output "$dir/stdout" | grep -q -e error -e failed; then
			echo "the walk's copy session ended with status $status"
			cat "$dir/stdout"
			return 1
		fi
	fi
	return 0
}

# Compares the files copied out by two walks.
same_copies() {
	local a=$1 b=$2 n
	n=$(wc -l <"$a.copies")
	local i
	for ((i = 0; i < n; i++)); do
		cmp "$a/$i" "$b/$i" || return 1
	done
}

# The first session's input up to its first quit or exit (the rest would not
# run), for a replay.
input_before_quit() {
	awk '{ split($0, w, /[ \t]+/); word = (w[1] == "" ? w[2] : w[1]) }
		substr(word, 1, 4) == "quit" || substr(word, 1, 4) == "exit" { exit }
		{ print }' "$1"
}

# Replays the first session on a copy of the fresh image, runs the walk's
# commands before its end, and compares what it read before the unmount with
# what the walk read after it.
check_remount() {
	local after="$dir/after"
	local replay="$scratch/replay"
	mkdir -p "$replay/after" || return 1
	cp --sparse=always "$scratch/pristine" "$replay/big_file" || return 1
	printf 'hello from the host\n' >"$replay/host.txt"
	run_setup "$replay" || { echo "the setup failed in the replay"; return 1; }
	{
		input_before_quit "$input"
		echo '--walk--'
		cat "$dir/after.script"
		echo quit
	} >"$replay/replay.in"
	local status
	status=$(run_shell "$replay" "$replay/replay.in" "${args[@]}")
	if [ "$status" -ne 0 ]; then
		echo "the replay ended with status $status"
		return 1
	fi
	# Only what follows the marker is the walk.
	awk 'found { print } /command `--walk--. not understood/ { found = 1 }' \
		"$replay/stdout" >"$replay/walk.out"
	listing_lines "$replay/walk.out" notime >"$replay/before.listing"
	listing_lines <(cat "$dir"/after.level*.out) notime >"$dir/after.notime"
	if ! diff "$replay/before.listing" "$dir/after.notime" >"$replay/listing.diff"; then
		echo "the listing after the remount differs from the one before the unmount:"
		cat "$replay/listing.diff"
		return 1
	fi
	if ! same_copies "$dir/after" "$replay/after"; then
		echo "a file read after the remount differs from what it held before the unmount"
		return 1
	fi
	return 0
}

# ---- The case ----------------------------------------------------------------------

environment=()
if [ -f "$case_dir/$name.env" ]; then
	mapfile -t environment <"$case_dir/$name.env"
fi
image_size=$kDefaultImageSize
[ -f "$case_dir/$name.size" ] && image_size=$(tr -d ' \n' <"$case_dir/$name.size")

needs=mount
[ -f "$case_dir/$name.needs" ] && needs=$(tr -d ' \n' <"$case_dir/$name.needs")
probe "$needs"

dir="$scratch/run"
prepare "$dir" || fail "mkkelfs could not make the image"
cp --sparse=always "$dir/big_file" "$scratch/pristine" || fail "could not keep a copy of the image"
run_setup "$dir" || fail "the setup before the session failed"
input="$case_dir/$name.in"
[ -f "$input" ] || input=/dev/null
args=()
if [ -s "$case_dir/$name.args" ]; then
	read -r arg <"$case_dir/$name.args"
	args=("$arg")
fi
status=$(run_shell "$dir" "$input" "${args[@]}")
cp "$dir/stdout" "$dir/session1.stdout"
cp "$dir/stderr" "$dir/session1.stderr"

expected_status=0
[ -f "$case_dir/$name.status" ] && expected_status=$(tr -d ' \n' <"$case_dir/$name.status")

ok=1
filter_output "$dir/session1.stdout" >"$dir/shell_output"
if ! report=$(compare "$dir/shell_output" "$case_dir/$name.out"); then
	ok=0
	echo "FAIL: $name: output differs"
	echo "$report"
fi
if [ "$status" != "$expected_status" ]; then
	ok=0
	echo "FAIL: $name: exit status $status, expected $expected_status"
fi

# The volume must read back after the unmount what it held before it.
remount=0
if [ $ok -eq 1 ] && [ "$needs" != none ] && [ "$status" -eq 0 ] && [ ! -f "$case_dir/$name.noremount" ]; then
	remount=1
	if ! report=$(walk_volume "$dir" after); then
		ok=0
		echo "FAIL: $name: the volume could not be read back after the session"
		echo "$report"
	elif ! report=$(check_remount); then
		ok=0
		echo "FAIL: $name: the volume does not read back the same after the unmount"
		echo "$report"
	fi
fi

if [ $ok -eq 1 ] && [ -f "$case_dir/$name.in2" ]; then
	status2=$(run_shell "$dir" "$case_dir/$name.in2" "${args[@]}")
	cp "$dir/stdout" "$dir/session2.stdout"
	cp "$dir/stderr" "$dir/session2.stderr"
	expected_status2=0
	[ -f "$case_dir/$name.status2" ] && expected_status2=$(tr -d ' \n' <"$case_dir/$name.status2")
	filter_output "$dir/session2.stdout" >"$dir/shell_output2"
	if ! report=$(compare "$dir/shell_output2" "$case_dir/$name.out2"); then
		ok=0
		echo "FAIL: $name: the follow-up session's output differs"
		echo "$report"
	fi
	if [ "$status2" != "$expected_status2" ]; then
		ok=0
		echo "FAIL: $name: the follow-up session's exit status $status2, expected $expected_status2"
	fi
elif [ $ok -eq 1 ] && [ $remount -eq 1 ]; then
	# Mounted once more, the volume reads as it did after the first remount.
	if ! report=$(walk_volume "$dir" again); then
		ok=0
		echo "FAIL: $name: the volume could not be read back a second time"
		echo "$report"
	elif ! diff "$dir/after.listing" "$dir/again.listing" >/dev/null \
		|| ! same_copies "$dir/after" "$dir/again"; then
		ok=0
		echo "FAIL: $name: the volume reads differently after a second remount"
		diff "$dir/after.listing" "$dir/again.listing"
	fi
fi

# The check may run the programs again (KEL_SHELL, MKKELFS) to compare runs;
# it finds the first session's output in stdout and stderr, the follow-up's in
# session2.stdout and session2.stderr.
cp "$dir/session1.stdout" "$dir/stdout"
cp "$dir/session1.stderr" "$dir/stderr"
if [ -f "$case_dir/$name.check" ] \
	&& ! (cd "$dir" && KEL_SHELL=$shell_bin MKKELFS=$mkkelfs_bin CASE_DIR=$case_dir \
		bash "$case_dir/$name.check"); then
	ok=0
	echo "FAIL: $name: the check after the sessions failed"
fi
if [ $ok -eq 0 ]; then
	echo "--- output:"
	cat "$dir/session1.stdout"
	echo "--- standard error:"
	cat "$dir/session1.stderr"
	if [ -f "$dir/session2.stdout" ]; then
		echo "--- output of the follow-up session:"
		cat "$dir/session2.stdout"
		echo "--- its standard error:"
		cat "$dir/session2.stderr"
	fi
	exit 1
fi
echo "PASS: $name"
exit 0
