#!/usr/bin/env bash
# The SDK on ARM boards: cross-builds the library, the simulator build,
# zelwheel and the tests for arm64 and armhf with Debian's cross compilers
# over a sysroot of Debian's target packages (scripts/arm-sysroot.sh), runs the
# unit and stress suites under qemu-user, then the real-kernel scenario
# (tests/vm; on its uhid and USB hosts) in an arm64 and an armhf guest under qemu-system, and makes the
# Debian packages of each from debian/ (dpkg-buildpackage -a, over a sysroot
# of the target's build dependencies) and checks them with lintian and for
# their dependencies. The amd64 packages are made, installed and tried by
# scripts/ci/80-packages.sh. The sysroots and the guests' kernels are
# downloaded once and kept in ~/.cache/zel_filter.
#
#   ZEL_ARM_ARCHES="arm64 armhf"   the targets (default both)
#   ZEL_ARM_BUILD_ROOT=build       the build directories are <root>/arm-<arch>,
#                                  the packages go to <root>/packages-<arch>
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive
host_arch=$(dpkg --print-architecture)
if [ "$host_arch" != amd64 ]; then
  echo "15-arm: cross builds from amd64 only; this machine is $host_arch: nothing done"
  exit 0
fi
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

PACKAGES=(build-essential cmake ninja-build pkg-config binutils dpkg-dev
          g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user-static qemu-system-arm
          kmod xz-utils cpio linux-libc-dev libudev-dev debhelper dh-python lintian abigail-tools git doxygen)
. scripts/lib/packages.sh
. scripts/lib/debs.sh
zel_install_packages "${PACKAGES[@]}"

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

triple_of() {
  case "$1" in arm64) echo aarch64-linux-gnu ;; armhf) echo arm-linux-gnueabihf ;; esac
}

stamp() { echo "== [$(date -u +%T)] $*"; }

CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/zel_filter"
VERSION=$(sed -n 's/^project(ZEL_filter VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

# The Debian package that provides each library the packaged programs name.
package_of_soname() {
  case "$1" in
    libc.so.6 | libm.so.6 | libdl.so.2 | libpthread.so.0 | librt.so.1 | ld-linux*) echo libc6 ;;
    libgcc_s.so.1) echo libgcc-s1 ;;
    libstdc++.so.6) echo libstdc++6 ;;
    libudev.so.1) echo libudev1 ;;
    libexpat.so.1) echo libexpat1 ;;
    libindidriver.so.1) echo libindidriver1 ;;
    libZEL_filter.so.1) echo libzel-filter1 ;;
    *) return 1 ;;
  esac
}

