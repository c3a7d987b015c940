#!/usr/bin/env bash
# One case of the real-kernel job: Debian's own kernel booted under QEMU with an initramfs that
# holds its USB gadget, storage and sg modules, the gadget program (the display device on
# dummy_hcd), the Release zolt with its bulk bridge, udev with the project's rule, and the guest
# side of the cases (guest/). The guest prints one verdict line on its serial console; this
# script waits for it, within a time limit, and exits 0 for PASS and 1 for anything else, a
# guest that never gave a verdict included.
#
#   run.sh CASE ZOLT_DIR GADGET      ZOLT_DIR: the release build's tools/zolt (zolt, libhxbridge.so)
#
# Environment: ZOLT_KERNEL (default build/kernel/current, what scripts/setup.sh kernel fetched),
# ZOLT_KERNEL_ACCEL (tcg, the default, or kvm), ZOLT_KERNEL_TIMEOUT (seconds, default 300),
# ZOLT_KERNEL_KEEP (a folder that keeps the serial log and the initramfs).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
case_name=${1:?case}
zolt_dir=${2:?zolt dir}
gadget=${3:?gadget}
kernel=${ZOLT_KERNEL:-$root/build/kernel/current}
accel=${ZOLT_KERNEL_ACCEL:-tcg}
limit=${ZOLT_KERNEL_TIMEOUT:-300}

fail() {
  echo "kernel job: $*" >&2
  exit 1
}

# A machine that cannot run the job says why and fails; it never passes by doing nothing.
command -v qemu-system-x86_64 >/dev/null || fail "qemu-system-x86_64 is missing: run bash scripts/setup.sh kernel"
command -v cpio >/dev/null || fail "cpio is missing: run bash scripts/setup.sh kernel"
busybox=/bin/busybox
[[ -x $busybox ]] && file_is_static=$(ldd "$busybox" 2>&1 || true)
[[ ${file_is_static:-} == *"not a dynamic executable"* ]] || fail "$busybox is not busybox-static's: run bash scripts/setup.sh kernel"
[[ -e $kernel/.complete ]] || fail "no guest kernel at $kernel: run bash scripts/setup.sh kernel"
release=$(basename "$(ls -d "$kernel"/lib/modules/*/ | head -n 1)")
vmlinuz=$kernel/boot/vmlinuz-$release
[[ -f $vmlinuz ]] || fail "no $vmlinuz"
[[ -x $zolt_dir/zolt && -f $zolt_dir/libhxbridge.so ]] || fail "no zolt and libhxbridge.so in $zolt_dir (cmake --build --preset release)"
[[ -x $gadget ]] || fail "no gadget program at $gadget"
if [[ $accel == kvm && ! -w /dev/kvm ]]; then
  fail "ZOLT_KERNEL_ACCEL=kvm but /dev/kvm is not usable here"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zolt-kernel.XXXXXX")
trap 'rm -rf "$work"' EXIT
tree=$work/root
mkdir -p "$tree"/{bin,sbin,etc,proc,sys,dev,tmp,run,opt/zolt,zolt,lib/modules,home/user}

cp "$busybox" "$tree/bin/busybox"
for applet in sh mount; do ln -s busybox "$tree/bin/$applet"; done

