#!/usr/bin/env bash
# Sets up the machine, builds the client and runs it from its build folder (the program
# directory that holds its configuration and log).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/setup.sh"

build="$top/build/run"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target edge-client
exec "$build/src/app/edge-client" "$@"
