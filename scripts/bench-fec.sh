#!/usr/bin/env bash
# Throughput of our Reed-Solomon codec (encode and decode, k = 4, 10, 20 with two repair symbols of
# 1400 bytes) beside ISA-L's own encoder in one Google Benchmark run, then of our KCP engine alone
# (two engines in memory, no loss and every tenth datagram lost), then the memory the FEC receiving
# side holds under a peer's groups that never complete. Builds an optimised build (Release,
# no sanitizers) into build/bench first. Extra arguments go to the codec's benchmark program, for
# example --benchmark_filter=encode or --benchmark_repetitions=5.
#
# Usage: bash scripts/bench-fec.sh [benchmark options]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/bench"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DEDGE_SANITIZE=OFF -DEDGE_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"${EDGE_JOBS:-$(nproc)}" --target rsfec_bench kcp_bench fec_group_memory_bench >/dev/null
"$build/bench/rsfec_bench" --benchmark_counters_tabular=true "$@"
"$build/bench/kcp_bench" --benchmark_counters_tabular=true
# Each case in a process of its own: memory freed by one stays with the process and would count for the next.
for symbols in 1 3; do
  "$build/bench/fec_group_memory_bench" --benchmark_counters_tabular=true --benchmark_filter="symbols_per_group:$symbols/"
done
