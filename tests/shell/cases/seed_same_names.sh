# Shared by the seed cases: the names a session drew (its "error opening"
# lines) must be the ones drawn by a run with the decimal seed 31, and a run
# with another seed must draw other names.  The names themselves depend on
# every draw from the random generator, the vnode layer's included, so they
# are compared between runs rather than written down.
names() {
	grep -o 'error opening /myfs/[a-z]*' "$1"
}

run_with_seed() {
	local seed=$1 out=$2
	local dir
	dir=$(mktemp -d ./seed-XXXXXX) || return 1
	"$MKKELFS" "$dir/big_file" 16M >/dev/null 2>&1 || return 1
	(cd "$dir" && printf 'open\nopen\nopen\n\nquit\n' | "$KEL_SHELL" "$seed" >"../$out" 2>/dev/null)
}

run_with_seed 31 decimal.out || exit 1
run_with_seed 32 other.out || exit 1
[ "$(names stdout | wc -l)" -eq 3 ] || { echo "expected three drawn names"; exit 1; }
[ "$(names stdout)" = "$(names decimal.out)" ] || { echo "names differ from seed 31's"; exit 1; }
[ "$(names stdout)" != "$(names other.out)" ] || { echo "seed 32 drew the same names"; exit 1; }
