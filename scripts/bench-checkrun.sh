#!/usr/bin/env bash
# Times checkrun against GoogleTest: two programs (bench/checkrun/, Release, no sanitizers) that
# each register N trivial test cases with one passing integer check and run them, with their output
# going to a pipe. The two runs alternate (checkrun, GoogleTest, checkrun, ...), so that a change in
# the machine's load weighs on both alike: each pair is one hyperfine call with one run of each.
# Prints both medians and checkrun's share of GoogleTest's time.
#
# Usage: bash scripts/bench-checkrun.sh [--out FILE]    (FILE keeps the table, markdown)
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
warmup=3
runs=20

# Pairs 1 to $warmup only warm up (caches, the page cache holding the programs); they are not kept.
# -N runs the programs without a shell.
for ((pair = 1; pair <= warmup + runs; pair++)); do
  hyperfine -N --output=pipe --runs 1 --style none --export-json "$scratch/pair-$pair.json" \
    -n checkrun "$build/checkrun_bench $cases" \
    -n googletest "$build/gtest_bench $cases" >/dev/null
done

python3 - "$scratch" "$warmup" "$runs" "$cases" "$out" <<'PY'
import json, statistics, sys
scratch, warmup, runs, cases, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
times = {"checkrun": [], "googletest": []}
for pair in range(warmup + 1, warmup + runs + 1):
    for result in json.load(open(f"{scratch}/pair-{pair}.json"))["results"]:
        times[result["command"]].extend(result["times"])
medians = {name: statistics.median(t) for name, t in times.items()}
ours, theirs = medians["checkrun"], medians["googletest"]
if out:
    with open(out, "w") as table:
        table.write(f"{cases} cases, {runs} alternating pairs after {warmup} for warming up\n\n")
        table.write("| Command | Median [ms] | Mean ± σ [ms] | Min [ms] | Max [ms] | Relative (median) |\n")
        table.write("|:---|---:|---:|---:|---:|---:|\n")
        for name, t in times.items():
            ms = [x * 1000 for x in t]
            table.write(f"| `{name}` | {statistics.median(ms):.1f} | {statistics.mean(ms):.1f} ± "
                        f"{statistics.stdev(ms):.1f} | {min(ms):.1f} | {max(ms):.1f} | "
                        f"{medians[name] / theirs:.3f} |\n")
print(f"{cases} cases, {runs} alternating pairs: checkrun median {ours * 1000:.1f} ms, "
      f"GoogleTest median {theirs * 1000:.1f} ms, ratio {ours / theirs:.3f}")
PY
