#!/bin/sh
# The rig's guest side, run as the VM's first process on the host's root (read-only): mounts the
# launcher's writable share, brings up the Linux Bluetooth stack (two virtual LE controllers from
# btvirt, a system bus, bluetoothd), runs the command the launcher left in the share and writes its
# exit code there, then powers the VM off.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
out=/run/rig-out
mkdir -p $out /run/dbus /tmp/rig
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 rigout $out || { echo "ble-rig: cannot mount the share"; poweroff -f; }
mount -t devpts devpts /dev/pts 2>/dev/null
stop() {
  echo "$1" >$out/rc.tmp && mv $out/rc.tmp $out/rc
  sync
  echo o >/proc/sysrq-trigger
  sleep 10
}
step() { echo "ble-rig: [$(cut -d" " -f1 /proc/uptime) s] $*"; }
. $out/settings

# Modules come from the unpacked kernel on the host, through a wrapper the kernel runs for its own
# requests (crypto algorithms, the Bluetooth protocols).
printf '#!/bin/sh\nexec /sbin/modprobe -d %s "$@"\n' "$RIG_KERNEL_TREE" >/tmp/rig/modprobe
chmod 0755 /tmp/rig/modprobe
echo /tmp/rig/modprobe >/proc/sys/kernel/modprobe
mp() { /tmp/rig/modprobe "$@" || { step "modprobe $* failed"; stop 90; }; }
# Bluetooth's ECDH self-test needs the DRBG and its hashes before hci_vhci brings Bluetooth up.
mp -a sha512_generic ctr drbg
mp -a hci_vhci af_alg algif_hash algif_skcipher cmac ecb
ip link set lo up 2>/dev/null

step "starting the system bus"
dbus-daemon --system --fork --nopidfile || { step "dbus-daemon failed"; stop 91; }
# btvirt answers the kernel's first HCI Reset only once both controllers exist; on a loaded machine
# that can take longer than the kernel waits, and the controller never reaches the management
# interface. Such a start is ended and made again.
controllers() { btmgmt info 2>/dev/null | grep -c '^hci[01]:'; }
try=1
while :; do
  step "starting btvirt (two LE controllers), attempt $try"
  btvirt -L -l2 >/tmp/rig/btvirt.log 2>&1 &
  btvirt_pid=$!
  i=0
  while [ "$(controllers)" != 2 ] && [ $i -lt 40 ] && ! dmesg | grep -q 'Opcode 0x0c03 failed'; do
    sleep 0.25
    i=$((i + 1))
  done
  [ "$(controllers)" = 2 ] && break
  kill $btvirt_pid
  wait $btvirt_pid 2>/dev/null
  dmesg -C
  [ $try -lt 4 ] || { step "btvirt made no two controllers"; cat /tmp/rig/btvirt.log; stop 92; }
  try=$((try + 1))
  sleep 1
done
dmesg | grep -q "Unable to create ECDH" && { step "Bluetooth has no ECDH (LE pairing impossible)"; stop 93; }

# The command the launcher asked for; it starts bluetoothd itself (rig-bluetoothd), so a row can
# restart it.
step "running the rows"
cd /tmp
sh $out/command
stop $?
