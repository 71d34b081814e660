#!/usr/bin/env bash
# How many points the fault and crash loops try, and how many cases the contract suites hold,
# from the test programs as they are built (this builds nothing):
#   tools/loop_points.sh [build folder]     (build by default)
# The built tests run through ctest, KEDRO_LOOP_JOBS at a time (6 by default), each test
# program appending its loops' totals to one file that KEDRO_LOOP_POINTS names; the per-loop
# totals and their sum are printed, then the contract suites' test instances per suite.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=${KEDRO_LOOP_JOBS:-6}
[ -x "$build/tests/kedro_tests" ] || { echo "$build/tests/kedro_tests is not built: cmake --build --preset default first" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
points="$work/points"
: >"$points"

# Each test in a process of its own, as the suite runs: no test's leftovers reach another.
failed=0
KEDRO_LOOP_POINTS="$points" ctest --test-dir "$build" -j "$jobs" >"$work/ctest.log" 2>&1 || failed=1
if [ "$failed" -ne 0 ]; then
  echo "Some tests failed; a loop that stopped early counts fewer points:" >&2
  sed -n '/The following tests FAILED/,$p' "$work/ctest.log" >&2
fi

echo "Points tried, per loop:"
awk '{ total[$1] += $2 } END { for (loop in total) printf "  %-40s %8d\n", loop, total[loop] }' "$points" | sort
awk '{ sum += $2 } END { printf "  %-40s %8d\n", "sum", sum }' "$points"

echo "Contract suites, test instances per suite:"
"$build/tests/kedro_tests" --gtest_list_tests --gtest_filter='*PlatformContract*:*HostFilesContract*' |
  awk '/^[^ ].*\.$/ { suite = $1; sub(/\.$/, "", suite); next } /^  / { count[suite]++ }
       END { for (suite in count) printf "  %-40s %8d\n", suite, count[suite] }' | sort
exit "$failed"
