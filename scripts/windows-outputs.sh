#!/usr/bin/env bash
# What Pixvane for Windows writes, run under Wine, against what the Linux
# build with the same ImageMagick writes: byte for byte, and read back by
# Pillow, icoutils and gdk-pixbuf; names in other scripts than Latin too.
#   scripts/windows-outputs.sh DIST [LINUX_PROGRAM]
# DIST: the folder of pixvane.exe (build-windows/Pixvane); LINUX_PROGRAM:
# the Linux build's program (build/pixvane). Wine's prefix: $WINEPREFIX.
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD
dist=$(cd "$1" && pwd)
linux=$(cd "$(dirname "${2:-build/pixvane}")" && pwd)/$(basename "${2:-build/pixvane}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
windows() { /usr/lib/wine/wine64 "$dist/pixvane.exe" "$@"; }

passed=0
failed=0
check() {
  local what=$1
  shift
  if "$@" >"$work/check.log" 2>&1; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $what"
    sed 's/^/  /' "$work/check.log" | head -20
  fi
}

mkdir -p "$work/linux" "$work/windows"
# A logo with soft edges and a photograph-like picture, made by the same
# ImageMagick as both builds use.
convert -size 256x256 radial-gradient:'#3366cc'-'#3366cc00' -alpha on "$work/logo.png"
convert -size 320x200 gradient:'#ffcc00'-'#0033aa' -swirl 90 "$work/photo.png"
name='Ünïcødé [1] 写真'
cp "$work/logo.png" "$work/$name.png"
for side in linux windows; do cp "$work/logo.png" "$work/photo.png" "$work/$name.png" "$work/$side/"; done

# Each command run by both builds, in a folder of their own.
commands=(
  "icon logo.png -o logo.ico"
  "icon logo.png --modern -o modern.ico"
  "icon logo.png -o logo.icns"
  "icon photo.png --depths 32,24,8,4 -o photo.ico"
  "set logo.png -o set --name app"
  "convert photo.png photo.bmp"
)
for command in "${commands[@]}"; do
  read -r -a words <<<"$command"
  (cd "$work/linux" && "$linux" "${words[@]}" >/dev/null 2>"$work/linux.err") || true
  (cd "$work/windows" && windows "${words[@]}" >/dev/null 2>"$work/windows.err") || true
  check "$command: the same files, byte for byte" diff -r "$work/linux" "$work/windows"
done
# A name in any script loads, converts and saves as itself.
(cd "$work/windows" && windows icon "$name.png" -o "$name.ico" >/dev/null 2>"$work/windows.err") || true
check "a name in other scripts than Latin" cmp "$work/windows/$name.ico" "$work/windows/logo.ico"

# Independent readers of what Windows wrote.
mkdir -p "$work/pillow"
check "Pillow reads the .ico" /usr/bin/python3 "$source/tests/readers/pillow_dump.py" "$work/windows/logo.ico" "$work/pillow"
check "icotool lists the .ico" icotool -l "$work/windows/modern.ico"
check "gdk-pixbuf reads the .ico" /usr/bin/python3 "$source/tests/readers/gdk_pixbuf_dump.py" "$work/windows/photo.ico" "$work/gdk.rgba"
check "icns2png lists the .icns" icns2png -l "$work/windows/logo.icns"

echo "windows outputs: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
