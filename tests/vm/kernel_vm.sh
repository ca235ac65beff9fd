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
# $ZEL_VM_ARCH picks the guest: amd64 (the default), arm64 or armhf.
# $ZEL_VM_MODULES, the modules the guest loads (their dependencies come
# along), and $ZEL_VM_MODULE_ARGS, their arguments as MODULE.PARAM=VALUE
# words, are the same on every architecture; see GUEST_MODULES below.
# $ZEL_VM_CLOCK, seconds since 1970, reaches CMD's environment (the kernel
# scenario then sets the guest's wall clock to it), and so do $ZEL_VM_HOSTS
# (the wheel hosts the scenario runs on) and $ZEL_VM_TRACE.
#
# amd64: the guest is the host's own root filesystem, shared read-only over
# 9p, so CMD and its libraries run as they are on the host. The kernel is
# booted through its PVH entry point, which needs the uncompressed image.
#
# arm64, armhf: CMD is an ARM program of a cross build. The initramfs carries
# the guest's static busybox and, at their own paths, CMD, the libraries it
# names (from its RUNPATH, else from the ARM sysroot of scripts/arm-sysroot.sh,
# $ZEL_VM_SYSROOT) and the dynamic loader; the exit code comes back on the
# serial console. qemu-system-aarch64 / qemu-system-arm, machine "virt".
#
# The kernel comes from the package that Debian's linux-image-FLAVOUR depends
# on (amd64, arm64, armmp-lpae), downloaded with apt-get (for ARM through the
# private apt state of arm-sysroot.sh) and unpacked, never installed; downloads
# are kept in $ZEL_VM_CACHE (default ~/.cache/zel_filter/vm). Every guest runs
# under software emulation (TCG).
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ARM_SYSROOT_SH="$HERE/../../scripts/arm-sysroot.sh"
CACHE="${ZEL_VM_CACHE:-}"
[ -n "$CACHE" ] || CACHE="${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/zel_filter/vm"
ARCH="${ZEL_VM_ARCH:-amd64}"
# Safety nets only: a run waits for the guest's "zel-vm: guest up" line, then
# for the command to end; TCG on two loaded cores can be many times slower
# than here.
BOOT_TIMEOUT="${ZEL_VM_BOOT_TIMEOUT:-900}"
RUN_TIMEOUT="${ZEL_VM_TIMEOUT:-1800}"

# The modules every guest loads, with their dependencies: the HID core
# (hidraw is built into it), the generic HID driver (without it no hidraw node
# appears), uhid; the USB HID driver, dummy_hcd (a USB device controller wired
# to a host controller, one pair per num), the gadget framework and
# FunctionFS, for wheels on USB. A missing module fails the image.
GUEST_MODULES=(${ZEL_VM_MODULES:-hid hid_generic uhid usbhid dummy_hcd libcomposite usb_f_fs})
GUEST_MODULE_ARGS=(${ZEL_VM_MODULE_ARGS-dummy_hcd.num=4})

# Per guest: qemu and its machine, the kernel flavour, the serial console, and
# the modules the guest needs before the others (on amd64 the 9p share over
# virtio-pci).
case "$ARCH" in
    amd64)
        QEMU_DEFAULT=qemu-system-x86_64
        MACHINE=(-machine pc)
        FLAVOUR=amd64
        CONSOLE=ttyS0
        # TCG on a loaded host can miss the kernel's check that the 8254
        # timer ticks through the IO-APIC, which then panics the boot.
        KERNEL_ARGS=(no_timer_check)
        TRIPLE=x86_64-linux-gnu
        BOOT_MODULES=(virtio_pci 9pnet_virtio 9p)
        ;;
    arm64)
        QEMU_DEFAULT=qemu-system-aarch64
        MACHINE=(-machine virt -cpu cortex-a57)
        FLAVOUR=arm64
        CONSOLE=ttyAMA0
        # The generic timer: no calibration, nothing timed at boot to miss.
        KERNEL_ARGS=()
        TRIPLE=aarch64-linux-gnu
        BOOT_MODULES=()
        ;;
    armhf)
        # The LPAE kernel, as on the Raspberry Pi 2 and later; cortex-a15 has LPAE.
        QEMU_DEFAULT=qemu-system-arm
        MACHINE=(-machine virt,highmem=off -cpu cortex-a15)
        FLAVOUR=armmp-lpae
        CONSOLE=ttyAMA0
        KERNEL_ARGS=()
        TRIPLE=arm-linux-gnueabihf
        BOOT_MODULES=()
        ;;
    *) echo "kernel-vm: unknown ZEL_VM_ARCH '$ARCH' (amd64, arm64 or armhf)" >&2; exit 1 ;;
