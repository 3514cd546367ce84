#!/usr/bin/env bash
# Login time from 1000 to 1020 against the local access service, by phase (median of 20 logins in
# one run). Needs root: sets the machine up, builds an optimised build (Release, no sanitizers) into
# build/bench and runs bench/login_bench.py.
#
# Usage: sudo bash scripts/bench-login.sh [--logins N] [--proto udp|tcp]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" = 0 ] || { echo "must run as root" >&2; exit 1; }
[ -n "${EDGE_BENCH_SKIP_SETUP:-}" ] || bash "$top/scripts/setup.sh"
build="$top/build/bench"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DEDGE_SANITIZE=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" -j"${EDGE_BENCH_JOBS:-$(nproc)}" --target edge-login-driver edge-transport-server
exec python3 "$top/bench/login_bench.py" --build "$build" "$@"
