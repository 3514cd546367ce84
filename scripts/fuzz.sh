#!/usr/bin/env bash
# Builds the libFuzzer programs (clang, AddressSanitizer and UndefinedBehaviorSanitizer) into
# build/fuzz and runs each, all at once, for the given number of seconds on its seed corpus.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]   (default 600 seconds, every target)
# Inputs found on the way go to build/fuzz/found/<target>/, emptied at each run so that what a run
# finds is measured against the tree's seed corpus alone (which stays as it is); a crash is written to
# build/fuzz/artifacts/<target>/ and makes the script fail. A crash once mended belongs in
# fuzz/<target>/corpus/ as a regression case.
# A target also fails when it runs fewer inputs a second than its floor (a set-up that got slow runs
# few inputs and finds nothing while it seems to pass), or when its coverage never gets past what its
# seed corpus reached (libFuzzer's INITED line against its last), unless it is listed as one whose
# seeds cover all it has.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(knock_reply access_answers pkcs12 config transport_receive http_answer dtls_records)
fi

# Inputs a second below which a target fails: about a quarter of what each ran on the development
# machine, loaded, with every target at once (60 s runs), so that a busy machine still passes.
declare -A floor=(
  [knock_reply]=2400 [access_answers]=400 [pkcs12]=400 [config]=25
  [transport_receive]=25 [http_answer]=3600 [dtls_records]=10
)
# Targets whose seed corpus covers all the code they reach, with the reason.
declare -A seedsCoverAll=(
  [pkcs12]="the parsing is OpenSSL's, built without coverage: only the program's few branches count"
)

build="$top/build/fuzz"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# The record-layer target fuzzes a build of the patched wolfSSL with the fuzzers' coverage, made once
# (again when a patch changes) under build/fuzz/deps; where it cannot be made (no source package to
# fetch), the client's build, said once here.
mkdir -p "$build"
wolfssl=()
if [[ " ${targets[*]} " == *" dtls_records "* ]]; then
  if EDGE_JOBS=${EDGE_FUZZ_BUILD_JOBS:-$(nproc)} bash "$top/scripts/build-wolfssl.sh" --fuzz "$build/deps" \
      >"$build/wolfssl-fuzz.log" 2>&1; then
    wolfssl=(-DEDGE_FUZZ_WOLFSSL_PREFIX="$build/deps")
  else
    echo "fuzz.sh: wolfSSL for the fuzzers could not be built (see $build/wolfssl-fuzz.log):" \
      "dtls_records runs on the client's build, led by its own branches only" >&2
    wolfssl=(-DEDGE_FUZZ_WOLFSSL_PREFIX=)
  fi
fi
CC=clang-14 CXX=clang++-14 cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEDGE_FUZZ=ON \
  -DEDGE_BUILD_TESTS=OFF "${launcher[@]}" "${wolfssl[@]}" >/dev/null
cmake --build "$build" -j"${EDGE_FUZZ_BUILD_JOBS:-$(nproc)}" --target "${targets[@]/#/fuzz_}" >/dev/null

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$top/fuzz/lsan.supp

pids=()
for t in "${targets[@]}"; do
  rm -rf "$build/found/$t"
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
  log="$build/artifacts/$t.log"
  execs=$(grep -m1 '^stat::number_of_executed_units' "$log" | awk '{print $2}' || true)
  inited=$(grep -m1 -E '^#[0-9]+[[:space:]]+INITED' "$log" | grep -o 'cov: [0-9]*' | awk '{print $2}' || true)
  cov=$(grep -E '^#[0-9]+' "$log" | tail -1 | grep -o 'cov: [0-9]*' | awk '{print $2}' || true)
  rate=$(( ${execs:-0} / seconds ))
  why=""
  if [ "$result" = ok ] && [ "$rate" -lt "${floor[$t]:-1}" ]; then
    result=FAILED why="fewer than ${floor[$t]:-1} inputs a second"
  elif [ "$result" = ok ] && [ -z "${seedsCoverAll[$t]:-}" ] && [ "${cov:-0}" -le "${inited:-0}" ]; then
    result=FAILED why="coverage never got past the seed corpus"
  fi
  [ "$result" = FAILED ] && status=1
  printf '%-18s %-6s execs %-10s %6s/s  cov %s -> %s %s\n' "$t" "$result" "${execs:-?}" "$rate" "${inited:-?}" "${cov:-?}" "$why"
  if [ "$result" = FAILED ] && [ -z "$why" ]; then
    tail -40 "$build/artifacts/$t.log"
    ls "$build/artifacts/$t/"
  fi
done
exit $status