esac
QEMU="${ZEL_VM_QEMU:-$QEMU_DEFAULT}"
MODULES=("${BOOT_MODULES[@]}" "${GUEST_MODULES[@]}")

log() { echo "kernel-vm: $*" >&2; }
die() { log "$*"; exit 1; }

need() {
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || die "$tool not found (apt-get install -y qemu-system-x86 qemu-system-arm busybox-static kmod xz-utils binutils)"
    done
}

qemu_base() {
    echo "$QEMU" -accel tcg "${MACHINE[@]}" -nodefaults -no-user-config -display none -no-reboot
}

cmd_probe() {
    if ! command -v "$QEMU" >/dev/null 2>&1; then
        log "$QEMU is not installed"
        return 77
    fi
    # A VM created and left paused, then quit through the monitor: proves that
    # qemu can set up a machine here, and nothing more. It quits as soon as
    # the monitor reads "quit"; the bound is a safety net (a timeout here would
    # read as "cannot start" and skip the kernel tests).
    local out
    if ! out=$(echo quit | timeout -k 5 300 $(qemu_base) -m 64 -S -monitor stdio -serial none 2>&1); then
        log "$QEMU cannot start a VM on this machine:"
        echo "$out" >&2
        return 77
    fi
    return 0
}

# apt-cache of the guest's architecture: the machine's own for amd64, the
# private state of arm-sysroot.sh for ARM.
guest_apt_cache() {
    if [ "$ARCH" = amd64 ]; then
        apt-cache "$@"
    else
        bash "$ARM_SYSROOT_SH" apt-cache "$@"
    fi
}

kernel_version() {
    local meta="linux-image-$FLAVOUR" version
    [ "$ARCH" = amd64 ] || meta="$meta:$ARCH"
    version=$(guest_apt_cache depends "$meta" 2>/dev/null | awk '/Depends: linux-image-/ {print $2; exit}' || true)
    if [ -z "$version" ] && [ "$ARCH" = amd64 ]; then
        log "no package list knows $meta; running apt-get update"
        apt-get update -qq >&2 || die "apt-get update failed"
        version=$(apt-cache depends "$meta" 2>/dev/null | awk '/Depends: linux-image-/ {print $2; exit}' || true)
    fi
    [ -n "$version" ] || die "cannot tell which kernel $meta depends on"
    version="${version%%:*}"
    echo "${version#linux-image-}"
}

