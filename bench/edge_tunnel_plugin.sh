# edge_tunnel_plugin.sh - adds our own tunnel to tunnel-baselines.sh (TB_PLUGIN=this file).
#
# Our client side (edge-tunnel-driver, the dataplane and control libraries running the connection
# loop) against our access point's transport (edge-transport-server):
#   edge_udp   DTLS 1.3 over UDP
#   edge_tcp   TLS 1.3 over TCP
#   edge_fec   DTLS 1.3, FEC delivery (groups of EDGE_BENCH_FEC_SOURCE source and
#              EDGE_BENCH_FEC_REPAIR repair symbols, default 10 and 2)
#   edge_kcp   DTLS 1.3, KCP delivery
#   edge_kcp_fec  DTLS 1.3, KCP over FEC
#   edge_fec_loss, edge_kcp_loss, edge_kcp_fec_loss  the same with the server dropping
#              EDGE_BENCH_LOSS percent (default 10) of its transport packets both ways
# Add them to TB_TUNNELS. Sourced by tunnel-baselines.sh, which provides NS_S, NS_C, UL_S, UL_C, W,
# LABEL, R_NOTE, wait_for, have and the generic teardown.
#
# Env: EDGE_BENCH_BUILD  build folder holding both programs and the build's test PKI (pki/), i.e. the
#                        CA the client trusts and the client's key and certificate (default build/bench
#                        of this checkout).
#      EDGE_BENCH_REF_BUILD  another such build folder (e.g. of the commit before a change): the tunnels
#                        edge_udp_ref, edge_tcp_ref, edge_fec_ref and edge_kcp_ref run its programs,
#                        so both land in one run.
#
# The client accepts an access point only when its certificate names the address it connects to; the
# build's server certificate names the service address of the local deployment, not the address this
# benchmark gives the server. So the plugin makes one more server certificate, from the build's own CA,
# that names $UL_S, and hands it to the server with --cert/--key.
#
# Besides CPU seconds (measured by the script for every process in the client namespace) each tunnel
# notes the peak resident memory (VmHWM) of the processes left in the client namespace, read just
# before the generic teardown kills them.

EDGE_BENCH_BUILD=${EDGE_BENCH_BUILD:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/bench}

LABEL[edge_udp]="edge-client (DTLS 1.3)"
LABEL[edge_tcp]="edge-client (TLS 1.3)"
LABEL[edge_fec]="edge-client (DTLS 1.3, FEC)"
LABEL[edge_kcp]="edge-client (DTLS 1.3, KCP)"
LABEL[edge_kcp_fec]="edge-client (DTLS 1.3, KCP+FEC)"
EDGE_BENCH_LOSS=${EDGE_BENCH_LOSS:-10}
EDGE_BENCH_FEC_SOURCE=${EDGE_BENCH_FEC_SOURCE:-10}
EDGE_BENCH_FEC_REPAIR=${EDGE_BENCH_FEC_REPAIR:-2}
LABEL[edge_fec_loss]="edge-client (DTLS 1.3, FEC), ${EDGE_BENCH_LOSS}% loss"
LABEL[edge_kcp_loss]="edge-client (DTLS 1.3, KCP), ${EDGE_BENCH_LOSS}% loss"
LABEL[edge_kcp_fec_loss]="edge-client (DTLS 1.3, KCP+FEC), ${EDGE_BENCH_LOSS}% loss"
LABEL[edge_udp_ref]="edge-client (DTLS 1.3), reference build"
LABEL[edge_tcp_ref]="edge-client (TLS 1.3), reference build"
LABEL[edge_fec_ref]="edge-client (DTLS 1.3, FEC), reference build"
LABEL[edge_kcp_ref]="edge-client (DTLS 1.3, KCP), reference build"

edge_find_program() { # edge_find_program BUILD NAME -> path of the built program
  find "$1" -type f -name "$2" -perm -u+x 2>/dev/null | head -1
}

