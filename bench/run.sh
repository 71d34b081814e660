#!/usr/bin/env bash
# Builds kedro, the sample maker and the floors, then prints the benchmark's two tables: host
# exchanges (bench/bench.py) and exchanges inside disk images (bench/images.py).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default --target kedro kedro-samples kedro-measure kedro-floor kedro-trivial >/dev/null
python3 bench/bench.py "$@"
echo
exec python3 bench/images.py "$@"
