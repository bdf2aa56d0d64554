#!/usr/bin/env bash
# Compiles the conversion sources (the ones with processor-specific code)
# for aarch64 with Debian's cross compiler, to keep the build portable.
# Installs the cross compiler when it can; says so and passes when it cannot.
set -euo pipefail
cd "$(dirname "$0")/.."
compiler=aarch64-linux-gnu-g++
if ! command -v "$compiler" >/dev/null; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  if ! DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends g++-aarch64-linux-gnu \
       >/dev/null 2>&1; then
    echo "aarch64 check skipped: the cross compiler g++-aarch64-linux-gnu could not be installed"
    exit 0
  fi
fi
# The libraries' headers of this machine; only their configuration headers
# are specific to a processor, and they differ in nothing these files use.
# The system's own folder of the host's headers is left out: the cross
# compiler brings aarch64's.
host=$(gcc -dumpmachine)
flags=$(pkg-config --cflags MagickWand-6.Q16 libpng librsvg-2.0 | tr ' ' '\n' | grep -vx -- "-I/usr/include/$host" | tr '\n' ' ')
for source in src/native/*.cpp src/magick/*.cpp src/render/*.cpp src/conversion/*.cpp; do
  # shellcheck disable=SC2086
  "$compiler" -std=c++20 -fsyntax-only -ffp-contract=off -Isrc $flags "$source"
done
echo "aarch64: the library-facing sources compile"
