#!/usr/bin/env bash
# Builds the libraries Pixvane for Windows links against, from Debian's
# packages and source packages only, with Debian's mingw-w64 cross compiler:
# libpng (static), Qt 6 (Core, Gui, Widgets as DLLs, so that users can
# relink them; the windows and offscreen platform plugins) and ImageMagick 6
# Q16 (static, with its own convert.exe for the benchmark). zlib is Debian's
# libz-mingw-w64-dev.
#
# The result lives in $PIXVANE_WINDOWS_ROOT (default
# /var/cache/pixvane/windows), kept between runs; a second run does nothing.
# About 35 minutes on two free cores from scratch, 300 MB installed.
# Needs root (through sudo when not root) for the packages.
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD
if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=PIXVANE_WINDOWS_ROOT,CI "$0" "$@"
fi
root=${PIXVANE_WINDOWS_ROOT:-/var/cache/pixvane/windows}
marker=.pixvane-windows-root
# Raised when what is built here changes, so that an older root is rebuilt.
recipe=2

packages=(g++-mingw-w64-x86-64-posix libgtest-dev libgmock-dev libz-mingw-w64-dev wine64 nsis libwine-dev
  dpkg-dev cmake ninja-build pkg-config qt6-base-dev qt6-base-dev-tools xz-utils patch zip)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  while fuser /var/lib/dpkg/lock-frontend >/dev/null 2>&1; do sleep 2; done
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

mkdir -p "$(dirname "$root")"
exec 9>>"$root.lock"
flock 9
if [ -e "$root" ] && [ ! -e "$root/$marker" ]; then
  echo "$root is there but was not made by this script; set PIXVANE_WINDOWS_ROOT to another folder" >&2
  exit 1
fi
if [ -e "$root/$marker" ] && [ "$(cat "$root/$marker")" = "$recipe" ]; then
  exit 0
fi

echo "Building the Windows libraries in $root (about 35 minutes on two cores)"
work=$(mktemp -d "${TMPDIR:-/tmp}/pixvane-windows.XXXXXX")
fresh=$(mktemp -d "$root.new.XXXXXX")
trap 'rm -rf --one-file-system "$work" "$fresh"' EXIT
chmod 0755 "$fresh"
host=x86_64-w64-mingw32
jobs=$(nproc)
toolchain=$source/cmake/mingw-w64.cmake
export PIXVANE_WINDOWS_ROOT=$fresh

# Debian's source packages: a source entry beside each binary one, then the
# newest version that can be had (a security update's source may lag).
sources() {
  local list=/etc/apt/sources.list.d/pixvane-source.sources
  if [ ! -e "$list" ] && ! apt-get source --download-only --print-uris qt6-base >/dev/null 2>&1; then
    for f in /etc/apt/sources.list.d/*.sources; do
      [ "$f" = "$list" ] && continue
      grep -q '^Types: deb$' "$f" && sed 's/^Types: deb$/Types: deb-src/' "$f"
    done >"$list"
    if [ -f /etc/apt/sources.list ]; then
      sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list >/etc/apt/sources.list.d/pixvane-source.list
    fi
    apt-get update -qq
  fi
}
fetch() {
  local name=$1 version
  for version in $(apt-cache showsrc "$name" | sed -n 's/^Version: //p' | sort -rV | uniq); do
    (cd "$work" && apt-get source --download-only "$name=$version" >/dev/null 2>&1) && return 0
  done
  echo "No source of $name could be fetched" >&2
  return 1
}
# Unpacks a source package with Debian's patches applied, without
# dpkg-source's signature and build-dependency checks.
unpack() {
  local name=$1 dir=$2 orig debian
  orig=$(ls "$work"/"$name"_*.orig.tar.* | head -1)
  debian=$(ls "$work"/"$name"_*.debian.tar.* | head -1)
  mkdir -p "$work/$dir"
  tar -C "$work/$dir" --strip-components=1 -xf "$orig"
  tar -C "$work/$dir" -xf "$debian"
  if [ -f "$work/$dir/debian/patches/series" ]; then
    sed -e 's/#.*//' -e '/^ *$/d' "$work/$dir/debian/patches/series" | while read -r p _; do
      patch -d "$work/$dir" -p1 -s <"$work/$dir/debian/patches/$p"
    done
  fi
}

sources
fetch libpng1.6
fetch qt6-base
fetch imagemagick

zlib=/usr/$host/lib/libz.a

# libpng: its CMake build, static.
unpack libpng1.6 libpng
cmake -S "$work/libpng" -B "$work/libpng-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$fresh" -DPNG_SHARED=OFF -DPNG_STATIC=ON \
  -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF -DZLIB_LIBRARY="$zlib" -DZLIB_INCLUDE_DIR=/usr/$host/include >/dev/null
