#!/usr/bin/env bash
# The SDK on ARM boards: cross-builds the library, the simulator build,
# zelwheel and the tests for arm64 and armhf with Debian's cross compilers
# over a sysroot of Debian's target packages (scripts/arm-sysroot.sh), runs the
# unit and stress suites under qemu-user, then the real-kernel scenario
# (tests/vm) in an arm64 and an armhf guest under qemu-system. The sysroots
# and the guests' kernels are downloaded once and kept in ~/.cache/zel_filter.
#
#   ZEL_ARM_ARCHES="arm64 armhf"   the targets (default both)
#   ZEL_ARM_BUILD_ROOT=build       the build directories are <root>/arm-<arch>
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

PACKAGES=(build-essential cmake ninja-build pkg-config binutils dpkg-dev
          g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user-static qemu-system-arm
          kmod xz-utils cpio linux-libc-dev)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get -o DPkg::Lock::Timeout=900 update
  $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y --no-install-recommends "${missing[@]}"
fi

ARCHES=(${ZEL_ARM_ARCHES:-arm64 armhf})
ROOT="${ZEL_ARM_BUILD_ROOT:-build}"
JOBS=$(nproc)

toolchain_of() {
  case "$1" in
    arm64) echo cmake/toolchain-aarch64-linux.cmake ;;
    armhf) echo cmake/toolchain-armhf-linux.cmake ;;
    *) echo "15-arm: unknown architecture $1" >&2; exit 1 ;;
  esac
}

stamp() { echo "== [$(date -u +%T)] $*"; }

for arch in "${ARCHES[@]}"; do
  build="$ROOT/arm-$arch"
  stamp "$arch: sysroot"
  sysroot=$(bash scripts/arm-sysroot.sh sysroot "$arch")

  # RelWithDebInfo without sanitizers: qemu-user runs sanitized programs too
  # slowly, and the x86 builds already run the suites under ASan and TSan.
  stamp "$arch: configure and build"
  cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$(toolchain_of "$arch")" \
    -DZEL_ARM_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZEL_BUILD_BENCH=OFF -DZEL_BUILD_FUZZ=OFF -DZEL_BUILD_VM_TEST=ON >"$build.configure.log" ||
    { cat "$build.configure.log"; exit 1; }
  cmake --build "$build" -j "$JOBS"

  # The shipped library exports the nineteen names and nothing else, checked
  # with the target's own nm (also a unit test; shown here for the log).
  stamp "$arch: exported symbols of libZEL_filter.so"
  nm_tool=$(sed -n 's/^CMAKE_NM:[A-Z]*=//p' "$build/CMakeCache.txt")
  "$nm_tool" -D --defined-only "$build/src/libZEL_filter.so" | awk '{print $NF}' | sort >"$build/exports.txt"
  sort tests/expected_exports.txt | diff -u - "$build/exports.txt"
  echo "$(wc -l <"$build/exports.txt") exported names, as expected"

  stamp "$arch: unit and stress suites under qemu-user"
  ctest --test-dir "$build" -j "$JOBS" -L "unit|stress" --no-tests=error --output-on-failure

  stamp "$arch: the kernel scenario in an $arch guest"
  log="$build/kernel-vm-ctest.log"
  ctest --test-dir "$build" -L vm --no-tests=error --output-on-failure -V >"$log" 2>&1 ||
    { cat "$log"; exit 1; }
  grep -E "kernel scenario: |guest up|exit status" "$log" || true
  if grep -q "Skipped" "$log"; then
    echo "WARNING: the $arch kernel VM test was SKIPPED: qemu cannot start a guest here"
  fi
done
stamp "ARM done"
