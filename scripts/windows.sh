#!/usr/bin/env bash
# Pixvane for Windows, from this source, on Debian 12: cross-built with
# mingw-w64 against the libraries scripts/windows-toolchain.sh keeps, then
# tested and packed.
#   scripts/windows.sh            builds build-windows/Pixvane/ (the programs
#                                 with the DLLs they need)
#   scripts/windows.sh test       and runs the Windows suites under Wine,
#                                 compares what it writes with the Linux
#                                 build's (build/pixvane), and installs and
#                                 uninstalls it silently
#   scripts/windows.sh package    and makes the installer and the portable
#                                 .zip in build-windows/
#   scripts/windows.sh all        all three
# The libraries live in $PIXVANE_WINDOWS_ROOT (default
# /var/cache/pixvane/windows); Wine's prefix in $PIXVANE_WINE_PREFIX
# (default build-windows/wine).
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD
what=${1:-build}
root=${PIXVANE_WINDOWS_ROOT:-/var/cache/pixvane/windows}
build=${PIXVANE_WINDOWS_BUILD:-$source/build-windows}
export PIXVANE_WINDOWS_ROOT=$root

scripts/windows-toolchain.sh

# The build: Qt's tools are the host's (the same 6.4), its libraries the
# cross-built ones; pkg-config looks only in the Windows root.
export PKG_CONFIG_LIBDIR=$root/lib/pkgconfig PKG_CONFIG_PATH=
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$source/cmake/mingw-w64.cmake" \
  -DCMAKE_PREFIX_PATH="$root" -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
  -DPIXVANE_BUILD_TESTS="$([ "$what" = test ] || [ "$what" = all ] && echo ON || echo OFF)" >/dev/null
cmake --build "$build"

# What a Windows user gets: the programs, the DLLs they need beside them
# (Qt's as DLLs, so that users can relink it; the compiler's run-time),
# Qt's platform and style plugins, the work folder, the licences.
dist=$build/Pixvane
rm -rf "$dist"
mkdir -p "$dist/platforms" "$dist/styles" "$dist/tmp_image" "$dist/licences"
cp "$build/pixvane.exe" "$build/pixvane-window.exe" "$dist/"
cp "$root"/bin/Qt6Core.dll "$root"/bin/Qt6Gui.dll "$root"/bin/Qt6Widgets.dll "$dist/"
cp "$root/plugins/platforms/qwindows.dll" "$root/plugins/platforms/qoffscreen.dll" "$dist/platforms/"
[ -e "$root/plugins/styles/qwindowsvistastyle.dll" ] && cp "$root/plugins/styles/qwindowsvistastyle.dll" "$dist/styles/"
runtime=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name)")
cp "$runtime/libstdc++-6.dll" "$runtime/libgcc_s_seh-1.dll" /usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll "$dist/"
cp LICENSE NOTICE "$dist/licences/"
cp LICENSES/* "$dist/licences/"
# The libraries' own, of the very releases inside (ImageMagick's replaces ours).
cp -f "$root"/licences/* "$dist/licences/"
echo "Pixvane for Windows: $dist"

# Wine, quiet and with a prefix of our own; Windows programs get QT_* only
# through WINE-prefixed names.
wine_prefix=${PIXVANE_WINE_PREFIX:-$build/wine}
wine() {
  WINEPREFIX=$wine_prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" /usr/lib/wine/wine64 "$@"
}
if [ "$what" = test ] || [ "$what" = all ]; then
  mkdir -p "$wine_prefix"
  [ -e "$wine_prefix/system.reg" ] || WINEPREFIX=$wine_prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
    /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1
  export WINEPREFIX=$wine_prefix WINEDEBUG=-all WINEQT_QPA_PLATFORM=offscreen
  # The suites find the DLLs beside the programs.
  export WINEPATH="$(printf 'Z:%s' "$dist" | tr / '\\')"
  (cd "$build" && ctest --output-on-failure -j2 --timeout 900)
  scripts/windows-outputs.sh "$dist"
fi
if [ "$what" != build ]; then
  scripts/windows-package.sh "$dist" "$build"
fi
if [ "$what" = test ] || [ "$what" = all ]; then
  scripts/windows-installer.sh "$build"/pixvane-*-setup.exe
fi
