#!/usr/bin/env bash
# A throw-away qemu guest running Debian's own kernel, for tests that need a
# real kernel HID stack (uhid, hidraw) without touching the machine's own.
#
#   kernel_vm.sh probe              exit 0 when qemu can start a VM here, 77 when not
#   kernel_vm.sh image DIR          build the guest image (kernel + initramfs) in DIR
#   kernel_vm.sh run DIR CMD...     boot it and run CMD (an absolute path) as root;
#                                   exits with CMD's exit code
#   kernel_vm.sh test DIR CMD...    probe, image, run; 77 (skipped) only when the
#                                   probe finds that qemu cannot start at all
#
# The guest is the host's own root filesystem, shared read-only over 9p, so CMD
# and its libraries run as they are on the host. The kernel comes from the
# package that linux-image-amd64 depends on, downloaded with apt-get and
# unpacked, never installed; downloads are kept in $ZEL_VM_CACHE (default
# ~/.cache/zel-vm). The kernel is booted under software emulation (TCG)
# through its PVH entry point, which needs the uncompressed image.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
CACHE="${ZEL_VM_CACHE:-}"
[ -n "$CACHE" ] || CACHE="${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/zel-vm"
QEMU="${ZEL_VM_QEMU:-qemu-system-x86_64}"
RUN_TIMEOUT="${ZEL_VM_TIMEOUT:-600}"

# The modules the guest loads, with their dependencies: the 9p share over
# virtio-pci, the HID core (hidraw is built into it), the generic HID driver
# (without it no hidraw node appears) and uhid.
MODULES=(virtio_pci 9pnet_virtio 9p hid hid_generic uhid)

log() { echo "kernel-vm: $*" >&2; }
die() { log "$*"; exit 1; }

need() {
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || die "$tool not found (apt-get install -y qemu-system-x86 busybox-static kmod xz-utils)"
    done
}

qemu_base() {
    echo "$QEMU" -accel tcg -machine pc -nodefaults -no-user-config -display none -no-reboot
}

cmd_probe() {
    if ! command -v "$QEMU" >/dev/null 2>&1; then
        log "$QEMU is not installed"
        return 77
    fi
    # A VM created and left paused, then quit through the monitor: proves that
    # qemu can set up a machine here, and nothing more.
    local out
    if ! out=$(echo quit | timeout -k 5 60 $(qemu_base) -m 64 -S -monitor stdio -serial none 2>&1); then
        log "$QEMU cannot start a VM on this machine:"
        echo "$out" >&2
        return 77
    fi
    return 0
}

kernel_version() {
    local version
    version=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-/ {print $2; exit}' || true)
    if [ -z "$version" ]; then
        log "no package list knows linux-image-amd64; running apt-get update"
        apt-get update -qq >&2 || die "apt-get update failed"
        version=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-/ {print $2; exit}' || true)
    fi
    [ -n "$version" ] || die "cannot tell which kernel linux-image-amd64 depends on"
    echo "${version#linux-image-}"
}

# Unpacks the kernel package into $CACHE/kernel-VERSION: vmlinux, the modules
# the guest needs, and their load order. Done once per kernel version.
fetch_kernel() {
    local kver="$1" dest="$CACHE/kernel-$kver"
    [ -f "$dest/ready" ] && return 0
    need apt-get dpkg-deb depmod modprobe xz
    mkdir -p "$CACHE"
    local work
    work=$(mktemp -d "$CACHE/.work.XXXXXX")
    log "fetching linux-image-$kver (once; kept in $CACHE)"
    (cd "$work" && apt-get download -q -o APT::Sandbox::User=root "linux-image-$kver" >&2) ||
        die "apt-get download linux-image-$kver failed"
    dpkg-deb -x "$work"/linux-image-"$kver"_*.deb "$work/root"
    depmod -b "$work/root" "$kver"
    mkdir -p "$work/kernel/modules"

    # The bzImage carries the kernel as an xz stream; qemu's PVH boot wants it
    # unpacked. The stream starts at the first xz magic.
    local bz="$work/root/boot/vmlinuz-$kver" offset
    offset=$(LC_ALL=C grep -obUaP '\xFD7zXZ\x00' "$bz" | head -1 | cut -d: -f1)
    [ -n "$offset" ] || die "no xz stream in $bz"
    # xz stops reading at the stream's end, which may cut tail off: not an error.
    (tail -c +$((offset + 1)) "$bz" || true) | xz -dc --single-stream >"$work/kernel/vmlinux" ||
        die "cannot unpack the kernel image"

    local seen=" " module path base
    for module in "${MODULES[@]}"; do
        while read -r path; do
            base=$(basename "$path")
            case "$seen" in *" $base "*) continue ;; esac
            seen="$seen$base "
            case "$base" in
                *.ko) cp "$path" "$work/kernel/modules/$base" ;;
                *.ko.xz) base="${base%.xz}"; xz -dc "$path" >"$work/kernel/modules/$base" ;;
                *) die "cannot load module file $base" ;;
            esac
            echo "$base" >>"$work/kernel/modules/order"
        done < <(modprobe -d "$work/root" -S "$kver" --show-depends "$module" | awk '$1 == "insmod" {print $2}')
    done
    rm -rf "$dest"
    mv "$work/kernel" "$dest"
    touch "$dest/ready"
    rm -rf "$work"
    # Kernels of earlier point releases are no longer wanted.
    local old
    for old in "$CACHE"/kernel-*; do
        [ "$old" = "$dest" ] || rm -rf "$old"
    done
}

