# Sourced, not run: starts an Xvfb display of the caller's own on a free number and points Qt at it;
# the display, and every process the caller adds to xdisplay_pids, ends when the caller's shell exits.
xdisplay_pids=()
xdisplay_stop() {
  for pid in "${xdisplay_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap xdisplay_stop EXIT

display=90
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xdisplay_pids+=($!)
for _ in $(seq 200); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.05; done
[ -e "/tmp/.X11-unix/X$display" ] || { echo "Xvfb did not start on :$display" >&2; exit 1; }
export DISPLAY=":$display" QT_QPA_PLATFORM=xcb
unset DBUS_SESSION_BUS_ADDRESS
