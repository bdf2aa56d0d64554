#!/usr/bin/env bash
# Makes docs/screenshot.png, the README's picture: the window on a virtual
# screen (Xvfb) with the program's own icon loaded and "Create all icons"
# clicked. Needs a built program (scripts/build.sh) and xdotool.
set -euo pipefail
cd "$(dirname "$0")/.."
for tool in Xvfb xdotool import; do
  command -v "$tool" >/dev/null || { echo "screenshot.sh needs $tool (apt-get install xvfb xdotool imagemagick)"; exit 1; }
done
display=:57
Xvfb "$display" -screen 0 1024x700x24 -nolisten tcp &
xvfb=$!
pixvane=
trap 'kill $pixvane $xvfb 2>/dev/null || true' EXIT
export DISPLAY=$display
for _ in $(seq 50); do xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.1; done
build/pixvane src/resources/pixvane-512.png &
pixvane=$!
window=
for _ in $(seq 100); do
  window=$(xdotool search --name '^Pixvane' 2>/dev/null | head -1 || true)
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || { echo "the window did not open"; exit 1; }
sleep 1
eval "$(xdotool getwindowgeometry --shell "$window")"
# The round "Create all icons" button, at 328,136 in the window, 65 pixels wide.
xdotool mousemove $((X + 360)) $((Y + 168)) click 1
sleep 4
import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage docs/screenshot.png
echo "docs/screenshot.png: ${WIDTH} x ${HEIGHT}"
