#!/usr/bin/env bash
# The long power-cut run, outside CI: every workload of run_power_cut.sh
# (also those CI leaves disabled), each with the medium rebuilt at every
# write and at many more cut points behind their last flush, with several
# seeds for the random subsets.
#
#     long_power_cut.sh BUILD_DIR [SEEDS [WORKLOAD...]]
#
# Prints each run's summary; exit status 0 when all passed (skipped
# workloads aside), 1 otherwise.
set -u
build=$1
seeds=${2:-3}
shift $(($# >= 2 ? 2 : 1))
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
workloads=("$@")
if [ ${#workloads[@]} -eq 0 ]; then
	mapfile -t workloads < <(sed -n 's/^workload_\([a-z_]*\)() {$/\1/p' "$here/run_power_cut.sh")
fi

status=0
for workload in "${workloads[@]}"; do
	for ((seed = 1; seed <= seeds; seed++)); do
		echo "== $workload, seed $seed"
		bash "$here/run_power_cut.sh" "$build" "$workload" -p 1000000 -c 2000 -s "$seed"
		result=$?
		[ $result -eq 77 ] && break
		[ $result -ne 0 ] && status=1
	done
done
exit $status