# A server certificate for the address the benchmark gives the server, issued by the build's CA.
edge_server_cert() { # edge_server_cert BUILD OUTDIR
  local pki=$1/pki d=$2
  [ -f "$pki/ca.key" ] || return 1
  ( umask 077
    openssl req -newkey rsa:2048 -nodes -keyout "$d/server-$UL_S.key" -out "$d/server.csr" \
      -subj "/O=edge-client bench/CN=$UL_S" &&
    openssl x509 -req -in "$d/server.csr" -CA "$pki/ca.crt" -CAkey "$pki/ca.key" -CAcreateserial \
      -CAserial "$d/ca.srl" -days 7 -out "$d/server-$UL_S.crt" \
      -extfile <(printf 'subjectAltName=IP:%s\nextendedKeyUsage=serverAuth\n' "$UL_S") ) > "$d/pki.log" 2>&1
}

edge_tunnel_up() { # edge_tunnel_up KEY PROTO NET BUILD [MODE [LOSS]] (NET: first three octets of the inner /24)
  local key=$1 proto=$2 net=$3 build=$4 mode=${5:-none} loss=${6:-0} d=$W/edge/$1 server driver port token
  local groups=() lossopt=()  # plain rows pass neither, so that a reference build without them runs too
  [ "$mode" = none ] || groups=(--redundancy "$mode" --fec-source "$EDGE_BENCH_FEC_SOURCE" --fec-repair "$EDGE_BENCH_FEC_REPAIR")
  [ "$loss" = 0 ] || lossopt=(--loss "$loss")
  rm -rf "$d"  # made anew each run, from the build's CA
  mkdir -p "$d"
  [ -n "$build" ] || { FAIL_REASON="no build folder given"; return 1; }
  server=$(edge_find_program "$build" edge-transport-server)
  driver=$(edge_find_program "$build" edge-tunnel-driver)
  [ -n "$server" ] || { FAIL_REASON="edge-transport-server not built in $build"; return 1; }
  [ -n "$driver" ] || { FAIL_REASON="edge-tunnel-driver not built in $build"; return 1; }
  edge_server_cert "$build" "$d" || { FAIL_REASON="server certificate for $UL_S failed (see $d/pki.log)"; return 1; }
  token=$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
  # Both programs end when their standard input closes: each gets a FIFO opened read-write, which
  # never reaches end-of-file and needs no extra process; the teardown ends them by PID.
  mkfifo "$d/server.in" "$d/driver.in"
  ip netns exec "$NS_S" "$server" --proto "$proto" --host "$UL_S" --port 0 --pki "$build/pki" \
      --cert "$d/server-$UL_S.crt" --key "$d/server-$UL_S.key" --tun edges0 \
      --server-ip "$net.1" --client-ip "$net.2" --prefix 24 --token "$token" "${groups[@]}" "${lossopt[@]}" \
      <> "$d/server.in" > "$d/server.log" 2>&1 &
  wait_for 10 grep -q '^READY ' "$d/server.log" ||
    { FAIL_REASON="edge-transport-server did not start (see $d/server.log)"; return 1; }
  port=$(awk '/^READY /{print $2; exit}' "$d/server.log")
  ip netns exec "$NS_C" "$driver" --proto "$proto" --pop-ip "$UL_S" --port "$port" \
      --client-ip "$net.2" --server-ip "$net.1" --netmask 255.255.255.0 --token "$token" --tun edgec0 \
      --pki "$build/pki" --route "$net.0/24" "${groups[@]}" --connect \
      <> "$d/driver.in" > "$d/driver.log" 2>&1 &
  wait_for 30 grep -q '"event": *"connected"' "$d/driver.log" ||
    { FAIL_REASON="edge-tunnel-driver did not connect (see $d/driver.log)"; return 1; }
  TARGET=$net.1
  TMTU=$(ip -n "$NS_C" -o link show edgec0 | grep -o 'mtu [0-9]*' | cut -d' ' -f2)
  DETAIL="$proto, $mode, $loss% loss, $driver, $(edge_wolfssl "$driver")"
}

