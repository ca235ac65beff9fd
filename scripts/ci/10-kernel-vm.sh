#!/usr/bin/env bash
# The shipped library on a real kernel HID stack: builds libZEL_filter.so and
# the kernel scenario, then runs the CTest label "vm", which boots Debian's own
# kernel in a small qemu guest and drives virtual wheels made through uhid and
# as USB gadgets behind usbhid (FunctionFS on dummy_hcd, with and without an
# interrupt OUT endpoint), then prints their figures side by side
# (tests/vm/, docs/internals/kernel-test.md). A few minutes from nothing; the kernel
# package is downloaded once and kept in ~/.cache/zel_filter/vm. The same
# test in arm64 and armhf guests runs from scripts/ci/15-arm.sh. A second
# guest runs both servers, udevd and zelwheel on one wheel
# (tests/vm/servers_scenario.py).
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive
BUILD="${ZEL_VM_BUILD_DIR:-build/vm}"

PACKAGES=(qemu-system-x86 busybox-static kmod xz-utils libhidapi-dev linux-libc-dev
          build-essential cmake ninja-build pkg-config libudev-dev libgtest-dev libgmock-dev
          udev python3 libboost-dev nlohmann-json3-dev libexpat1-dev libindi-dev indi-bin iproute2)
. "$(dirname "${BASH_SOURCE[0]}")/../lib/packages.sh"
zel_install_packages "${PACKAGES[@]}"

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZEL_BUILD_TOOLS=ON -DZEL_BUILD_BENCH=OFF -DZEL_BUILD_FUZZ=OFF -DZEL_BUILD_VM_TEST=ON
cmake --build "$BUILD" -j "$(nproc)" --target ZEL_filter kernel_scenario zel-alpaca indi_zel_wheel zelwheel

log="$BUILD/kernel-vm-ctest.log"
ctest --test-dir "$BUILD" -L vm --no-tests=error --output-on-failure -V 2>&1 | tee "$log"
if grep -q "Skipped" "$log"; then
  cat <<'EOF'

##########################################################################
##                                                                      ##
##   WARNING: the kernel VM test was SKIPPED: qemu cannot start a VM    ##
##   on this machine. libZEL_filter.so was NOT run on a real kernel.    ##
##                                                                      ##
##########################################################################

EOF
fi
