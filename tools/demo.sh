#!/usr/bin/env bash
# Builds kedro and exchanges the loader of a generated sample server file for a
# generated sample loader, in build/demo. Needs nothing from the user.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default --target kedro kedro-samples >/dev/null
demo=build/demo
rm -rf "$demo"
mkdir -p "$demo/VXSERVER"
build/kedro-samples "$demo/LOADER.EXE" "$demo/VXSERVER/SERVER.EXE" --loader-length 7000 --tail-length 60000 --links 5
echo "Before:"
ls -l "$demo" "$demo/VXSERVER" | sed 's/^/  /'
cd "$demo"
status=0
../kedro LOADER.EXE VXSERVER/SERVER.EXE || status=$?
echo "kedro exit status: $status"
echo "After:"
ls -l VXSERVER | sed 's/^/  /'
exit "$status"
