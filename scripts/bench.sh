#!/usr/bin/env bash
# Measures our tunnel (DTLS 1.3 and TLS 1.3) side by side with the bare veth path and the userspace
# tunnels users would run instead (wireguard-go as Debian ships it and as current releases are, with
# TUN and UDP offloads; OpenVPN; openconnect + ocserv), in one run of
# tunnel-baselines.sh. Needs root: sets the machine up, builds an optimised build (Release, no
# sanitizers) into build/bench, installs the baselines' tools when missing, then runs the benchmark.
#
# Usage: sudo bash scripts/bench.sh [--out FILE]
# Env:   TB_TUNNELS (default: veth wggo wggo_offload openvpn ocserv edge_udp edge_tcp edge_fec edge_kcp,
#        and with EDGE_BENCH_REF_BUILD set also edge_udp_ref edge_tcp_ref edge_fec_ref edge_kcp_ref),
#        TB_WIRE_UDP_GSO (off, the default: the wire cuts UDP GSO messages into datagrams; on: whole
#        GSO messages cross the veth), TB_DURATION, TB_PINGS and the other TB_* settings of
#        tunnel-baselines.sh; TB_BASELINES (path of tunnel-baselines.sh); EDGE_BENCH_REF_BUILD (an
#        earlier build folder, for the _ref rows); EDGE_JOBS (build jobs).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# The benchmark's runner and its peer rows (veth, wireguard-go, OpenVPN, ocserv) are the shared
# benchmarks, not part of the project: they live beside it, ../shared/bench/ from its root.
baselines=${TB_BASELINES:-$(dirname "$top")/shared/bench/tunnel-baselines.sh}
if [ ! -f "$baselines" ]; then
  cat >&2 <<EOF
bench: the shared benchmark tunnel-baselines.sh is missing; it is expected at
  $baselines
It runs every row (the peers' and ours) and is not part of the project: put the shared benchmarks
beside the project root as ../shared/bench/, or set TB_BASELINES to the script's path.
EOF
  exit 1
fi
[ "$(id -u)" = 0 ] || { echo "must run as root" >&2; exit 1; }

bash "$top/scripts/setup.sh"

build="$top/build/bench"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DEDGE_SANITIZE=OFF >/dev/null
cmake --build "$build" -j"${EDGE_JOBS:-$(nproc)}" --target edge-transport-server edge-tunnel-driver

install=()
for t in wireguard-go wg openvpn ocserv openconnect; do
  command -v "$t" >/dev/null || { install=(--install); break; }
done

export TB_PLUGIN="$top/bench/edge_tunnel_plugin.sh"
export EDGE_BENCH_BUILD="$build"
default="veth wggo wggo_offload openvpn ocserv edge_udp edge_tcp edge_fec edge_kcp"
[ -n "${EDGE_BENCH_REF_BUILD:-}" ] && default="$default edge_udp_ref edge_tcp_ref edge_fec_ref edge_kcp_ref"
export TB_TUNNELS=${TB_TUNNELS:-$default}
export TB_WIRE_UDP_GSO=${TB_WIRE_UDP_GSO:-off}
# A tunnel takes 2 * TB_DURATION + TB_PINGS / 5 + 25 s at most (the script's own budget per tunnel);
# leave the watchdog room for every one of them and for the set-up.
per_tunnel=$(( 2 * ${TB_DURATION:-10} + ${TB_PINGS:-20} / 5 + 35 ))
export TB_MAXTIME=${TB_MAXTIME:-$(( per_tunnel * $(wc -w <<< "$TB_TUNNELS") + 60 ))}
case "$TB_WIRE_UDP_GSO" in
  off) wire="the wire cuts UDP GSO messages into datagrams (UDP segmentation offload off on both veth ends)" ;;
  *) wire="whole UDP GSO messages cross the veth (TB_WIRE_UDP_GSO=$TB_WIRE_UDP_GSO)" ;;
esac
echo "bench: $TB_TUNNELS; $wire; watchdog ${TB_MAXTIME} s" >&2
exec bash "$baselines" "${install[@]}" "$@"
