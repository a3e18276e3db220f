#!/usr/bin/env bash
# Runs the damaged-image cases of kelfsck over a longer seed list than CI
# does: damage-seeds.sh [SEEDS] (default 1000), on the default build.
#   KEL_DAMAGE_SEED=N runs seed N alone; KEL_DAMAGE_VERBOSE=1 prints the
#   reports; KEL_DAMAGE_KEEP=FILE keeps an image that a repair left wrong.
set -euo pipefail
cd "$(dirname "$0")/.."
seeds=${1:-1000}
binary=build/default/tests/unit/damage/damage_tests
[ -x "$binary" ] || { echo "build first: scripts/build.sh default" >&2; exit 2; }
KEL_DAMAGE_SEEDS=$seeds "$binary" --gtest_filter='CheckerDamageTest.*' | grep -a '^\[ damage \] seed\|Failure\|PASSED\|FAILED'
