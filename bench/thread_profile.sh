#!/usr/bin/env bash
# thread_profile.sh - how busy each thread of both ends of our tunnel is during a one-stream transfer.
#
# Two network namespaces joined by a veth pair (the wire of tunnel-baselines.sh: UDP segmentation
# offload off on both ends unless TB_WIRE_UDP_GSO=on), our client (edge-tunnel-driver) and the test
# access point (edge-transport-server) brought up by bench/edge_tunnel_plugin.sh, then iperf3
# client->server through the tunnel. Over a window inside the transfer it samples
# /proc/PID/task/*/stat of both programs (utime+stime per thread, named by its comm) and prints the
# share of the window each thread ran. With --perf (and perf installed) it also records each end's
# hot spots over the same window.
#
# Usage: bash bench/thread_profile.sh [--build DIR] [--tunnel edge_udp] [--seconds 10] [--streams 1]
#                                     [--perf]
# Needs root. Run it alone (e.g. under `flock /tmp/edge-bench.lock`): the figures are the machine's.
# Env: TB_WIRE_UDP_GSO=off|on, EDGE_BENCH_FEC_SOURCE/REPAIR and EDGE_BENCH_LOSS as for the plugin.
set -u -o pipefail
export LC_ALL=C
top=$(cd "$(dirname "$0")/.." && pwd)

build=$top/build/bench
key=edge_udp
seconds=10
streams=1
use_perf=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift ;;
    --tunnel) key=$2; shift ;;
    --seconds) seconds=$2; shift ;;
    --streams) streams=$2; shift ;;
    --perf) use_perf=1 ;;
    -h|--help) sed -n '2,/^set /p' "$0" | grep '^#' | cut -c3-; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done
[ "$(id -u)" = 0 ] || { echo "must run as root" >&2; exit 1; }
for t in ip iperf3 openssl ethtool awk; do
  command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }
done

