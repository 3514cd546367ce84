#!/usr/bin/env bash
# The tunnel's per-packet path in one Google Benchmark run (bench/packet_path_bench.cpp): IP packets
# written into a stand-in TUN device go through the TUN reader, the send queue and worker and the
# DTLS 1.3 or TLS 1.3 channel to an access point on the loopback interface, 1400-byte and 100-byte
# packets. Counters: packets per second, the engine's CPU time per packet, and the share the access
# point received. Builds an optimised build (Release, no sanitizers) into build/bench first. Extra
# arguments go to the benchmark program, for example --benchmark_filter=DTLS or
# --benchmark_repetitions=5.
#
# Usage: bash scripts/bench-packet-path.sh [benchmark options]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/bench"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DEDGE_SANITIZE=OFF -DEDGE_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"${EDGE_JOBS:-$(nproc)}" --target packet_path_bench >/dev/null
"$build/bench/packet_path_bench" --benchmark_counters_tabular=true "$@"
