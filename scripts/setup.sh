#!/usr/bin/env bash
# Installs the Debian packages Pixvane needs. Does nothing when they are all
# there already.
#   scripts/setup.sh        building, running, testing, benchmarking, fuzzing
#   scripts/setup.sh run    building and running only
set -euo pipefail

packages=(
  # build and run
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libmagickwand-6.q16-dev libmagickcore-6.q16-6-extra libpng-dev zlib1g-dev librsvg2-dev
  fonts-liberation fonts-dejavu-core
)
if [ "${1:-}" != run ]; then
  packages+=(
    # tests and benchmarks: GoogleTest, ImageMagick's own commands, and the
    # independent readers that check what Pixvane writes
    libgtest-dev libgmock-dev
    imagemagick xvfb xauth xdotool optipng e2fsprogs util-linux time
    python3 python3-pil python3-gi gir1.2-gdkpixbuf-2.0 icoutils icnsutils libgdk-pixbuf2.0-bin librsvg2-common
    # what an install holds, checked as distributions check it
    appstream desktop-file-utils groff-base
    # fuzzing
    clang libclang-rt-dev
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
