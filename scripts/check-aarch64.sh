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
major=6
pkg-config --exists MagickWand-6.Q16 || major=7
flags=$(pkg-config --cflags MagickWand-$major.Q16 libpng librsvg-2.0 | tr ' ' '\n' | grep -vx -- "-I/usr/include/$host" | tr '\n' ' ')
# The sources this ImageMagick builds (its generation's own, and the
# native passes where they follow its arithmetic).
sources=(src/magick/*.cpp src/render/*.cpp src/conversion/*.cpp src/native/CpuVariants.cpp src/native/FastPaths.cpp
         src/native/FastPathProbes.cpp "src/native/Generation$major.cpp" src/platform/*.cpp src/platform/posix/*.cpp)
if [ "$major" = 6 ]; then
  sources+=(src/native/AlphaPasses.cpp src/native/ColorReduction.cpp src/native/PreparedRows.cpp src/native/Resize.cpp)
else
  sources+=(src/native/AlphaPasses7.cpp src/native/ColorReduction7.cpp src/native/Pixels7.cpp src/native/Resize7.cpp)
fi
for source in "${sources[@]}"; do
  case $source in src/magick/Magick[67].cpp) [ "$source" = "src/magick/Magick$major.cpp" ] || continue ;; esac
  # shellcheck disable=SC2086
  "$compiler" -std=c++20 -fsyntax-only -ffp-contract=off -DPIXVANE_MAGICK_MAJOR=$major -Isrc $flags "$source"
done
echo "aarch64: the library-facing sources compile"
