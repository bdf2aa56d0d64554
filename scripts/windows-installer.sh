#!/usr/bin/env bash
# The installer of Pixvane for Windows, silently under Wine: it installs
# for this user with pixvane on the PATH (the program runs, the Start menu
# entry, "Open with" and Programs and Features are there), and its
# uninstaller leaves nothing (no file, no key, no PATH entry).
#   scripts/windows-installer.sh INSTALLER
# Wine's prefix: $WINEPREFIX.
set -euo pipefail
installer=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine() { /usr/lib/wine/wine64 "$@"; }
folder='C:\PixvaneTest'
unix=$(wine winepath -u "$folder" 2>/dev/null | tr -d '\r')
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Pixvane'
passed=0
failed=0
check() {
  local what=$1
  shift
  if "$@" >/dev/null 2>&1; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $what"; fi
}
not() { ! "$@"; }

wine "$installer" /S /CurrentUser /PATH "/D=$folder"
/usr/lib/wine/wineserver -w 2>/dev/null || true
check "the programs are installed" test -f "$unix/pixvane.exe" -a -f "$unix/pixvane-window.exe" -a -f "$unix/uninstall.exe"
check "the installed program runs" wine "$unix/pixvane.exe" --version
check "Programs and Features lists it" wine reg query "$uninstall_key" /v DisplayName
check "Open with lists it for .png" wine reg query 'HKCU\Software\Classes\.png\OpenWithProgids' /v Pixvane.Picture
check "pixvane is on the PATH" sh -c "/usr/lib/wine/wine64 reg query 'HKCU\\Environment' /v Path | grep -qF 'PixvaneTest'"
start_menu=$(wine winepath -u "$(wine cmd /c echo %APPDATA% | tr -d '\r')\\Microsoft\\Windows\\Start Menu\\Programs" 2>/dev/null | tr -d '\r')
check "a Start menu entry" test -f "$start_menu/Pixvane.lnk"

# As Programs and Features runs it: it copies itself away and removes the
# folder; Wine's server waits for that copy to end.
wine "$unix/uninstall.exe" /S /CurrentUser
/usr/lib/wine/wineserver -w 2>/dev/null || true
check "no file is left" not test -e "$unix"
check "no uninstall entry is left" not wine reg query "$uninstall_key"
check "no Open with entry is left" not wine reg query 'HKCU\Software\Classes\Pixvane.Picture'
check "no PATH entry is left" sh -c "! /usr/lib/wine/wine64 reg query 'HKCU\\Environment' /v Path 2>/dev/null | grep -qF 'PixvaneTest'"
check "no Start menu entry is left" not test -e "$start_menu/Pixvane.lnk"

echo "windows installer: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
