#!/bin/sh
# The built glimmet inside a Linux kernel: Debian's kernel boots under QEMU on
# a fixed set of PCI devices, with an initramfs of busybox, glimmet and its
# libraries. What glimmet printed there must be the blocks of expected.txt and
# agree with the VM's own sysfs; as nobody it must refuse.
#   run.sh GLIMMET WORK_DIR
set -eu
here=$(cd "$(dirname "$0")" && pwd)
glimmet=$1
work=$2
limit=120  # seconds for the whole boot; under TCG it takes 10 to 20
fail() { echo "FAIL: $*" >&2; exit 1; }
need() { command -v "$1" >/dev/null || fail "no $1: install Debian's package $2"; }

need qemu-system-x86_64 qemu-system-x86
need cpio cpio
kernel=$(ls -v /boot/vmlinuz-* 2>/dev/null | tail -n 1)
[ -n "$kernel" ] || fail "no /boot/vmlinuz-*: install Debian's package linux-image-amd64"
[ -r "$kernel" ] || fail "cannot read $kernel"
busybox=/bin/busybox
[ -x $busybox ] && ! ldd $busybox >/dev/null 2>&1 ||
  fail "no statically linked $busybox: install Debian's package busybox-static"
! ldd "$glimmet" | grep 'not found' || fail "$glimmet lacks the libraries above"

rm -rf "$work"
root=$work/root
mkdir -p "$root/bin" "$root/etc" "$root/proc" "$root/sys" "$root/dev" "$root/tmp"
cp $busybox "$root/bin/busybox"
cp "$here/init" "$root/init"
cp "$glimmet" "$root/bin/glimmet"
# The libraries and the loader, at the paths that ldd gives.
for lib in $(ldd "$glimmet" | grep -o '/[^ ]*'); do
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done
printf 'root:x:0:0::/:/bin/sh\nnobody:x:65534:65534::/:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"
(cd "$root" && find . | cpio -o -H newc -R 0:0 --quiet) >"$work/initramfs.cpio"

# TCG, not KVM: a nested /dev/kvm may open and start and yet never run the
# guest, while TCG boots this kernel in seconds.
start=$(date +%s)
status=0
# The devices of devices.txt; -nodefaults leaves only q35's own beside them.
timeout -k 10 $limit qemu-system-x86_64 -M q35 -accel tcg -nodefaults -nographic -no-reboot \
  -smp 2 -m 256M \
  -device VGA,bus=pcie.0,addr=0x2 \
  -device pcie-root-port,id=rootport,bus=pcie.0,addr=0x3,chassis=1 \
  -device virtio-vga,bus=rootport \
  -device e1000e,bus=pcie.0,addr=0x4,romfile= \
  -kernel "$kernel" -initrd "$work/initramfs.cpio" -append "console=ttyS0 panic=-1" \
  -serial "file:$work/console.log" -serial "file:$work/results.log" \
  </dev/null >"$work/qemu.log" 2>&1 || status=$?
echo "$kernel booted under QEMU in $(($(date +%s) - start)) s"

# The VM's console from its init on (where init's own errors are), or its last lines.
console() {
  echo "--- the VM's console:"
  { sed -n '/Run \/init as init process/,/Kernel panic/p' "$work/console.log" | grep . ||
    cat "$work/console.log"; } 2>/dev/null | tail -n 40 | awk 1
}
[ $status != 124 ] && [ $status != 137 ] || { console; fail "the VM did not power off within $limit s"; }
[ $status = 0 ] || { cat "$work/qemu.log"; console; fail "qemu-system-x86_64 exited with status $status"; }
grep -qx '@@ end' "$work/results.log" || { console; fail "the VM stopped before its init had finished"; }
echo "--- what the VM reported:"
cat "$work/results.log"

# section NAME: the lines under the marker "@@ NAME".
section() { awk -v m="@@ $1" '$0 == m { on = 1; next } /^@@ / { on = 0 } on' "$work/results.log"; }
value() { sed -n "s/^@@ $1 //p" "$work/results.log"; }

section pci >"$work/pci.txt"
missing=$(grep -vxF -f "$work/pci.txt" "$here/devices.txt" || true)
[ -z "$missing" ] || fail "the VM's sysfs lacks the PCI functions QEMU was given: $missing"

# The blocks that the VM's sysfs calls for: its display functions (class 03), in path order.
LC_ALL=C sort -k 5 "$work/pci.txt" | while read -r name class vendor device path; do
  case $class in 0x03*) ;; *) continue ;; esac
  bdf=${name#*:}
  bus=${bdf%%:*}
  df=${bdf#*:}
  printf 'Video device config - phys path: %s\n\tpci bus/device/function: 0x%.2x/0x%.2x/0x%.2x\n' \
    "${path#/sys}" "0x$bus" "0x${df%.*}" "0x${df#*.}"
  printf '\tdevice config vendor-id/device-id: 0x%.4x/0x%.4x\n' "$vendor" "$device"
done >"$work/from_sysfs.txt"

section 'root stdout' >"$work/root.txt"
[ "$(value 'root status')" = "0" ] || fail "glimmet as root: exit $(value 'root status')"
[ -z "$(section 'root stderr')" ] || fail "glimmet as root wrote errors: $(section 'root stderr')"
diff -u "$here/expected.txt" "$work/root.txt" ||
  fail "glimmet's output in the VM (+) is not the blocks for the devices QEMU was given (-)"
diff -u "$work/from_sysfs.txt" "$work/root.txt" ||
  fail "glimmet's output in the VM (+) is not what the VM's sysfs says (-)"

uid=$(value 'nobody uid')
[ -n "$uid" ] && [ "$uid" != 0 ] || fail "su gave a real user id of '$uid', not another user's"
[ "$(value 'nobody status')" = "255" ] || fail "glimmet as user $uid: exit $(value 'nobody status')"
[ "$(section 'nobody stderr')" = "Sorry, must be executed by super-user" ] ||
  fail "glimmet as user $uid wrote: $(section 'nobody stderr')"
[ -z "$(section 'nobody stdout')" ] || fail "glimmet as user $uid printed: $(section 'nobody stdout')"
echo "glimmet under QEMU: ok"