edge_wolfssl() { # the wolfSSL library the program loads
  # awk reads to the end: leaving early would let ldd die of SIGPIPE, and under pipefail that
  # failure would become the tunnel's set-up status.
  ldd "$1" 2>/dev/null | awk '/libwolfssl/ && !seen {print $3; seen = 1}'
}

tunnel_up_edge_udp() { edge_tunnel_up edge_udp udp 10.77.4 "$EDGE_BENCH_BUILD"; }
tunnel_up_edge_tcp() { edge_tunnel_up edge_tcp tcp 10.77.5 "$EDGE_BENCH_BUILD"; }
tunnel_up_edge_fec() { edge_tunnel_up edge_fec udp 10.77.8 "$EDGE_BENCH_BUILD" fec; }
tunnel_up_edge_kcp() { edge_tunnel_up edge_kcp udp 10.77.9 "$EDGE_BENCH_BUILD" kcp; }
tunnel_up_edge_kcp_fec() { edge_tunnel_up edge_kcp_fec udp 10.77.10 "$EDGE_BENCH_BUILD" kcp+fec; }
tunnel_up_edge_fec_loss() { edge_tunnel_up edge_fec_loss udp 10.77.11 "$EDGE_BENCH_BUILD" fec "$EDGE_BENCH_LOSS"; }
tunnel_up_edge_kcp_loss() { edge_tunnel_up edge_kcp_loss udp 10.77.12 "$EDGE_BENCH_BUILD" kcp "$EDGE_BENCH_LOSS"; }
tunnel_up_edge_kcp_fec_loss() { edge_tunnel_up edge_kcp_fec_loss udp 10.77.13 "$EDGE_BENCH_BUILD" kcp+fec "$EDGE_BENCH_LOSS"; }
tunnel_up_edge_udp_ref() { edge_tunnel_up edge_udp_ref udp 10.77.6 "${EDGE_BENCH_REF_BUILD:-}"; }
tunnel_up_edge_tcp_ref() { edge_tunnel_up edge_tcp_ref tcp 10.77.7 "${EDGE_BENCH_REF_BUILD:-}"; }
tunnel_up_edge_fec_ref() { edge_tunnel_up edge_fec_ref udp 10.77.14 "${EDGE_BENCH_REF_BUILD:-}" fec; }
tunnel_up_edge_kcp_ref() { edge_tunnel_up edge_kcp_ref udp 10.77.15 "${EDGE_BENCH_REF_BUILD:-}" kcp; }

# Peak memory of the client side: VmHWM of every process still in the client namespace, read just
# before the generic teardown ends them (the tunnel processes; iperf3 has finished by then).
edge_note_peak_memory() {
  local key=$1 p kb name out=""
  for p in $(ip netns pids "$NS_C" 2>/dev/null); do
    kb=$(awk '/^VmHWM:/{print $2}' "/proc/$p/status" 2>/dev/null)
    name=$(cat "/proc/$p/comm" 2>/dev/null)
    [ -n "$kb" ] && out="$out${out:+, }$name $((kb / 1024)) MiB"
  done
  [ -n "$out" ] && R_NOTE[$key]="${R_NOTE[$key]:-}client peak RSS: $out; "
}

# Wrap the generic teardown so that the reading happens for every tunnel of the run, ours and the
# baselines alike.
eval "$(declare -f teardown_tunnel | sed '1s/^teardown_tunnel /edge_generic_teardown_tunnel /')"
teardown_tunnel() {
  [ -n "${CURRENT_KEY:-}" ] && [ -n "${R_P1[$CURRENT_KEY]:-}" ] && edge_note_peak_memory "$CURRENT_KEY"
  edge_generic_teardown_tunnel
}
