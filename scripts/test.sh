#!/usr/bin/env bash
# Builds and runs the whole test suite: the normal build, the
# AddressSanitizer+UndefinedBehaviorSanitizer build, and the concurrency tests
# under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=${KEL_JOBS:-$(nproc)}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

run_suite() {
	local preset=$1
	shift
	echo "== build: $preset"
	scripts/build.sh "$preset"
	echo "== test: $preset"
	(cd "build/$preset" && ctest --output-on-failure -j "$jobs" --timeout 600 "$@")
}

run_suite default
run_suite asan
run_suite tsan -L concurrency

# The fuzz targets (clang, libFuzzer), each for a bounded time.
tests/fuzz/run_fuzz.sh
