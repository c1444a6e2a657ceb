#!/usr/bin/env bash
# Fetches Debian's kernel for the Bluetooth rig into a cache folder and builds the rig's initramfs.
# Run by the rig's launcher (run-rig.sh) before every boot; a second run finds both in the cache and
# downloads nothing. The package is only unpacked (dpkg-deb -x): none of its maintainer scripts run.
#
#   prepare-kernel.sh <cache folder>    prints the kernel release it prepared
set -euo pipefail
cache=${1:?usage: prepare-kernel.sh <cache folder>}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

say() { echo "ble-rig: $*" >&2; }
fail() {
  echo "ble-rig: $*" >&2
  exit 1
}

# linux-image-amd64 is a metapackage: its one dependency is the versioned kernel package.
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null | sed -n -E 's/^ *Depends: (linux-image-[0-9][^ ]*)$/\1/p' | head -n 1
}
package=$(kernel_package)
# A machine whose package lists were cleared knows no kernel package: as root, read them again.
if [ -z "$package" ] && [ "$(id -u)" -eq 0 ]; then
  say "updating the Debian package lists to find linux-image-amd64"
  apt-get update -q >&2 || true
  package=$(kernel_package)
fi
[ -n "$package" ] || fail "apt-cache knows no linux-image-amd64 dependency (run apt-get update)"
release=${package#linux-image-}
tree=$cache/kernel-$release

if [ ! -f "$tree/.unpacked" ]; then
  say "fetching $package from Debian's mirror into $cache"
  rm -rf "$tree" "$cache"/download
  mkdir -p "$cache"/download
  # apt-get download writes into the working folder.
  (cd "$cache"/download && apt-get download -q "$package" >&2) ||
    fail "apt-get download $package failed; is Debian's mirror reachable?"
  mkdir -p "$tree"
  dpkg-deb -x "$cache"/download/"$package"_*.deb "$tree"
  rm -rf "$cache"/download
  depmod -b "$tree" "$release"
  touch "$tree/.unpacked"
  # A kernel the mirror has replaced is not booted again.
  for old in "$cache"/kernel-* "$cache"/initramfs-*; do
    case $old in "$tree" | "$cache/initramfs-$release.cpio.gz") ;; *) rm -rf "$old" ;; esac
  done
fi

# The initramfs: busybox and the modules that mount the host's root over virtio-9p. Rebuilt when
# its init script is newer than it.
initramfs=$cache/initramfs-$release.cpio.gz
if [ ! -f "$initramfs" ] || [ "$here/vm-init" -nt "$initramfs" ]; then
  staging=$(mktemp -d "$cache/initramfs.XXXXXX")
  trap 'rm -rf "$staging"' EXIT
  mkdir -p "$staging"/{bin,dev,proc,sys,newroot,modules}
  cp /bin/busybox "$staging"/bin/busybox
  ln -s busybox "$staging"/bin/sh
  for module in virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci netfs fscache 9pnet \
    9pnet_virtio 9p; do
    file=$(modprobe -d "$tree" -S "$release" --show-depends "$module" | awk '$1 == "insmod" { f = $2 } END { print f }')
    [ -n "$file" ] || fail "the kernel $release has no module $module"
    cp "$file" "$staging"/modules/"$module".ko
    echo "$module" >>"$staging"/modules/order
  done
  cp "$here/vm-init" "$staging"/init
  chmod 0755 "$staging"/init
  (cd "$staging" && find . | cpio -o -H newc --quiet | gzip -1) >"$initramfs.tmp"
  mv "$initramfs.tmp" "$initramfs"
fi
echo "$release"
