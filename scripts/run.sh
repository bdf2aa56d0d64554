#!/usr/bin/env bash
# Sets up, builds and starts Pixvane (the program alone: no tests).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh run
scripts/build.sh -DPIXVANE_BUILD_TESTS=OFF -DPIXVANE_BUILD_BENCH=OFF
exec "${PIXVANE_BUILD_DIR:-build}/pixvane" "$@"
