#!/usr/bin/env bash
# Builds the fuzzer and runs it for a bounded time (seconds, default 60) from the corpus
# in the repository. A crash input is kept under tests/fuzz/crashes/ and fails the run;
# kept crash inputs are replayed first, as regression tests.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null
fuzzer=build-fuzz/tests/fuzz/kedro_fuzz
if compgen -G "tests/fuzz/crashes/*" >/dev/null; then
  echo "Replaying kept crash inputs"
  "$fuzzer" tests/fuzz/crashes/*
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p tests/fuzz/crashes
"$fuzzer" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix=tests/fuzz/crashes/ -print_final_stats=1 "$work" tests/fuzz/corpus 2>&1 | tail -n 25
status=${PIPESTATUS[0]}
echo "fuzzer exit status: $status"
exit "$status"