# The modules in the order the kernel needs them, each with what it depends on.
modules=(configfs dummy_hcd libcomposite usb_f_fs usb-storage sg xhci_pci)
: >"$tree/zolt/modules"
for module in "${modules[@]}"; do
  modprobe -d "$kernel" -S "$release" --show-depends "$module" | while read -r verb path _; do
    [[ $verb == insmod ]] || continue
    relative=${path#"$kernel"/}
    grep -qxF "/$relative" "$tree/zolt/modules" && continue
    mkdir -p "$tree/$(dirname "$relative")"
    cp "$path" "$tree/$relative"
    echo "/$relative" >>"$tree/zolt/modules"
  done
done

# Programs with the shared objects they load, at the paths the host has them.
copy_with_libraries() {
  local file=$1 target=${2:-$1}
  mkdir -p "$tree/$(dirname "$target")"
  cp -L "$file" "$tree/$target"
  ldd "$file" 2>/dev/null | grep -oE '/[^ ]+\.so[^ ]*' | while read -r lib; do
    [[ -e $tree/$lib ]] && continue
    mkdir -p "$tree/$(dirname "$lib")"
    cp -L "$lib" "$tree/$lib"
  done
}
copy_with_libraries "$zolt_dir/zolt" /opt/zolt/zolt
copy_with_libraries "$zolt_dir/libhxbridge.so" /opt/zolt/libhxbridge.so
# Opened by name at run time, so no ldd lists it.
copy_with_libraries /lib/x86_64-linux-gnu/libudev.so.1
copy_with_libraries /lib/systemd/systemd-udevd
copy_with_libraries /bin/udevadm
copy_with_libraries /lib/x86_64-linux-gnu/libgcc_s.so.1
mkdir -p "$tree/lib/udev/rules.d" "$tree/etc/udev"
cp /lib/udev/rules.d/50-udev-default.rules "$tree/lib/udev/rules.d/"
cp "$root/linux/60-zoltapi.rules" "$tree/lib/udev/rules.d/"
cp "$gadget" "$tree/opt/zolt/zolt-gadget"
cp "$here/guest/init" "$tree/init"
cp "$here/guest/cases.sh" "$tree/zolt/cases.sh"
chmod 755 "$tree/init"

cat >"$tree/etc/passwd" <<'EOF'
root:x:0:0:root:/root:/bin/sh
user:x:1000:1000:a user of the display:/home/user:/bin/sh
EOF
cat >"$tree/etc/group" <<'EOF'
root:x:0:
disk:x:6:
plugdev:x:46:user
user:x:1000:
EOF
chown 1000:1000 "$tree/home/user"

(cd "$tree" && find . -print0 | cpio --null -o -H newc --quiet) | gzip -1 >"$work/initramfs.gz"

console=$work/console.log
qemu=(qemu-system-x86_64 -machine q35,accel="$accel" -cpu max -m 512 -smp 1 -nographic -no-reboot
      -kernel "$vmlinuz" -initrd "$work/initramfs.gz"
      -append "console=ttyS0 panic=-1 loglevel=4 zolt.case=$case_name"
      -device qemu-xhci,id=xhci -serial "file:$console" -monitor none -display none -net none)
if [[ $case_name == second-disk ]]; then
  # Another disk on a real host controller beside the display: a QEMU USB stick.
  truncate -s 8M "$work/stick.raw"
  qemu+=(-drive if=none,id=stick,format=raw,file="$work/stick.raw" -device usb-storage,bus=xhci.0,drive=stick)
fi

start=$SECONDS
status=0
timeout --kill-after=10 "$limit" "${qemu[@]}" </dev/null >"$work/qemu.out" 2>&1 || status=$?
took=$((SECONDS - start))
if [[ -n ${ZOLT_KERNEL_KEEP:-} ]]; then
  mkdir -p "$ZOLT_KERNEL_KEEP"
  cp "$console" "$ZOLT_KERNEL_KEEP/$case_name.console.log"
fi

verdict=$(grep -a -m 1 '^ZOLT-KERNEL-VERDICT ' "$console" | tr -d '\r' || true)
if [[ -z $verdict ]]; then
  echo "kernel job: case $case_name gave no verdict in ${took}s (qemu exit $status)" >&2
  ((status == 124)) && echo "kernel job: the guest ran past the limit of ${limit}s" >&2
  cat "$work/qemu.out" >&2
  echo "--- the guest's console, last lines:" >&2
  tail -n 80 "$console" | tr -d '\r' >&2
  exit 1
fi
echo "$verdict (${took}s, $accel)"
# The figures a case counts, for scripts/noloss.sh.
grep -a '^SWEEP ' "$console" | tr -d '\r' | sed 's/^SWEEP /[ sweep    ] /' || true
if [[ $verdict != "ZOLT-KERNEL-VERDICT PASS"* ]]; then
  echo "--- the guest's report:" >&2
  sed -n '/^ZOLT-KERNEL-REPORT-BEGIN/,/^ZOLT-KERNEL-REPORT-END/p' "$console" | tr -d '\r' >&2
  exit 1
fi
