#!/usr/bin/env bash
# The race detector's run: every test program whose code runs threads (all of tests/ but the
# single-threaded library tests: data plane, control, access, update, window, widgets, checkrun with its
# fixtures, and the run's own check in tests/tsan), unit, end-to-end and gui (offscreen), built with
# ThreadSanitizer in a build folder of their own. A race report fails its test. Needs root for the
# end-to-end tests.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

build="$top/build/tsan"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEDGE_TSAN=ON >/dev/null
cmake --build "$build" -j"${EDGE_JOBS:-$(nproc)}" --target edge_tests

# Reports only for races in our code: what the suppressions leave out is explained there, and
# tests/tsan/qt_handoffs.cpp (linked into the Qt programs) marks where Qt hands work between threads.
export TSAN_OPTIONS="suppressions=$top/tests/tsan/suppressions.txt second_deadlock_stack=1 exitcode=66"
export QT_QPA_PLATFORM=offscreen
cd "$build"
ctest --output-on-failure -j"${EDGE_JOBS:-$(nproc)}" --timeout 600 "$@"
