#!/usr/bin/env bash
# The window on a virtual screen (Xvfb) with a picture loaded and "Create
# all icons" clicked, as a PNG of the window alone.
#   scripts/screenshot.sh [OUTPUT.png [PICTURE [PROGRAM]]]
# Without arguments: docs/screenshot.png, the README's picture, of the
# program's own icon, by build/pixvane. Needs Xvfb, xdotool and
# ImageMagick's import; exits with 77 when one is missing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
output="${1:-$root/docs/screenshot.png}"
picture="${2:-$root/src/resources/pixvane-512.png}"
program="${3:-$root/build/pixvane}"
for tool in Xvfb xdotool import; do
  command -v "$tool" >/dev/null || { echo "screenshot.sh needs $tool (apt-get install xvfb xdotool imagemagick)"; exit 77; }
done
work="$(mktemp -d)"
xvfb=
pixvane=
trap 'kill $pixvane $xvfb 2>/dev/null || true; rm -rf "$work"' EXIT
# A display nobody uses: Xvfb picks it and writes its number.
Xvfb -displayfd 3 -screen 0 1024x700x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=":$(head -1 "$work/display")"
unset WAYLAND_DISPLAY QT_QPA_PLATFORM
"$program" "$picture" &
pixvane=$!
window=
for _ in $(seq 100); do
  window=$(xdotool search --onlyvisible --name 'Pixvane 0\.2$' 2>/dev/null | head -1 || true)
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || { echo "the window did not open"; exit 1; }
sleep 1
eval "$(xdotool getwindowgeometry --shell "$window")"
# The round "Create all icons" button, at 328,136 in the window, 65 pixels wide.
xdotool mousemove $((X + 360)) $((Y + 168)) click 1
sleep 4
import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$output"
echo "$output: ${WIDTH} x ${HEIGHT}"
