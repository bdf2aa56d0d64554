#!/usr/bin/env bash
# Installs the Debian packages Pixvane needs. Does nothing when they are all
# there already.
#   scripts/setup.sh        building, running, testing, benchmarking, fuzzing
#   scripts/setup.sh run    building and running only
# Works on Debian 12 and 13 and on Ubuntu: ImageMagick 6 where the
# distribution has it (Debian 12, Ubuntu), else ImageMagick 7 (Debian 13).
set -euo pipefail

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
updated=""
update() {
  [ -n "$updated" ] && return
  $sudo apt-get update -qq
  updated=1
}
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
available() { [ -n "$(apt-cache policy "$1" 2>/dev/null | sed -n 's/^ *Candidate: *//p' | grep -v '(none)')" ]; }

# The ImageMagick generation: the one installed, else 6 where the package
# lists have it, else 7.
magick=""
if [ -n "${PIXVANE_MAGICK:-}" ]; then
  magick=$PIXVANE_MAGICK
elif installed libmagickwand-6.q16-dev; then
  magick=6
elif installed libmagickwand-7.q16-dev; then
  magick=7
else
  update
  if available libmagickwand-6.q16-dev; then magick=6; else magick=7; fi
fi
if [ "$magick" = 6 ]; then
  magick_packages=(libmagickwand-6.q16-dev libmagickcore-6.q16-6-extra)
else
  # The extra coders' package carries the library's ABI number.
  extra=$(apt-cache pkgnames libmagickcore-7.q16- 2>/dev/null | grep -E '^libmagickcore-7\.q16-[0-9]+-extra$' | sort -V | tail -1)
  if [ -z "$extra" ]; then
    update
    extra=$(apt-cache pkgnames libmagickcore-7.q16- | grep -E '^libmagickcore-7\.q16-[0-9]+-extra$' | sort -V | tail -1)
  fi
  magick_packages=(libmagickwand-7.q16-dev "$extra")
fi

packages=(
  # build and run
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev
  "${magick_packages[@]}" libpng-dev zlib1g-dev librsvg2-dev
  fonts-liberation fonts-dejavu-core fonts-dejavu-extra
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

# The narrow face the window's texts are set in: its own package since
# Debian 13.
if installed fonts-liberation-sans-narrow || available fonts-liberation-sans-narrow; then
  packages+=(fonts-liberation-sans-narrow)
fi

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
