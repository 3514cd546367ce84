#!/usr/bin/env bash
# Shows the whole system on one machine: sets up the machine, builds the client and the local access
# service, starts the service in a network namespace of its own and the client in a second one
# joined to it, drawing on your display. Sign in with enterprise "demo", user "alice", password
# "demo-password". The host's routes and /etc/resolv.conf are never touched; closing the program
# (tray menu "&Exit") or Ctrl-C removes the namespaces and every process started here.
#   --headless   the same on an Xvfb display of its own with automatic login: prints the engine's
#                progress from the log and the path of a screenshot of the connected page.
# Env: EDGE_JOBS (build jobs, default one per core).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

headless=0
for arg in "$@"; do [ "$arg" = "--headless" ] && headless=1; done
if [ "$headless" = 0 ] && [ -z "${DISPLAY:-}" ]; then
  echo "no display: run it from a desktop session (sudo -E keeps DISPLAY), or with --headless" >&2
  exit 1
fi

bash "$top/scripts/setup.sh"
build="$top/build/run"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"${EDGE_JOBS:-$(nproc)}" --target edge-client edge-local-demo edge-transport-server
exec "$build/bin/edge-local-demo" "$@"
