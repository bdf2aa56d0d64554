#!/usr/bin/env bash
# Runs the README's test command (or another command) on Debian 13, with
# its ImageMagick 7, Qt 6.8 and GCC 14: in a Debian 13 root that
# debootstrap makes from the Debian registry, kept between runs, with a
# copy of this source tree (and of ../shared beside it, where present).
#   scripts/debian13.sh                      every test (scripts/test.sh)
#   scripts/debian13.sh scripts/bench.sh     any command, run in the copy
# Needs root (through sudo when not root). The root lives in
# $PIXVANE_DEBIAN13_ROOT (default /var/cache/pixvane/debian13).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=PIXVANE_DEBIAN13_ROOT,CI "$0" "$@"
fi
root=${PIXVANE_DEBIAN13_ROOT:-/var/cache/pixvane/debian13}
marker=.pixvane-debian13-root
command=${*:-scripts/test.sh}

if ! command -v debootstrap >/dev/null; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
fi
mkdir -p "$(dirname "$root")"
# One run at a time in one root.
exec 9>>"$root.lock"
flock 9

if [ -e "$root" ] && [ ! -e "$root/$marker" ]; then
  echo "$root is there but was not made by this script; set PIXVANE_DEBIAN13_ROOT to another folder" >&2
  exit 1
fi
if [ ! -e "$root" ]; then
  echo "Making a Debian 13 root in $root"
  fresh=$(mktemp -d "$root.new.XXXXXX")
  # The root's own folder as a system's is: the tests run steps as nobody.
  chmod 0755 "$fresh"
  trap 'rm -rf --one-file-system "$fresh"' EXIT
  debootstrap --variant=minbase trixie "$fresh" >"$fresh.log" 2>&1 ||
    { tail -20 "$fresh.log" >&2; rm -f "$fresh.log"; exit 1; }
  rm -f "$fresh.log"
  touch "$fresh/$marker"
  mv "$fresh" "$root"
  trap - EXIT
fi
chmod 0755 "$root"
cp /etc/resolv.conf "$root/etc/resolv.conf"

# The kernel's file systems, for as long as the command runs; the device
# tree is a follower of the host's, so that unmounting it leaves the host's.
mounted=()
unmount() {
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -R -l "${mounted[i]}" 2>/dev/null || true; done
}
trap unmount EXIT
mount -t proc proc "$root/proc" && mounted+=("$root/proc")
mount -t sysfs sysfs "$root/sys" && mounted+=("$root/sys")
mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev" && mounted+=("$root/dev")
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp" && mounted+=("$root/tmp")

# The source as it is here (build folders aside); the copy's own build
# folders stay, so that a second run builds only what changed.
copy="$root/work/pixvane"
mkdir -p "$copy"
find "$copy" -mindepth 1 -maxdepth 1 ! -name 'build*' -exec rm -rf {} +
tar --exclude='./build*' --exclude=./fuzz-out --exclude=./.git -cf - . | tar -C "$copy" -xf -
rm -rf "$root/work/shared"
[ -d ../shared ] && cp -rL ../shared "$root/work/shared"

echo "On Debian 13: $command"
chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  CI="${CI:-}" TERM="${TERM:-dumb}" bash -c "cd /work/pixvane && $command"
