# Sourced, not run: starts an Xvfb display of the caller's own on a free number and points Qt at it;
# the display, and every process the caller adds to xdisplay_pids, ends when the caller's shell exits.
xdisplay_pids=()
xdisplay_stop() {
  for pid in "${xdisplay_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap xdisplay_stop EXIT

# Xvfb picks a free number itself and writes it once it accepts clients: two runs starting at the
# same time cannot pick the same one.
xdisplay_number=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$xdisplay_number" >/dev/null 2>&1 &
xdisplay_pids+=($!)
display=
for _ in $(seq 300); do
  # The number counts once its line is whole.
  if [ "$(wc -l < "$xdisplay_number")" -ge 1 ]; then display=$(head -n 1 "$xdisplay_number"); break; fi
  kill -0 "${xdisplay_pids[-1]}" 2>/dev/null || break
  sleep 0.05
done
rm -f "$xdisplay_number"
[ -n "$display" ] || { echo "Xvfb did not start (it ended, or wrote no display number within 15 s)" >&2; exit 1; }
export DISPLAY=":$display" QT_QPA_PLATFORM=xcb
unset DBUS_SESSION_BUS_ADDRESS
