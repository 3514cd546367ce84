#!/usr/bin/env bash
# Draws the main window's screens into build/screens/ for review: every page in the three
# languages and both themes, the connected and failed states, the tray menu, a tip, the code
# dialog and the location notice; and the three update dialogs in each language. Runs on its own Xvfb
# display with a compositing manager (xcompmgr, for the translucent corners and the shadow) and a tray
# host (trayer). Pictures that others leave there (the update dialogs' gui test) are replaced, never
# swept away.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/test"
out="$top/build/screens"

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEDGE_SANITIZE=ON >/dev/null
cmake --build "$build" -j4 --target edge-screens update_dialogs_gui_test

. "$top/scripts/xdisplay.sh"
xsetroot -solid '#7f7f7f' 2>/dev/null || true
xcompmgr >/dev/null 2>&1 &
xdisplay_pids+=($!)
trayer --edge bottom --align right --widthtype pixel --width 200 --height 32 >/dev/null 2>&1 &
xdisplay_pids+=($!)
sleep 1

mkdir -p "$out"
# Only this script's own pictures go: a page that is no longer drawn leaves no stale picture behind.
rm -f "$out"/default-*.png "$out"/marbeck-*.png
export ASAN_OPTIONS=detect_leaks=0
# No update service here: the window stays on this machine.
export EDGE_UPDATE_CHECKS=0
for theme in default marbeck; do
  for language in zh_cn zh_tc en_uk; do
    "$build/bin/edge-screens" "$out" "$language" "$theme" >/dev/null
  done
done
EDGE_SCREENS_DIR="$out" "$build/tests/update_dialogs_gui_test" --gtest_filter='Languages/updateScreens.*' >/dev/null
echo "screens written to $out ($(ls "$out" | wc -l) pictures)"
