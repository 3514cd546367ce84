#!/usr/bin/env bash
# Times checkrun against GoogleTest: two programs (bench/checkrun/, Release, no sanitizers) that
# each register N trivial test cases with one passing integer check and run them, with their output
# going to a pipe. Prints both medians and checkrun's share of GoogleTest's time.
#
# Usage: bash scripts/bench-checkrun.sh [--out FILE]    (FILE keeps hyperfine's table, markdown)
# Env:   CHECKRUN_BENCH_CASES (default 100000)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out=$2; shift 2 ;;
    *) echo "usage: $0 [--out FILE]" >&2; exit 2 ;;
  esac
done
cases=${CHECKRUN_BENCH_CASES:-100000}

build="$top/build/bench-checkrun"
cmake -S "$top/bench/checkrun" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j4 >/dev/null

if ! command -v hyperfine >/dev/null; then
  echo "Installing hyperfine"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends hyperfine >/dev/null ||
    { apt-get update -qq && apt-get install -y -qq --no-install-recommends hyperfine >/dev/null; }
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export_args=(--export-json "$scratch/result.json")
[ -n "$out" ] && export_args+=(--export-markdown "$out")

# Both programs in one hyperfine call; -N runs them without a shell.
hyperfine -N --output=pipe --warmup 3 --runs 20 "${export_args[@]}" \
  -n checkrun "$build/checkrun_bench $cases" \
  -n googletest "$build/gtest_bench $cases"

python3 - "$scratch/result.json" "$cases" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
ours, theirs = results["checkrun"]["median"], results["googletest"]["median"]
print(f"{sys.argv[2]} cases: checkrun median {ours * 1000:.1f} ms, GoogleTest median {theirs * 1000:.1f} ms, "
      f"ratio {ours / theirs:.3f}")
PY
