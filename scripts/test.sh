#!/usr/bin/env bash
# Sets up, builds and runs every test (ctest), headless.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh -DPIXVANE_BUILD_TESTS=ON -DPIXVANE_BUILD_BENCH=ON
scripts/check-aarch64.sh
# The fuzz targets compile (scripts/fuzz.sh runs them).
PIXVANE_FUZZ_BUILD_ONLY=1 scripts/fuzz.sh
cd "${PIXVANE_BUILD_DIR:-build}"
export QT_QPA_PLATFORM=offscreen
ctest --output-on-failure -j2 --timeout 900