# Unpacks the kernel package into $CACHE/linux-VERSION: the image qemu boots
# and, for ARM, the guest's static busybox; the package itself is kept there
# for the module sets. Done once per kernel version.
fetch_kernel() {
    local kver="$1" dest="$CACHE/linux-$kver"
    [ -f "$dest/ready" ] && return 0
    need apt-get dpkg-deb xz
    mkdir -p "$CACHE"
    local work
    work=$(mktemp -d "$CACHE/.work.XXXXXX")
    log "fetching linux-image-$kver (once; kept in $CACHE)"
    mkdir -p "$work/kernel"
    if [ "$ARCH" = amd64 ]; then
        (cd "$work" && apt-get download -q -o APT::Sandbox::User=root "linux-image-$kver" >&2) ||
            die "apt-get download linux-image-$kver failed"
    else
        bash "$ARM_SYSROOT_SH" download "$ARCH" "$work" "linux-image-$kver" busybox-static ||
            die "cannot download linux-image-$kver and busybox-static for $ARCH"
        dpkg-deb -x "$work"/busybox-static_*.deb "$work/busybox"
        cp "$work/busybox/bin/busybox" "$work/kernel/busybox"
    fi
    mv "$work"/linux-image-"$kver"_*.deb "$work/kernel/package.deb"
    dpkg-deb --fsys-tarfile "$work/kernel/package.deb" | tar -x -C "$work" "./boot/vmlinuz-$kver" ||
        die "no kernel image in linux-image-$kver"

    local vmlinuz="$work/boot/vmlinuz-$kver"
    if [ "$ARCH" = amd64 ]; then
        # The bzImage carries the kernel as an xz stream; qemu's PVH boot wants
        # it unpacked. The stream starts at the first xz magic.
        local offset
        offset=$(LC_ALL=C grep -obUaP '\xFD7zXZ\x00' "$vmlinuz" | head -1 | cut -d: -f1)
        [ -n "$offset" ] || die "no xz stream in $vmlinuz"
        # xz stops reading at the stream's end, which may cut tail off: not an error.
        (tail -c +$((offset + 1)) "$vmlinuz" || true) | xz -dc --single-stream >"$work/kernel/image" ||
            die "cannot unpack the kernel image"
    else
        # qemu boots the arm64 Image and the 32-bit zImage as they are.
        cp "$vmlinuz" "$work/kernel/image"
    fi
    rm -rf "$dest"
    mv "$work/kernel" "$dest"
    touch "$dest/ready"
    rm -rf "$work"
    # Kernels of earlier point releases are no longer wanted.
    local old
    for old in "$CACHE"/linux-*-"$FLAVOUR"; do
        [ "$old" = "$dest" ] || rm -rf "$old"
    done
}

# The guest's modules for MODULES and GUEST_MODULE_ARGS, in load order, each
# line of "order" a file and its arguments; made once per set from the kept
# package. Prints the set's directory.
module_set() {
    local kver="$1" key
    key=$(printf '%s\n' "${MODULES[*]}" "${GUEST_MODULE_ARGS[*]}" | sha256sum | cut -c1-12)
    local dest="$CACHE/linux-$kver/modules-$key"
    if [ ! -f "$dest/ready" ]; then
        need dpkg-deb depmod modprobe xz
        local work
        work=$(mktemp -d "$CACHE/.work.XXXXXX")
        dpkg-deb -x "$CACHE/linux-$kver/package.deb" "$work/root"
        depmod -b "$work/root" "$kver"
        mkdir -p "$work/modules"
        : >"$work/modules/order"
        local seen=" " module path base name word args
        for module in "${MODULES[@]}"; do
            modprobe -d "$work/root" -S "$kver" --show-depends "$module" >/dev/null 2>&1 ||
                die "linux-image-$kver has no module $module (ZEL_VM_MODULES)"
            while read -r path; do
                base=$(basename "$path")
                case "$seen" in *" $base "*) continue ;; esac
                seen="$seen$base "
                case "$base" in
                    *.ko) cp "$path" "$work/modules/$base" ;;
                    *.ko.xz) base="${base%.xz}"; xz -dc "$path" >"$work/modules/$base" ;;
                    *) die "cannot load module file $base" ;;
                esac
                name="${base%.ko}"
                args=""
                for word in "${GUEST_MODULE_ARGS[@]}"; do
                    [ "${word%%.*}" = "$name" ] || [ "${word%%.*}" = "${name//-/_}" ] || continue
                    args="$args ${word#*.}"
                done
                echo "$base$args" >>"$work/modules/order"
            done < <(modprobe -d "$work/root" -S "$kver" --show-depends "$module" | awk '$1 == "insmod" {print $2}')
        done
        touch "$work/modules/ready"
        rm -rf "$dest"
        mv "$work/modules" "$dest"
        rm -rf "$work"
    fi
    echo "$dest"
}