# The packages of $1 (Debian architecture $2, ELF machine $3), made by
# zel_build_debs and already lintian-clean, checked beyond what lintian sees:
# each holds its files, every ELF file is for the target and has no run path,
# and every library it names is in the package's Depends (with a C library
# version that covers the symbols used), as dpkg-shlibdeps found it over the
# target's sysroot.
check_debs() {
  local dir="$1" arch="$2" machine="$3" deb pkg
  for pkg in libzel-filter1 libzel-filter-sim1 libzel-filter-dev zelwheel indi-zel-wheel zel-alpaca; do
    [ -f "$dir/${pkg}_${VERSION}_${arch}.deb" ] || { echo "15-arm: ${pkg}_${VERSION}_${arch}.deb was not made"; exit 1; }
  done
  local triple want f contents
  triple=$(triple_of "$arch")
  for deb in "$dir"/*_"$arch".deb; do
    case "$deb" in *-dbgsym_*) continue ;; esac
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || { echo "15-arm: wrong Architecture in $deb"; exit 1; }
    pkg=$(dpkg-deb -f "$deb" Package)
    case "$pkg" in
      libzel-filter1) want=("./usr/lib/$triple/libZEL_filter.so.1" "./usr/lib/$triple/libZEL_filter.so.$VERSION"
                            ./lib/udev/rules.d/70-zel-filter.rules) ;;
      libzel-filter-sim1) want=("./usr/lib/$triple/libZEL_filter_sim.so.1") ;;
      zelwheel) want=(./usr/bin/zelwheel ./usr/share/man/man1/zelwheel.1.gz
                      ./usr/share/bash-completion/completions/zelwheel) ;;
      libzel-filter-dev) want=(./usr/include/ZEL_filter.h ./usr/include/ZEL_filter_sim.h
                               "./usr/lib/$triple/libZEL_filter.so" "./usr/lib/$triple/pkgconfig/zel_filter.pc"
                               "./usr/lib/$triple/pkgconfig/zel_filter_sim.pc"
                               "./usr/lib/$triple/cmake/ZEL_filter/ZEL_filterConfig.cmake") ;;
      indi-zel-wheel) want=(./usr/bin/indi_zel_wheel ./usr/share/indi/indi_zel_wheel.xml) ;;
      zel-alpaca) want=(./usr/bin/zel-alpaca ./lib/systemd/system/zel-alpaca.service) ;;
      *) want=() ;;
    esac
    contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
    for f in "${want[@]}"; do
      grep -qxF "$f" <<<"$contents" || { echo "15-arm: $deb lacks $f"; echo "$contents"; exit 1; }
    done
    local unpacked depends elf soname dep
    unpacked=$(mktemp -d)
    dpkg-deb -x "$deb" "$unpacked"
    depends=" $(dpkg-deb -f "$deb" Depends | sed 's/ *([^)]*)//g; s/,/ /g') "
    while IFS= read -r -d '' elf; do
      readelf -h "$elf" >/dev/null 2>&1 || continue
      readelf -h "$elf" | grep -q "Machine:.* $machine\$" ||
        { echo "15-arm: $elf in $deb is not for $machine"; exit 1; }
      # Installed in the system's directories: no run path of its own.
      if readelf -d "$elf" | grep -Eq '\((RUNPATH|RPATH)\)'; then
        echo "15-arm: $elf in $deb carries a run path"; exit 1
      fi
      # The C library version depended on covers the newest symbol version used.
      local glibc stated
      glibc=$(objdump -T "$elf" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -1)
      stated=$(dpkg-deb -f "$deb" Depends | sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p')
      if [ -n "$glibc" ] && [ -n "$stated" ] && dpkg --compare-versions "$stated" lt "$glibc"; then
        echo "15-arm: $elf uses GLIBC_$glibc, $deb depends on libc6 (>= $stated)"; exit 1
      fi
      for soname in $(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
        dep=$(package_of_soname "$soname") || { echo "15-arm: no package known for $soname ($elf)"; exit 1; }
        case "$depends" in *" $dep "*) ;; *) echo "15-arm: $deb needs $soname but does not depend on $dep"; exit 1 ;; esac
      done
    done < <(find "$unpacked" -type f -print0)
    rm -rf "$unpacked"
    echo "  $(basename "$deb"): Depends: $(dpkg-deb -f "$deb" Depends)"
  done
}

for arch in "${ARCHES[@]}"; do
  build="$ROOT/arm-$arch"
  stamp "$arch: sysroot"
  sysroot=$(bash scripts/arm-sysroot.sh sysroot "$arch")

  # Installed as Debian installs it (CMake picks lib/<multiarch> only for a
  # native build). RelWithDebInfo without sanitizers: qemu-user runs sanitized programs too
  # slowly, and the x86 builds already run the suites under ASan and TSan.
  stamp "$arch: configure and build"
  mkdir -p "$build"
  cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$(toolchain_of "$arch")" \
    -DZEL_ARM_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_INSTALL_LIBDIR="lib/$(triple_of "$arch")" \
    -DZEL_BUILD_BENCH=OFF -DZEL_BUILD_FUZZ=OFF -DZEL_BUILD_VM_TEST=ON >"$build/configure.log" ||
    { cat "$build/configure.log"; exit 1; }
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
  grep -E "kernel scenario|guest up|exit status|RATIO" "$log" || true
  if grep -q "Skipped" "$log"; then
    echo "WARNING: the $arch kernel VM test was SKIPPED: qemu cannot start a guest here"
  fi

  stamp "$arch: Debian packages (dpkg-buildpackage -a $arch), lintian"
  case "$arch" in arm64) machine=AArch64 ;; armhf) machine=ARM ;; esac
  zel_build_debs "$arch" "$ROOT/packages-$arch" || exit 1
  check_debs "$ROOT/packages-$arch" "$arch" "$machine"
  stamp "$arch: ABI against tools/packaging/abi/$arch"
  zel_check_abi "$arch" "$ROOT/packages-$arch" || exit 1
done

stamp "ARM done"