# What the plugin expects of tunnel-baselines.sh, on namespaces of our own.
NS_S=tprof-srv
NS_C=tprof-cli
VETH_S=tprof-s
VETH_C=tprof-c
UL_S=10.79.0.1
UL_C=10.79.0.2
W=${TB_WORKDIR:-/tmp/thread-profile}
TB_WIRE_UDP_GSO=${TB_WIRE_UDP_GSO:-off}
CLK_TCK=$(getconf CLK_TCK)
declare -A LABEL R_NOTE R_P1
CURRENT_KEY=""
wait_for() { # wait_for SECONDS CMD...
  local n=$(( $1 * 10 )) i; shift
  for ((i = 0; i < n; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
have() { local t; for t in "$@"; do command -v "$t" >/dev/null || { FAIL_REASON="missing $t"; return 1; }; done; }
ns_kill_all() { # every process in namespace $1 (all ours), TERM then KILL, bounded
  local ns=$1 i pids
  ip netns list 2>/dev/null | grep -qw "^$ns" || return 0
  for i in $(seq 50); do
    pids=$(ip netns pids "$ns" 2>/dev/null | tr '\n' ' ')
    [ -z "${pids// /}" ] && return 0
    if [ "$i" = 1 ]; then kill -TERM $pids 2>/dev/null
    elif [ "$i" = 40 ]; then kill -KILL $pids 2>/dev/null
    fi
    sleep 0.1
  done
}
teardown_tunnel() { ns_kill_all "$NS_C"; ns_kill_all "$NS_S"; }
cleanup() {
  trap - EXIT INT TERM
  teardown_tunnel
  ip netns del "$NS_C" 2>/dev/null
  ip netns del "$NS_S" 2>/dev/null
  wait 2>/dev/null
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

EDGE_BENCH_BUILD=$build
. "$top/bench/edge_tunnel_plugin.sh"
declare -F "tunnel_up_$key" >/dev/null || { echo "unknown tunnel $key" >&2; exit 2; }

cleanup
trap cleanup EXIT
mkdir -p "$W"
ip netns add "$NS_S" && ip netns add "$NS_C" &&
ip link add "$VETH_S" netns "$NS_S" type veth peer name "$VETH_C" netns "$NS_C" &&
ip -n "$NS_S" addr add "$UL_S/24" dev "$VETH_S" && ip -n "$NS_C" addr add "$UL_C/24" dev "$VETH_C" &&
ip -n "$NS_S" link set lo up && ip -n "$NS_C" link set lo up &&
ip -n "$NS_S" link set "$VETH_S" up && ip -n "$NS_C" link set "$VETH_C" up ||
  { echo "namespace set-up failed" >&2; exit 1; }
wire="whole UDP GSO messages cross the veth"
if [ "$TB_WIRE_UDP_GSO" = off ]; then
  ip netns exec "$NS_S" ethtool -K "$VETH_S" tx-udp-segmentation off >/dev/null 2>&1 &&
  ip netns exec "$NS_C" ethtool -K "$VETH_C" tx-udp-segmentation off >/dev/null 2>&1 ||
    { echo "cannot switch UDP segmentation offload off" >&2; exit 1; }
  wire="the wire cuts UDP GSO messages into datagrams"
fi

ip netns exec "$NS_S" iperf3 -s > "$W/iperf3-server.log" 2>&1 &
wait_for 3 sh -c "ip netns exec $NS_S ss -Hltn 'sport = :5201' | grep -q LISTEN" || { echo "iperf3 -s did not start" >&2; exit 1; }
FAIL_REASON=""
"tunnel_up_$key" || { echo "$key did not come up: $FAIL_REASON" >&2; exit 1; }
wait_for 10 ip netns exec "$NS_C" ping -c1 -W1 -q "$TARGET" || { echo "$TARGET not reachable" >&2; exit 1; }

pid_of() { # pid_of NS COMM
  local p
  for p in $(ip netns pids "$1"); do
    [ "$(cat "/proc/$p/comm" 2>/dev/null)" = "$2" ] && { echo "$p"; return 0; }
  done
  return 1
}
server_pid=$(pid_of "$NS_S" edge-transport-) || { echo "no access point process" >&2; exit 1; }
client_pid=$(pid_of "$NS_C" edge-tunnel-dri) || { echo "no client process" >&2; exit 1; }

snapshot() { # snapshot PID -> lines "tid ticks comm wakes" (wakes: voluntary context switches)
  local t s f w
  for t in /proc/"$1"/task/*; do
    s=$(cat "$t/stat" 2>/dev/null) || continue
    read -ra f <<< "${s##*) }"
    w=$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$t/status" 2>/dev/null)
    echo "${t##*/} $(( f[11] + f[12] )) $(cat "$t/comm" 2>/dev/null | tr ' ' '_') ${w:-0}"
  done
}

ip netns exec "$NS_C" iperf3 -c "$TARGET" -t $(( seconds + 3 )) -P "$streams" -f m > "$W/iperf3-client.log" 2>&1 &
iperf=$!
sleep 2  # past the slow start
perfs=()
if [ "$use_perf" = 1 ] && command -v perf >/dev/null; then
  perf record -q -F 499 -p "$client_pid" -o "$W/client.perf" -- sleep "$seconds" >/dev/null 2>&1 &
  perfs+=($!)
  perf record -q -F 499 -p "$server_pid" -o "$W/server.perf" -- sleep "$seconds" >/dev/null 2>&1 &
  perfs+=($!)
fi
snapshot "$client_pid" > "$W/client.0"; snapshot "$server_pid" > "$W/server.0"
t0=$(date +%s.%N)
sleep "$seconds"
snapshot "$client_pid" > "$W/client.1"; snapshot "$server_pid" > "$W/server.1"
t1=$(date +%s.%N)
wait "$iperf" "${perfs[@]}"  # never a bare wait: the tunnel's programs are children too

rate=$(awk '/receiver/ { for (i = 2; i <= NF; i++) if ($i == "Mbits/sec") r = $(i-1) } END { print (r == "" ? "FAIL" : r) }' "$W/iperf3-client.log")
echo "Run: $(date -u +'%Y-%m-%d %H:%M:%S UTC'), $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg); $key, $streams stream(s), $wire"
echo "Build: $build; iperf3 $rate Mbit/s (the whole transfer)"
echo "Window: $(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.1f", b-a}') s. Busy = CPU time (utime+stime) of the thread / window;"
echo "sleeps/s = the thread's voluntary context switches (waits that blocked) per second of the window."
echo
report() { # report SIDE PID
  echo "| $1 thread (tid) | busy % | sleeps/s |"
  echo "|---|---|---|"
  awk -v w="$(awk -v a="$t0" -v b="$t1" 'BEGIN{print b-a}')" -v hz="$CLK_TCK" '
    NR == FNR { before[$1] = $2; slept[$1] = $4; next }
    { d = $2 - ($1 in before ? before[$1] : 0); s = $4 - ($1 in slept ? slept[$1] : 0)
      printf "%.1f %s %s %.0f\n", 100 * d / hz / w, $3, $1, s / w }' \
    "$W/$1.0" "$W/$1.1" | sort -rn | awk '$1 > 0.4 || NR <= 6 { printf "| %s (%s) | %s | %s |\n", $2, $3, $1, $4 }'
  echo
}
report client "$client_pid"
report server "$server_pid"
if [ "$use_perf" = 1 ]; then
  if command -v perf >/dev/null; then
    for side in client server; do
      echo "Hot spots, $side (perf, self time):"
      perf report -i "$W/$side.perf" --no-children --sort comm,sym --stdio 2>/dev/null | grep -v '^#' | grep '%' | head -25
      echo
    done
  else
    echo "(perf not installed: no hot spots)"
  fi
fi
