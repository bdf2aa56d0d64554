#!/usr/bin/env bash
# Runs "Create all icons" (its two threads, through `pixvane icon`) under
# ThreadSanitizer on two pictures, with the fast-path checks run afresh beside
# the decode, and again under limits too small for a copy of the picture. Nothing is suppressed: the program is built with
# scripts/tsan/OpenMpAnnotations.cpp, which tells the sanitizer what the
# ImageMagick library's OpenMP locks and parallel regions order (libgomp is not
# instrumented). Fails on any report.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=build-tsan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPIXVANE_TSAN_OPENMP=ON -DPIXVANE_BUILD_TESTS=OFF -DPIXVANE_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_C_FLAGS=-fsanitize=thread \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
cmake --build "$build" --target pixvane
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
convert -seed 5 -size 640x480 plasma:fractal "$work/photo.png"
convert -size 300x300 xc:none -fill 'rgba(30,90,220,1)' -draw 'circle 150,150 150,30' -blur 0x3 "$work/logo.png"
export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp halt_on_error=1 exitcode=66 second_deadlock_stack=1"
for picture in photo logo; do
  export XDG_CACHE_HOME="$work/cache-$picture"
  "$build/pixvane" icon "$work/$picture.png" -o "$work/$picture.ico" --png 256
  echo "$picture: no data race"
done
# Limits too small for a copy beside the picture: the preparations kept
# apart from the library's cache, read by both threads.
mkdir "$work/policy"
cat >"$work/policy/policy.xml" <<'POLICY'
<policymap>
  <policy domain="resource" name="memory" value="1MiB"/>
  <policy domain="resource" name="map" value="1MiB"/>
</policymap>
POLICY
for picture in photo logo; do
  MAGICK_CONFIGURE_PATH="$work/policy" "$build/pixvane" icon "$work/$picture.png" -o "$work/$picture-tight.ico" --png 256
  cmp "$work/$picture.ico" "$work/$picture-tight.ico"
  echo "$picture, small limits: no data race, the same icon"
done
