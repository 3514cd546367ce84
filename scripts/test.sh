#!/usr/bin/env bash
# Sets up the machine, builds the client and its tests with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test (unit, e2e, gui). Needs root for the e2e tests.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/setup.sh"

build="$top/build/test"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEDGE_SANITIZE=ON >/dev/null
cmake --build "$build" -j"${EDGE_JOBS:-$(nproc)}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1
export QT_QPA_PLATFORM=offscreen
cd "$build"
ctest --output-on-failure -j"${EDGE_JOBS:-$(nproc)}" --timeout 600 "$@"

# The widget tests once more on a real X server (Xvfb), as on a user's display.
(
  . "$top/scripts/xdisplay.sh"
  ctest --output-on-failure -j"${EDGE_JOBS:-$(nproc)}" --timeout 600 -L gui "$@"
)

# ---- the race detector's run (ThreadSanitizer), after the sanitizer run ----
bash "$top/scripts/tsan.sh" "$@"

# --- Fuzzing -----------------------------------------------------------------------------------
# Each libFuzzer program (the receive path, the knock reply, the certificate and controller answers,
# bundles, the settings file, the update host's answers) runs briefly on its seed corpus, all at once; a
# crash fails the run.
# scripts/fuzz.sh with a longer time is the real search.
bash "$top/scripts/fuzz.sh" "${EDGE_CI_FUZZ_SECONDS:-30}"
