#!/usr/bin/env bash
# How many points the fault and crash loops try, and how many cases the contract suites hold,
# from the test programs as they are built (this builds nothing):
#   tools/loop_points.sh [build folder]     (build by default)
# Each program runs in KEDRO_LOOP_JOBS shards side by side (6 by default), every shard
# appending its loops' totals to one file through KEDRO_LOOP_POINTS; the per-loop totals and
# their sum are printed, then the contract suites' test instances per suite.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=${KEDRO_LOOP_JOBS:-6}
programs=("$build/tests/kedro_tests" "$build/tests/kedro_binary_tests")
for program in "${programs[@]}"; do
  [ -x "$program" ] || { echo "$program is not built: cmake --build --preset default first" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
points="$work/points"
: >"$points"

failed=0
for program in "${programs[@]}"; do
  pids=()
  for ((shard = 0; shard < jobs; shard++)); do
    GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$shard KEDRO_LOOP_POINTS="$points" \
      "$program" --gtest_brief=1 >"$work/$(basename "$program").$shard.log" 2>&1 &
    pids+=($!)
  done
  for ((shard = 0; shard < jobs; shard++)); do
    if ! wait "${pids[$shard]}"; then
      failed=1
      echo "$(basename "$program") shard $shard failed: a loop that stopped early counts fewer points" >&2
      grep -E '^\[  FAILED  \]' "$work/$(basename "$program").$shard.log" >&2 || true
    fi
  done
done

echo "Points tried, per loop:"
awk '{ total[$1] += $2 } END { for (loop in total) printf "  %-40s %8d\n", loop, total[loop] }' "$points" | sort
awk '{ sum += $2 } END { printf "  %-40s %8d\n", "sum", sum }' "$points"

echo "Contract suites, test instances per suite:"
"$build/tests/kedro_tests" --gtest_list_tests --gtest_filter='*PlatformContract*:*HostFilesContract*' |
  awk '/^[^ ].*\.$/ { suite = $1; sub(/\.$/, "", suite); next } /^  / { count[suite]++ }
       END { for (suite in count) printf "  %-40s %8d\n", suite, count[suite] }' | sort
exit "$failed"
