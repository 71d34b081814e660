#!/usr/bin/env bash
# Builds kedro, the sample maker and the floors, then prints the benchmark table (see bench/bench.py).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default --target kedro kedro-samples kedro-measure kedro-floor kedro-trivial >/dev/null
exec python3 bench/bench.py "$@"