cmd_image() {
    local dir="$1"
    if [ "$ARCH" = amd64 ]; then
        need busybox
        dpkg-query -W -f='${Status}' busybox-static 2>/dev/null | grep -q "install ok installed" ||
            die "busybox-static is needed (the guest has no libraries before the host root is mounted)"
    fi
    local kver
    kver=$(kernel_version)
    fetch_kernel "$kver"
    mkdir -p "$dir"
    local stage="$dir/initramfs.d"
    rm -rf "$stage"
    mkdir -p "$stage/bin"
    if [ "$ARCH" = amd64 ]; then
        cp "$(command -v busybox)" "$stage/bin/busybox"
    else
        cp "$CACHE/linux-$kver/busybox" "$stage/bin/busybox"
    fi
    cp "$HERE/guest_init" "$stage/init"
    chmod 755 "$stage/init"
    local modules
    modules=$(module_set "$kver")
    cp -r "$modules" "$stage/modules"
    rm -f "$stage/modules/ready"
    make_cpio "$stage" >"$dir/initramfs.cpio.tmp"
    mv "$dir/initramfs.cpio.tmp" "$dir/initramfs.cpio"
    rm -rf "$stage"
    ln -sfn "$CACHE/linux-$kver/image" "$dir/kernel"
    echo "$kver" >"$dir/kernel-version"
    echo "$ARCH" >"$dir/arch"
}

# The tree below DIR as a newc archive owned by root. Archives concatenated
# make one initramfs, so a run adds its command to the image as a second one.
make_cpio() {
    local tool=(cpio)
    command -v cpio >/dev/null 2>&1 || tool=(busybox cpio)
    (cd "$1" && find . | "${tool[@]}" -o -H newc -R 0:0 2>/dev/null)
}