cmake --build "$work/libpng-build" -j "$jobs" >/dev/null
cmake --install "$work/libpng-build" >/dev/null

# GoogleTest and GoogleMock from Debian's libgtest-dev sources, for the
# suites run under Wine.
cmake -S /usr/src/googletest -B "$work/gtest-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$fresh" -Dgtest_disable_pthreads=OFF >/dev/null
cmake --build "$work/gtest-build" -j "$jobs" >/dev/null
cmake --install "$work/gtest-build" >/dev/null

# ImageMagick 6.9 Q16, static, without modules, OpenMP, HDRI or Magick++:
# the same release and depth as Debian 12's, so that the Windows build's
# outputs can be compared byte for byte with the Linux build's.
unpack imagemagick imagemagick
# Debian's back-ported realpath_utf8 has never been compiled (Windows only):
# a missing parenthesis, an unterminated declaration and a stray ';' after
# an if. Mended to what the function plainly means.
python3 - "$work/imagemagick/magick/utility-private.h" <<'EOF'
import re, sys
path = sys.argv[1]
text = open(path).read()
start = text.find("static inline char *realpath_utf8")
if start >= 0:
    end = text.find("\n}\n", start) + 3
    text = text[:start] + '''static inline char *realpath_utf8(const char *path)
{
#if !defined(MAGICKCORE_WINDOWS_SUPPORT) || defined(__CYGWIN__)
#if defined(MAGICKCORE_HAVE_REALPATH)
  return(realpath(path,(char *) NULL));
#else
  return(AcquireString(path));
#endif
#else
  char
    *real_path;

  wchar_t
    *wide_path,
    *wide_real_path;

  DWORD
    length;

  wide_path=create_wchar_path(path);
  if (wide_path == (wchar_t *) NULL)
    return((char *) NULL);
  length=GetFullPathNameW(wide_path,0,NULL,NULL);
  if (length == 0)
    {
      wide_path=(wchar_t *) RelinquishMagickMemory(wide_path);
      return((char *) NULL);
    }
  wide_real_path=(wchar_t *) AcquireQuantumMemory(length,sizeof(wchar_t));
  if (wide_real_path == (wchar_t *) NULL)
    {
      wide_path=(wchar_t *) RelinquishMagickMemory(wide_path);
      return((char *) NULL);
    }
  (void) GetFullPathNameW(wide_path,length,wide_real_path,NULL);
  wide_path=(wchar_t *) RelinquishMagickMemory(wide_path);
  length=WideCharToMultiByte(CP_UTF8,0,wide_real_path,-1,NULL,0,NULL,NULL);
  real_path=(char *) AcquireQuantumMemory(length == 0 ? 1 : length,sizeof(char));
  if (real_path != (char *) NULL)
    {
      *real_path='\\0';
      if (length != 0)
        (void) WideCharToMultiByte(CP_UTF8,0,wide_real_path,-1,real_path,
          (int) length,NULL,NULL);
    }
  wide_real_path=(wchar_t *) RelinquishMagickMemory(wide_real_path);
  return(real_path);
#endif
}
''' + text[end:]
open(path, "w").write(text)
EOF
# Its distributed pixel cache (a server on a socket) takes the POSIX way
# under mingw and does not compile; Pixvane never uses it: no socket.
# Debian's patches change Makefile.am and configure.ac; the generated files
# are made current so that make does not ask for automake.
find "$work/imagemagick" -name 'Makefile.in' -o -name configure -o -name aclocal.m4 -o -name 'config.h.in' |
  xargs touch
(cd "$work/imagemagick" && ./configure --host=$host --prefix="$fresh" --disable-shared --enable-static \
  --without-modules --disable-openmp --disable-hdri --with-quantum-depth=16 --without-magick-plus-plus \
  --without-perl --without-x --disable-docs --without-bzlib --without-lzma --without-zstd \
  --without-jpeg --without-tiff --without-webp --without-openjp2 --without-lcms --without-fontconfig \
  --without-freetype --without-xml --without-rsvg --without-djvu --without-fftw --without-raqm \
  --without-heic --without-jbig --without-lqr --without-openexr --without-pango --without-wmf \
  --without-gvc --without-dps --without-flif --without-fpx --without-gslib \
  --with-zlib --with-png \
  CPPFLAGS="-I$fresh/include -I/usr/$host/include" LDFLAGS="-L$fresh/lib" \
  LIBS="-lws2_32" ac_cv_search_socket=no ac_cv_func_socket=no PKG_CONFIG_PATH="" \
  PKG_CONFIG_LIBDIR="$fresh/lib/pkgconfig:/usr/$host/lib/pkgconfig") \
  >"$work/magick-configure.log" 2>&1 || { tail -40 "$work/magick-configure.log" >&2; exit 1; }
