# Shared by the kill cases: a session makes and syncs some changes, starts a
# long operation ($1, a shell command line) and is killed with SIGKILL in the
# middle of it.  A second session must mount the volume (replaying its log)
# and find every change made before the sync.
long_command=$1

# Waits until the session's output in $1 shows $2 prompts (the prompt before
# a line is printed, and flushed, once the line before it has run).
wait_for_prompts() {
	local output=$1 count=$2 tries=0
	while [ "$(grep -o 'kelcli>> ' "$output" 2>/dev/null | wc -l)" -lt "$count" ]; do
		tries=$((tries + 1))
		[ $tries -gt 600 ] && { echo "the session did not get to its long operation"; return 1; }
		sleep 0.1
	done
}

# Whether the kill finds committed log entries that have not gone home yet
# depends on how far the long operation got, so the second mount may or may
# not replay a log; what it must show is everything synced, and a replay, if
# there is one, must succeed.
{
	printf '%s\n' "make synced" "wrtest 300" "close" "mkdir kept" "cp :host.txt kept/copy" \
		"mv kept/copy kept/renamed" "sync" "make late" "close"
	printf '%s\n' "make later" "$long_command" "quit"
} | "$KEL_SHELL" 29 >first.out 2>first.err &
pid=$!
# Eleven prompts: the eleventh is printed before the long operation is read.
if ! wait_for_prompts first.out 11; then
	kill -KILL $pid
	exit 1
fi
sleep 0.3
if ! kill -0 $pid 2>/dev/null; then
	echo "the long operation ended before the kill; make it longer"
	cat first.out
	exit 1
fi
kill -KILL $pid
wait $pid
status=$?
[ $status -eq 137 ] || { echo "the session ended with $status, not by the kill"; exit 1; }
grep -q "^kelcli>> sync failed" first.out && { echo "the sync failed"; exit 1; }

printf 'ls\nls kept\nopen synced\nrdtest 300\nclose\ncp kept/renamed :renamed.back\nquit\n' >second.in
"$KEL_SHELL" 29 <second.in >second.out 2>second.err
status=$?
if [ $status -ne 0 ] || ! grep -q '^kel: mounted ' second.out; then
	echo "the volume does not mount after the kill (status $status)"
	cat second.out
	exit 1
fi
filtered=$(perl -0pe 's/kel: (?!mounted )[^\n]*\n//g; s/notify_listener: [^\n]*\n//g' second.out)
fail() {
	echo "$1"
	echo "$filtered"
	exit 1
}
grep -q '^kel: replaying log entry from .* failed' second.out && fail "the log replay failed"
grep -Eq ' -rw-rw-rw- +0 +0 +300 .* synced$' <<<"$filtered" || fail "synced is missing or has the wrong size"
grep -Eq ' drwx------ +0 +0 +[0-9]+ .* kept$' <<<"$filtered" || fail "the directory kept is missing"
grep -Eq ' -rwx------ +0 +0 +20 .* renamed$' <<<"$filtered" || fail "kept/renamed is missing"
grep -Eq ' copy$' <<<"$filtered" && fail "the rename's old name is back"
grep -q 'read read 300 bytes and returned 300' <<<"$filtered" || fail "synced does not read back"
grep -q '^00000120: 20212223 24252627 28292a2b ' <<<"$filtered" || fail "synced holds other bytes"
cmp host.txt renamed.back || fail "kept/renamed holds other bytes"
exit 0
