#!/usr/bin/env bash
# Runs the model-based test of indices and queries for long sequences, one
# per seed, in parallel: every step of each must leave the indices, one-shot
# and live queries exactly as the model expects.
#
#     scripts/index_model.sh [STEPS [SEED...]]
#
# STEPS defaults to 100000, the seeds to 1 2 3 4.  Uses the default build
# (scripts/build.sh default); KEL_JOBS bounds the parallel runs (4).  Exit
# status 0 when every run passed; a failing run's log is kept and named.
set -uo pipefail
cd "$(dirname "$0")/.."
steps=${1:-100000}
shift || true
seeds=("$@")
[ ${#seeds[@]} -gt 0 ] || seeds=(1 2 3 4)
jobs=${KEL_JOBS:-4}
binary=build/default/tests/unit/entry/entry_tests
[ -x "$binary" ] || { echo "build first: scripts/build.sh default" >&2; exit 2; }

logs=$(mktemp -d "${TMPDIR:-/tmp}/kel-index-model-XXXXXX")
failed=0
running=0
for seed in "${seeds[@]}"; do
	(
		start=$(date +%s)
		if KEL_MODEL_STEPS=$steps KEL_MODEL_SEED=$seed "$binary" \
				--gtest_filter='IndexModelTest.LongRunFromTheEnvironment' >"$logs/$seed.log" 2>&1; then
			echo "seed $seed: $steps steps passed in $(( $(date +%s) - start )) s"
		else
			echo "seed $seed: FAILED, see $logs/$seed.log"
			grep -m 3 "seed $seed step" "$logs/$seed.log"
			exit 1
		fi
	) &
	running=$((running + 1))
	if [ "$running" -ge "$jobs" ]; then
		wait -n || failed=1
		running=$((running - 1))
	fi
done
while [ "$running" -gt 0 ]; do
	wait -n || failed=1
	running=$((running - 1))
done
[ "$failed" -eq 0 ] && rm -rf "$logs"
exit "$failed"