# Copies the ARM program FILE into STAGE at its own path, with every library
# it needs, recursively, and its dynamic loader: a library is looked up in the
# RUNPATH of the object that names it (host paths, kept as they are), then in
# the sysroot's library directories (put at the same place in the guest).
pack_program() {
    local stage="$1" sysroot="$2" file="$3"
    need readelf
    [ -f "$file" ] || die "run: no such program $file"
    local queue=("$file") seen=" " object
    install -D -m 755 "$file" "$stage$file"
    local interp
    interp=$(readelf -l "$file" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
    if [ -n "$interp" ]; then
        [ -e "$sysroot$interp" ] || die "run: the sysroot has no $interp"
        install -D -m 755 "$(readlink -f "$sysroot$interp")" "$stage$interp"
    fi
    while [ ${#queue[@]} -gt 0 ]; do
        object="${queue[0]}"
        queue=("${queue[@]:1}")
        local dynamic runpath needed dirs=() d found
        dynamic=$(readelf -d "$object")
        runpath=$(sed -n 's/.*(R[UN]*PATH).*\[\(.*\)\]$/\1/p' <<<"$dynamic" | head -1)
        runpath="${runpath//\$ORIGIN/$(dirname "$object")}"
        IFS=: read -r -a dirs <<<"$runpath"
        for needed in $(sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' <<<"$dynamic"); do
            case "$seen" in *" $needed "*) continue ;; esac
            seen="$seen$needed "
            found=""
            for d in "${dirs[@]}"; do
                if [ "${d#/}" != "$d" ] && [ -e "$d/$needed" ]; then
                    install -D -m 644 "$(readlink -f "$d/$needed")" "$stage$d/$needed"
                    found="$d/$needed"
                    break
                fi
            done
            if [ -z "$found" ]; then
                for d in "/lib/$TRIPLE" "/usr/lib/$TRIPLE" /lib /usr/lib; do
                    if [ -e "$sysroot$d/$needed" ]; then
                        install -D -m 644 "$(readlink -f "$sysroot$d/$needed")" "$stage$d/$needed"
                        found="$sysroot$d/$needed"
                        break
                    fi
                done
            fi
            [ -n "$found" ] || die "run: $needed (needed by $object) is in neither its RUNPATH nor $sysroot"
            queue+=("$(readlink -f "$found")")
        done
    done
}

cmd_run() {
    local dir="$1"
    shift
    [ $# -gt 0 ] || die "run: no command given"
    [ -f "$dir/initramfs.cpio" ] && [ -e "$dir/kernel" ] || die "run: no guest image in $dir (kernel_vm.sh image $dir)"
    [ "$(cat "$dir/arch" 2>/dev/null)" = "$ARCH" ] || die "run: the image in $dir is not for $ARCH (kernel_vm.sh image $dir)"
    need "$QEMU"
    case "$1" in /*) ;; *) die "run: the command must be an absolute path: $1" ;; esac

    local results
    results=$(mktemp -d "$dir/run.XXXXXX")
    {
        echo "#!/bin/sh"
        echo "# Written by kernel_vm.sh; run by the guest's init."
        printf 'cd %q 2>/dev/null || cd /\n' "$PWD"
        echo "export ZEL_VM_GUEST=1 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root"
        local var
        for var in ZEL_VM_CLOCK ZEL_VM_HOSTS ZEL_VM_TRACE; do
            [ -z "${!var:-}" ] || printf 'export %s=%q\n' "$var" "${!var}"
        done
        printf '%q ' "$@"
        echo
        if [ "$ARCH" = amd64 ]; then
            echo 'echo $? >/run/zel/rc'
        else
            echo 'echo "zel-vm: command exit status $?"'
        fi
    } >"$results/cmd.sh"

    local initrd="$dir/initramfs.cpio" share=()
    if [ "$ARCH" = amd64 ]; then
        share=(-virtfs "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap"
               -virtfs "local,path=$results,mount_tag=results,security_model=none,multidevs=remap")
    else
        # The command and its libraries travel in the initramfs.
        local sysroot="${ZEL_VM_SYSROOT:-}"
        [ -n "$sysroot" ] || sysroot=$(bash "$ARM_SYSROOT_SH" sysroot "$ARCH")
        local stage="$results/stage"
        pack_program "$stage" "$sysroot" "$1"
        install -D -m 755 "$results/cmd.sh" "$stage/zel/cmd.sh"
        make_cpio "$stage" | cat "$dir/initramfs.cpio" - >"$results/initramfs.cpio"
        rm -rf "$stage"
        initrd="$results/initramfs.cpio"
    fi

    log "booting $(cat "$dir/kernel-version" 2>/dev/null || echo '?') under TCG"
    # The serial console comes through a FIFO, line by line: the boot has
    # BOOT_TIMEOUT seconds to show the guest's "guest up" line, the command
    # RUN_TIMEOUT seconds from then. qemu may pause instead of exiting after
    # an internal error: it is ended when a bound passes.
    mkfifo "$results/serial"
    $(qemu_base) -m 512 -smp 2 \
        -kernel "$dir/kernel" -initrd "$initrd" \
        -append "console=$CONSOLE loglevel=4 panic=-1 rdinit=/init ${KERNEL_ARGS[*]}" \
        -serial stdio "${share[@]}" \
        </dev/null >"$results/serial" &
    local qemu=$! serial line got up=0 left late="" status=0
    exec {serial}<"$results/serial"
    local until=$((SECONDS + BOOT_TIMEOUT))
    while :; do
        left=$((until - SECONDS))
        if [ "$left" -le 0 ]; then
            [ "$up" -eq 1 ] && late="the command did not finish within ${RUN_TIMEOUT}s of the guest coming up"
            [ "$up" -eq 1 ] || late="the guest did not come up within ${BOOT_TIMEOUT}s"
            break
        fi
        line=""
        got=0
        IFS= read -r -t "$left" -u "$serial" line || got=$?
        if [ "$got" -eq 0 ] || [ -n "$line" ]; then
            line=${line//$'\r'/}
            printf '%s\n' "$line" | tee -a "$results/console"
            if [ "$up" -eq 0 ] && [[ $line == *"zel-vm: guest up"* ]]; then
                up=1
                until=$((SECONDS + RUN_TIMEOUT))
            fi
        fi
        # Above 128 the bound has passed, which the loop's top tells; 1 is
        # the end of the console: the guest has powered off.
        [ "$got" -eq 0 ] || [ "$got" -gt 128 ] || break
    done
    if [ -n "$late" ]; then
        kill "$qemu" 2>/dev/null || true
    fi
    exec {serial}<&-
    wait "$qemu" || status=$?
    if [ "$ARCH" != amd64 ]; then
        grep -ao 'zel-vm: command exit status [0-9]*' "$results/console" | tail -1 |
            sed 's/.* //' >"$results/rc.tmp" || true
        [ -s "$results/rc.tmp" ] && mv "$results/rc.tmp" "$results/rc"
    fi
    if [ ! -f "$results/rc" ]; then
        rm -rf "$results"
        [ -n "$late" ] && die "$late"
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
