#!/usr/bin/env bash
# The quick check while working: builds the unit tests without sanitizers into build/check and runs
# them (no root, no network, no display). The whole run, with every label, sanitizers and the race
# detector, is scripts/test.sh. Pass ctest options through, for example `bash scripts/check.sh -R Fec`.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
deps=${EDGE_DEPS_PREFIX:-/opt/edge-client-deps}
if [ ! -d "$deps/wolfssl" ]; then
  echo "check.sh: no wolfSSL build in $deps: run 'sudo bash scripts/setup.sh' once first" >&2
  exit 2
fi

build="$top/build/check"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEDGE_DEPS_PREFIX="$deps" >/dev/null
cmake --build "$build" -j"${EDGE_JOBS:-$(nproc)}" --target edge_unit_tests

export QT_QPA_PLATFORM=offscreen
cd "$build"
ctest --output-on-failure -j"${EDGE_JOBS:-$(nproc)}" --timeout 120 -L unit "$@"