cmd_image() {
    local dir="$1"
    need busybox
    dpkg-query -W -f='${Status}' busybox-static 2>/dev/null | grep -q "install ok installed" ||
        die "busybox-static is needed (the guest has no libraries before the host root is mounted)"
    local kver
    kver=$(kernel_version)
    fetch_kernel "$kver"
    mkdir -p "$dir"
    local stage="$dir/initramfs.d"
    rm -rf "$stage"
    mkdir -p "$stage/bin"
    cp "$(command -v busybox)" "$stage/bin/busybox"
    cp "$HERE/guest_init" "$stage/init"
    chmod 755 "$stage/init"
    cp -r "$CACHE/kernel-$kver/modules" "$stage/modules"
    (cd "$stage" && find . | busybox cpio -o -H newc -R 0:0 2>/dev/null) >"$dir/initramfs.cpio.tmp"
    mv "$dir/initramfs.cpio.tmp" "$dir/initramfs.cpio"
    rm -rf "$stage"
    ln -sfn "$CACHE/kernel-$kver/vmlinux" "$dir/vmlinux"
    echo "$kver" >"$dir/kernel-version"
}

cmd_run() {
    local dir="$1"
    shift
    [ $# -gt 0 ] || die "run: no command given"
    [ -f "$dir/initramfs.cpio" ] && [ -e "$dir/vmlinux" ] || die "run: no guest image in $dir (kernel_vm.sh image $dir)"
    need "$QEMU" timeout
    case "$1" in /*) ;; *) die "run: the command must be an absolute path: $1" ;; esac

    local results
    results=$(mktemp -d "$dir/run.XXXXXX")
    {
        echo "#!/bin/sh"
        echo "# Written by kernel_vm.sh; run by the guest's init inside the host root."
        printf 'cd %q 2>/dev/null || cd /\n' "$PWD"
        echo "export ZEL_VM_GUEST=1 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root"
        printf '%q ' "$@"
        echo
        echo 'echo $? >/run/zel/rc'
    } >"$results/cmd.sh"

    log "booting $(cat "$dir/kernel-version" 2>/dev/null || echo '?') under TCG"
    local status=0
    # qemu may pause instead of exiting after an internal error, hence timeout.
    timeout -k 10 "$RUN_TIMEOUT" $(qemu_base) -m 512 -smp 2 \
        -kernel "$dir/vmlinux" -initrd "$dir/initramfs.cpio" \
        -append "console=ttyS0 loglevel=4 panic=-1 rdinit=/init" \
        -serial stdio \
        -virtfs "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap" \
        -virtfs "local,path=$results,mount_tag=results,security_model=none,multidevs=remap" \
        </dev/null | tr -d '\r' || status=$?
    if [ ! -f "$results/rc" ]; then
        rm -rf "$results"
        [ "$status" -eq 124 ] && die "the guest did not finish within ${RUN_TIMEOUT}s"
        die "the guest stopped without running the command (qemu status $status)"
    fi
    local rc
    rc=$(cat "$results/rc")
    rm -rf "$results"
    # 77 is reserved for "qemu cannot start"; a command's own 77 is a failure.
    [ "$rc" -eq 77 ] && die "the command exited with 77, taken as a failure"
    return "$rc"
}

cmd_test() {
    local dir="$1"
    shift
    local probe=0
    cmd_probe || probe=$?
    if [ "$probe" -eq 77 ]; then
        cat >&2 <<'EOF'
########################################################################
##  WARNING: KERNEL VM TEST SKIPPED - qemu cannot start a VM here.    ##
##  The shipped library was NOT exercised on a real kernel HID stack. ##
########################################################################
EOF
        return 77
    fi
    cmd_image "$dir"
    cmd_run "$dir" "$@"
}

[ $# -ge 1 ] || die "usage: kernel_vm.sh probe | image DIR | run DIR CMD... | test DIR CMD..."
verb="$1"
shift
case "$verb" in
    probe) cmd_probe ;;
    image) [ $# -eq 1 ] || die "usage: kernel_vm.sh image DIR"; cmd_image "$1" ;;
    run) [ $# -ge 2 ] || die "usage: kernel_vm.sh run DIR CMD..."; cmd_run "$@" ;;
    test) [ $# -ge 2 ] || die "usage: kernel_vm.sh test DIR CMD..."; cmd_test "$@" ;;
    *) die "unknown verb $verb" ;;
esac