make -C "$work/imagemagick" -j "$jobs" >"$work/magick-build.log" 2>&1 ||
  { grep -B2 -A10 -m3 'error' "$work/magick-build.log" >&2; exit 1; }
make -C "$work/imagemagick" install >/dev/null 2>&1
sed -i 's/^\(Libs.private:.*\)$/\1 -lws2_32/' "$fresh"/lib/pkgconfig/*Magick*.pc
# Without its PNG coder (libpng not found: its pkg-config file needs
# zlib's) the library reads no icon of ours: that is no tool chain.
x86_64-w64-mingw32-nm "$fresh/lib/libMagickCore-6.Q16.a" | grep -q ' T RegisterPNGImage' ||
  { echo "ImageMagick was built without its PNG coder" >&2; grep -i png "$work/magick-configure.log" | tail -5 >&2; exit 1; }
# Qt: what a Widgets program needs and nothing more. The tablet support's
# headers are not in Debian's source; Wine's LGPL ones stand in, with the
# Wine-only macros they use defined.
unpack qt6-base qtbase
wintab=$work/qtbase/src/3rdparty/wintab
mkdir -p "$wintab"
for h in wintab pktdef; do
  cp /usr/include/wine/wine/windows/$h.h "$wintab/wine_$h.h"
  {
    echo "#pragma once"
    echo "#include <windows.h>"
    echo "#ifndef WINELIB_NAME_AW"
    echo "#define WINELIB_NAME_AW(x) x##W"
    echo "#define DECL_WINELIB_TYPE_AW(type) typedef type##W type;"
    echo "#endif"
    echo "#ifndef API"
    echo "#define API WINAPI"
    echo "#endif"
    echo "#include \"wine_$h.h\""
  } >"$wintab/$h.h"
done
# pktdef.h is read more than once by design (each PACKETDATA its own).
sed -i '/#pragma once/d' "$wintab/pktdef.h"
mkdir -p "$work/qtbase-build"
(cd "$work/qtbase-build" && "$work/qtbase/configure" -prefix "$fresh" -release -shared \
  -xplatform win32-g++ -qt-host-path /usr -nomake tests -nomake examples \
  -no-opengl -no-dbus -no-icu -no-glib -no-vulkan -no-sql-sqlite -no-feature-sql \
  -no-feature-network -no-feature-printsupport -no-feature-concurrent -no-feature-xml -no-feature-dbus \
  -system-zlib -system-libpng -qt-libjpeg -qt-pcre -qt-freetype -qt-harfbuzz -no-fontconfig \
  -- -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DQT_HOST_PATH=/usr \
  -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
  -DZLIB_LIBRARY="$zlib" -DZLIB_INCLUDE_DIR=/usr/$host/include \
  -DPNG_LIBRARY="$fresh/lib/libpng16.a" -DPNG_PNG_INCLUDE_DIR="$fresh/include" \
  -DCMAKE_FIND_ROOT_PATH="/usr/$host;$fresh") >"$work/qt-configure.log" 2>&1 ||
  { tail -40 "$work/qt-configure.log" >&2; exit 1; }
cmake --build "$work/qtbase-build" -j "$jobs" >"$work/qt-build.log" 2>&1 ||
  { grep -B2 -A10 -m3 'error' "$work/qt-build.log" >&2; exit 1; }
cmake --install "$work/qtbase-build" >/dev/null
rm -rf "$work/qtbase-build"

# The licences of what is inside, for the installer.
mkdir -p "$fresh/licences"
cp "$work/libpng/LICENSE" "$fresh/licences/libpng.txt"
cp "$work/imagemagick/LICENSE" "$fresh/licences/ImageMagick.txt"
cp "$work/qtbase/LICENSES/LGPL-3.0-only.txt" "$fresh/licences/Qt-LGPL-3.0.txt" 2>/dev/null ||
  cp "$work/qtbase/LICENSE.LGPL3" "$fresh/licences/Qt-LGPL-3.0.txt"
cp /usr/share/doc/libz-mingw-w64-dev/copyright "$fresh/licences/zlib.txt"
# What the mingw runtime adds to every program (libgcc, libstdc++, winpthreads).
cp /usr/share/doc/gcc-mingw-w64-base/copyright "$fresh/licences/mingw-w64-gcc.txt" 2>/dev/null || true
cp /usr/share/doc/mingw-w64-common/copyright "$fresh/licences/mingw-w64.txt" 2>/dev/null || true

echo "$recipe" >"$fresh/$marker"
# What names the folder it was built in names the folder it now lives in.
grep -rlI --include='*.pc' --include='*.la' --include='*-config' "$fresh" "$fresh" | xargs -r sed -i "s|$fresh|$root|g"
rm -rf "$root"
mv "$fresh" "$root"
echo "The Windows libraries are in $root"
