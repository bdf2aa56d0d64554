#!/usr/bin/env bash
# Builds Pixvane's Debian package into build-deb/ with cpack and checks it:
# its contents (dpkg-deb -c) and lintian, which must find no error.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh run
for tool in dpkg-deb lintian; do
  command -v "$tool" >/dev/null || { echo "package-deb.sh needs $tool (apt-get install lintian)"; exit 1; }
done
build=build-deb
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build"
(cd "$build" && cpack -G DEB >/dev/null)
package=$(ls "$build"/pixvane_*.deb)
dpkg-deb -c "$package"
# Errors fail the script; warnings and notes are shown.
lintian --fail-on error --tag-display-limit 0 "$package"
# The packaged program runs, from the package's own files.
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$package" "$unpacked"
"$unpacked/usr/bin/pixvane" --version
"$unpacked/usr/bin/pixvane" icon "$unpacked/usr/share/icons/hicolor/512x512/apps/pixvane.png" --modern -o "$unpacked/test.ico"
test -s "$unpacked/test.ico"
ls "$unpacked"/usr/lib/*/pixvane/*.fast-paths "$unpacked"/usr/lib/pixvane/*.fast-paths 2>/dev/null || true
echo "$package: built, lintian finds no error, the packaged program runs"
