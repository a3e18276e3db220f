#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer, warnings as errors) in build/fuzz and runs each
# one for a bounded time on a copy of its corpus (tests/fuzz/corpus/<target>)
# plus whatever earlier runs in build/fuzz found.  The targets run side by
# side, so the wall time is about one target's time plus the build.
#
# Fails (non-zero) when a target crashes, a sanitizer reports, an input runs
# longer than the per-input timeout, memory runs out or a leak is found; the
# input that did it is kept in build/fuzz/artifacts/<target>/ and the
# target's log in build/fuzz/logs/<target>.log.
#
# Usage: tests/fuzz/run_fuzz.sh [--long] [target ...]   (default: every target)
#   --long            10 minutes per target (a run by hand, not for CI)
#   KEL_FUZZ_SECONDS  time per target (default: 45 for the first five
#                     targets, 40 for the later ones, so that the sum stays
#                     near 6 minutes; 600 with --long)
#   KEL_FUZZ_PARALLEL how many targets run at once (default: all)
#   KEL_JOBS          build parallelism (default: the number of processors)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build=$root/build/fuzz
long=0
if [ "${1:-}" = "--long" ]; then
	long=1
	shift
fi
jobs=${KEL_JOBS:-$(nproc)}
parallel=${KEL_FUZZ_PARALLEL:-0}

all_targets=(query_fuzzer shell_argv_fuzzer shell_loop_fuzzer journal_replay_fuzzer mount_fuzzer
	fuse_ops_fuzzer check_repair_fuzzer control_request_fuzzer)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
	targets=("${all_targets[@]}")
fi

seconds_for() {
	if [ -n "${KEL_FUZZ_SECONDS:-}" ]; then
		echo "$KEL_FUZZ_SECONDS"
	elif [ "$long" -eq 1 ]; then
		echo 600
	else
		case $1 in
			fuse_ops_fuzzer|check_repair_fuzzer|control_request_fuzzer) echo 40 ;;
			*) echo 45 ;;
		esac
	fi
}

# Largest input per target: the journal's log area is 48 blocks of 1 KiB, the
# mount overlay covers the super block and the first node blocks.
max_len() {
	case $1 in
		journal_replay_fuzzer) echo 12288 ;;
		mount_fuzzer) echo 8192 ;;
		fuse_ops_fuzzer|check_repair_fuzzer) echo 4096 ;;
		shell_loop_fuzzer) echo 4096 ;;
		*) echo 2048 ;;
	esac
}

# Debian's clang-14 package installs the versioned names.
cxx=clang++-14
cc=clang-14
if ! command -v "$cxx" >/dev/null; then
	cxx=clang++
	cc=clang
fi

echo "== build: fuzz targets ($cxx)"
cmake -S "$root" -B "$build" -G Ninja \
	-DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" \
	-DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DKEL_SANITIZE=address,undefined \
	-DKEL_BUILD_FUZZ=ON -DKEL_BUILD_TESTS=OFF -DKEL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_target() {
	local target=$1
	local corpus=$build/corpus/$target
	local artifacts=$build/artifacts/$target
	mkdir -p "$corpus" "$artifacts" "$build/logs"
	# A copy of the kept corpus, beside what earlier runs found.
	cp -p "$root/tests/fuzz/corpus/$target"/* "$corpus"/
	"$build/tests/fuzz/$target" "$corpus" \
		-max_total_time="$(seconds_for "$target")" -timeout=10 -rss_limit_mb=2048 \
		-max_len="$(max_len "$target")" -detect_leaks=1 -close_fd_mask=1 \
		-print_final_stats=1 -artifact_prefix="$artifacts/" \
		>"$build/logs/$target.log" 2>&1
}

declare -A pids
declare -A results
running=()
# Waits for the oldest running target and keeps its result.
wait_oldest() {
	local target=${running[0]}
	running=("${running[@]:1}")
	if wait "${pids[$target]}"; then
		results[$target]=0
	else
		results[$target]=1
	fi
}
for target in "${targets[@]}"; do
	if [ "$parallel" -gt 0 ] && [ ${#running[@]} -ge "$parallel" ]; then
		wait_oldest
	fi
	echo "== fuzz: $target for $(seconds_for "$target")s"
	run_target "$target" &
	pids[$target]=$!
	running+=("$target")
done
while [ ${#running[@]} -gt 0 ]; do
	wait_oldest
done

failed=0
for target in "${targets[@]}"; do
	if [ "${results[$target]}" -eq 0 ]; then
		stats=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$build/logs/$target.log" | tail -1 || true)
		echo "fuzz: $target passed: ${stats:-no final line}"
	else
		failed=$((failed + 1))
		echo "fuzz: $target FAILED; log build/fuzz/logs/$target.log, input in build/fuzz/artifacts/$target/"
		tail -n 60 "$build/logs/$target.log"
	fi
done

passed=$((${#targets[@]} - failed))
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
