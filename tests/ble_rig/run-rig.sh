#!/usr/bin/env bash
# Boots the Bluetooth rig and runs one command inside it: Debian's kernel under QEMU (TCG) with the
# host's root read-only over virtio-9p, two virtual LE controllers (btvirt), a system bus and
# bluetoothd. The guest's console is this script's output; the command's exit code is its exit code.
# A rig that cannot start fails with a line that says why. QEMU dies with this script (parent-death
# signal), so a killed test leaves no VM behind.
#
#   run-rig.sh <cache folder> <command> [arguments…]
set -euo pipefail
cache=${1:?usage: run-rig.sh <cache folder> <command> [arguments...]}
shift
[ $# -gt 0 ] || { echo "usage: run-rig.sh <cache folder> <command> [arguments...]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
fail() {
  echo "ble-rig: the rig cannot start: $*" >&2
  exit 1
}
for tool in qemu-system-x86_64 btvirt bluetoothd dbus-daemon busybox cpio depmod setpriv; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps installs it)"
done
release=$("$here/prepare-kernel.sh" "$cache") || fail "the kernel could not be prepared"
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
tree=$cache/kernel-$release

out=$(mktemp -d "$cache/run.XXXXXX")
qemu_pid=
cleanup() {
  [ -n "$qemu_pid" ] && kill -KILL "$qemu_pid" 2>/dev/null
  rm -rf "$out"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# The command runs in the guest from a script in the share, with the arguments quoted as given; a
# relative program path is made absolute (the guest runs in its own /tmp).
program=$1
shift
case $program in */*) program=$(realpath "$program") ;; esac
set -- "$program" "$@"
{
  printf 'exec'
  printf ' %q' "$@"
  printf '\n'
} >"$out/command"
{
  printf 'RIG_KERNEL_TREE=%q\n' "$tree"
  printf 'export RIG_KERNEL_TREE\n'
  printf 'RIG_OUT=/run/rig-out\nexport RIG_OUT\n'
} >"$out/settings"

# The folders the guest runs from: the checkout, the cache, the build tree that holds it and the
# command's own folder. The guest gives /tmp, /run and /root tmpfs of its own and keeps these
# visible through them; the kernel's command line carries them, so they cannot hold a blank or a
# comma.
folders=("$(cd "$here/../.." && pwd)" "$cache" "$(dirname "$cache")")
case $program in /*) folders+=("$(dirname "$program")") ;; esac
keep=
for folder in "${folders[@]}"; do
  case $folder in *[[:space:],]*) fail "the folder $folder holds a blank or a comma, which the guest cannot be given" ;; esac
  keep=${keep:+$keep,}$folder
done

started=$(date +%s%N)
setpriv --pdeathsig KILL -- qemu-system-x86_64 -machine q35 -accel tcg,thread=multi -smp "${RIG_CPUS:-2}" \
  -m 1024 -cpu max -nodefaults -no-user-config -display none -serial stdio -no-reboot \
  -kernel "$tree/boot/vmlinuz-$release" -initrd "$cache/initramfs-$release.cpio.gz" \
  -append "console=ttyS0 quiet loglevel=3 panic=-1 rig.script=$here/guest.sh rig.keep=$keep" \
  -fsdev local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap \
  -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot \
  -fsdev local,id=rigout,path="$out",security_model=none \
  -device virtio-9p-pci,fsdev=rigout,mount_tag=rigout </dev/null &
qemu_pid=$!
wait "$qemu_pid" || true
qemu_pid=
ended=$(date +%s%N)
elapsed=$(((ended - started) / 1000000))
printf 'ble-rig: the VM ran %d.%03d s\n' $((elapsed / 1000)) $((elapsed % 1000))
[ -f "$out/rc" ] || fail "the VM ended without the command's exit code (see its console above)"
rc=$(cat "$out/rc")
case $rc in
  9[0-9]) fail "the guest could not bring up the Bluetooth stack (code $rc; see its console above)" ;;
esac
exit "$rc"
