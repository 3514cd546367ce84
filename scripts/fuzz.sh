#!/usr/bin/env bash
# Builds the libFuzzer programs (clang, AddressSanitizer and UndefinedBehaviorSanitizer) into
# build/fuzz and runs each, all at once, for the given number of seconds on its seed corpus.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]   (default 600 seconds, every target)
# Inputs found on the way go to build/fuzz/found/<target>/ (the tree's seed corpus stays as it is);
# a crash is written to build/fuzz/artifacts/<target>/ and makes the script fail. A crash once
# mended belongs in fuzz/<target>/corpus/ as a regression case.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(knock_reply access_answers pkcs12 config transport_receive http_answer)
fi

build="$top/build/fuzz"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
CC=clang-14 CXX=clang++-14 cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEDGE_FUZZ=ON \
  -DEDGE_BUILD_TESTS=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" -j"${EDGE_FUZZ_BUILD_JOBS:-$(nproc)}" --target "${targets[@]/#/fuzz_}" >/dev/null

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$top/fuzz/lsan.supp

pids=()
for t in "${targets[@]}"; do
  mkdir -p "$build/found/$t" "$build/artifacts/$t"
  (
    cd "$build/found/$t"
    "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 -timeout=25 -rss_limit_mb=2048 \
      -artifact_prefix="$build/artifacts/$t/" "$build/found/$t" "$top/fuzz/$t/corpus" \
      >"$build/artifacts/$t.log" 2>&1
  ) &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then result=ok; else result=FAILED; status=1; fi
  execs=$(grep -m1 '^stat::number_of_executed_units' "$build/artifacts/$t.log" | awk '{print $2}')
  cov=$(grep -E '^#[0-9]+' "$build/artifacts/$t.log" | tail -1 | grep -o 'cov: [0-9]*' || true)
  printf '%-18s %-6s execs %-10s %s\n' "$t" "$result" "${execs:-?}" "$cov"
  if [ "$result" = FAILED ]; then
    tail -40 "$build/artifacts/$t.log"
    ls "$build/artifacts/$t/"
  fi
done
exit $status
