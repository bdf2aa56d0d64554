#!/usr/bin/env bash
# The installer (NSIS) and the portable .zip of Pixvane for Windows.
#   scripts/windows-package.sh DIST OUTPUT_FOLDER
# DIST: the folder scripts/windows.sh makes (build-windows/Pixvane).
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD
dist=$(cd "$1" && pwd)
out=$(cd "$2" && pwd)
version=$(sed -n 's/^project(Pixvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
for tool in makensis zip; do
  command -v "$tool" >/dev/null || { echo "windows-package.sh needs $tool (apt-get install nsis zip)" >&2; exit 1; }
done
cp src/resources/windows/pixvane.ico "$dist/"
# What the uninstaller removes: the installed files, then their folders,
# deepest first.
files=$(mktemp)
trap 'rm -f "$files"' EXIT
(cd "$dist" && find . -type f | sed 's|^\./||' | sort | sed 's|/|\\|g; s|.*|  Delete "$INSTDIR\\&"|') >"$files"
(cd "$dist" && find . -mindepth 1 -type d | sed 's|^\./||' | awk -F/ '{print NF "\t" $0}' | sort -rn | cut -f2 |
  sed 's|/|\\|g; s|.*|  RMDir "$INSTDIR\\&"|') >>"$files"
installer="$out/pixvane-$version-setup.exe"
makensis -V2 -DDIST="$dist" -DFILES="$files" -DOUTPUT="$installer" -DVERSION="$version" \
  packaging/windows/pixvane.nsi
zip_file="$out/pixvane-$version-windows.zip"
rm -f "$zip_file"
(cd "$(dirname "$dist")" && zip -qr "$zip_file" "$(basename "$dist")")
echo "$installer"
echo "$zip_file"
