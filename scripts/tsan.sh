#!/usr/bin/env bash
# The race detector's run: the tests of the threaded engine (data plane, message queue, state
# machine, access exchanges, with the tunnel, access and login end-to-end tests) built with
# ThreadSanitizer in a build folder of their own. A race report fails its test. Needs root for the end-to-end tests.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

build="$top/build/tsan"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEDGE_TSAN=ON >/dev/null
cmake --build "$build" -j"${EDGE_JOBS:-$(nproc)}" --target edge_tests

# Reports only for races in our code: what the suppressions leave out is explained there.
export TSAN_OPTIONS="suppressions=$top/tests/tsan/suppressions.txt second_deadlock_stack=1 exitcode=66"
export QT_QPA_PLATFORM=offscreen
cd "$build"
ctest --output-on-failure -j"${EDGE_JOBS:-$(nproc)}" --timeout 600 "$@"
