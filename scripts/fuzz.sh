#!/usr/bin/env bash
# Fuzzes the readers of outside files (.ico and .icns files, PNG, BMP) with libFuzzer
# under AddressSanitizer and UndefinedBehaviorSanitizer, for a bounded time.
#   scripts/fuzz.sh [seconds per target, default 60]
#   PIXVANE_FUZZ_BUILD_ONLY=1 scripts/fuzz.sh    builds the targets, runs none
# Seeds come from tests/regressions and, where present, ../shared/testdata.
# An input that breaks a reader is left in fuzz-out/<target>/ and the
# script fails; keep it as a named file in tests/regressions/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
scripts/setup.sh
build=build-fuzz
targets=${PIXVANE_FUZZ_TARGETS:-fuzz_icon fuzz_icns fuzz_png fuzz_bmp}
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DPIXVANE_BUILD_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" --target $targets
[ "${PIXVANE_FUZZ_BUILD_ONLY:-}" = 1 ] && exit 0

status=0
for target in $targets; do
  corpus=$(mktemp -d)
  out=fuzz-out/$target
  mkdir -p "$out"
  case $target in
    fuzz_icon) pattern='*.ico' ;;
    fuzz_icns) pattern='*.icns' ;;
    fuzz_png) pattern='*.png' ;;
    fuzz_bmp) pattern='*.bmp' ;;
  esac
  find tests/regressions ../shared/testdata -name "$pattern" -exec cp {} "$corpus" \; 2>/dev/null || true
  echo "== $target: $seconds s"
  if ! "$build/fuzz/$target" "$corpus" -max_total_time="$seconds" -malloc_limit_mb=512 -rss_limit_mb=2048 \
       -artifact_prefix="$out/" -print_final_stats=1 2>"$out/log.txt"; then
    echo "$target found a failure; see $out/"
    tail -30 "$out/log.txt"
    status=1
  else
    grep -E 'stat::number_of_executed_units|Done' "$out/log.txt" | tail -2
  fi
  rm -rf "$corpus"
done
exit $status
