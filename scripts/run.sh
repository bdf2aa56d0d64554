#!/usr/bin/env bash
# Sets up, builds and starts Pixvane.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
exec "${PIXVANE_BUILD_DIR:-build}/pixvane" "$@"
