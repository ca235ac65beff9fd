#!/usr/bin/env bash
# The SDK on ARM boards: cross-builds the library, the simulator build,
# zelwheel and the tests for arm64 and armhf with Debian's cross compilers
# over a sysroot of Debian's target packages (scripts/arm-sysroot.sh), runs the
# unit and stress suites under qemu-user, then the real-kernel scenario
# (tests/vm) in an arm64 and an armhf guest under qemu-system, and makes the
# Debian packages of each (and of amd64), checks them, and installs the amd64
# set into a fresh Debian root (debootstrap minbase) to run zelwheel from it.
# The sysroots, the guests' kernels and the fresh root are downloaded once and
# kept in ~/.cache/zel_filter.
#
#   ZEL_ARM_ARCHES="arm64 armhf"   the targets (default both)
#   ZEL_ARM_BUILD_ROOT=build       the build directories are <root>/arm-<arch>,
#                                  <root>/deb-amd64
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
          kmod xz-utils cpio linux-libc-dev libudev-dev debootstrap)
. scripts/lib/packages.sh
. scripts/lib/fresh_root.sh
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
    libZEL_filter.so.1) echo libzel-filter1 ;;
    *) return 1 ;;
  esac
}

# Makes the packages of build dir $1 (Debian architecture $2, ELF machine $3)
# and checks each: its architecture, its files, that every library its
# programs name is in its Depends, and that the library package runs ldconfig.
make_and_check_debs() {
  local build="$1" arch="$2" machine="$3"
  rm -f "$build"/*.deb
  (cd "$build" && cpack -G DEB >cpack.log) || { cat "$build/cpack.log"; exit 1; }
  local libdir
  libdir=/usr/$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
  local pkg want deb
  for pkg in libzel-filter1 libzel-filter-sim1 zelwheel libzel-filter-dev; do
    deb="$build/${pkg}_${VERSION}_${arch}.deb"
    [ -f "$deb" ] || { echo "15-arm: $deb was not made"; ls "$build"/*.deb; exit 1; }
    echo "-- $(basename "$deb")"
    dpkg-deb --info "$deb" | sed -n 's/^ \(Package\|Architecture\|Depends\|Recommends\):/  \1:/p'
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || { echo "15-arm: wrong Architecture in $deb"; exit 1; }
    local contents
    contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
    case "$pkg" in
      libzel-filter1) want=(".$libdir/libZEL_filter.so.1" ".$libdir/libZEL_filter.so.$VERSION"
                            ./lib/udev/rules.d/70-zel-filter.rules ./usr/share/doc/ZEL_filter/LICENSE) ;;
      libzel-filter-sim1) want=(".$libdir/libZEL_filter_sim.so.1") ;;
      zelwheel) want=(./usr/bin/zelwheel ./usr/share/man/man1/zelwheel.1
                      ./usr/share/bash-completion/completions/zelwheel) ;;
      libzel-filter-dev) want=(./usr/include/ZEL_filter.h ./usr/include/ZEL_filter_sim.h
                               ".$libdir/libZEL_filter.so" ".$libdir/pkgconfig/zel_filter.pc"
                               ".$libdir/pkgconfig/zel_filter_sim.pc"
                               ".$libdir/cmake/ZEL_filter/ZEL_filterConfig.cmake") ;;
    esac
    local f
    for f in "${want[@]}"; do
      grep -qxF "$f" <<<"$contents" || { echo "15-arm: $deb lacks $f"; echo "$contents"; exit 1; }
    done
    if [ "$pkg" = libzel-filter1 ]; then
      dpkg-deb -I "$deb" postinst | grep -q ldconfig || { echo "15-arm: $deb does not run ldconfig"; exit 1; }
    fi
    # Every ELF file is for the target, and what it needs is depended on.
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
      for soname in $(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
        dep=$(package_of_soname "$soname") || { echo "15-arm: no package known for $soname ($elf)"; exit 1; }
        case "$depends" in *" $dep "*) ;; *) echo "15-arm: $deb needs $soname but does not depend on $dep"; exit 1 ;; esac
      done
      # The C library version depended on covers the newest symbol version used.
      local glibc stated
      glibc=$(objdump -T "$elf" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -1)
      stated=$(dpkg-deb -f "$deb" Depends | grep -o 'libc6 (>= [0-9.]*)' | grep -o '[0-9][0-9.]*' || true)
      if [ -n "$glibc" ] && [ -n "$stated" ] && dpkg --compare-versions "$stated" lt "$glibc"; then
        echo "15-arm: $elf uses GLIBC_$glibc, $deb depends on libc6 (>= $stated)"; exit 1
      fi
    done < <(find "$unpacked" -type f -print0)
    rm -rf "$unpacked"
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
  grep -E "kernel scenario: |guest up|exit status" "$log" || true
  if grep -q "Skipped" "$log"; then
    echo "WARNING: the $arch kernel VM test was SKIPPED: qemu cannot start a guest here"
  fi

  stamp "$arch: Debian packages"
  case "$arch" in arm64) machine=AArch64 ;; armhf) machine=ARM ;; esac
  make_and_check_debs "$build" "$arch" "$machine"
done

# The amd64 set, from a build of the shipped pieces only (the x86 suites run
# elsewhere), installed with dpkg into a fresh minbase root as on a new
# machine, and zelwheel run from there on the simulator build.
stamp "amd64: Debian packages"
build="$ROOT/deb-amd64"
mkdir -p "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_BENCH=OFF -DZEL_BUILD_FUZZ=OFF -DZEL_BUILD_VM_TEST=OFF \
  >"$build/configure.log" || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j "$JOBS" --target ZEL_filter ZEL_filter_sim zelwheel
make_and_check_debs "$build" amd64 X86-64

stamp "amd64: install into a fresh Debian root"
root=$(mktemp -d "$build/fresh-root.XXXXXX")
trap '$SUDO rm -rf "$root"' EXIT
zel_fresh_root "$root"
$SUDO mkdir -p "$root/tmp/debs"
$SUDO cp "$build"/libzel-filter1_*.deb "$build"/libzel-filter-sim1_*.deb "$build"/zelwheel_*.deb "$root/tmp/debs/"
$SUDO chroot "$root" sh -c 'dpkg -i /tmp/debs/*.deb'
listing=$($SUDO chroot "$root" env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin zelwheel --simulate 1 list)
echo "$listing"
grep -q "^0 .*ZEL(LRGB)" <<<"$listing" || { echo "15-arm: zelwheel in the fresh root listed no wheel"; exit 1; }
[ -f "$root/lib/udev/rules.d/70-zel-filter.rules" ] || { echo "15-arm: the udev rule is not installed"; exit 1; }
$SUDO chroot "$root" ldconfig -p | grep -q libZEL_filter.so.1 || { echo "15-arm: ldconfig does not know the library"; exit 1; }
$SUDO rm -rf "$root"
trap - EXIT
stamp "ARM done"
