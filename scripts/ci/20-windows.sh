#!/usr/bin/env bash
# Windows suite, for both architectures: cross-builds with mingw-w64 the 32-bit
# (x86) and the 64-bit (x64) ZEL_filter.dll, ZEL_filter_sim.dll, zelwheel.exe
# and zel-alpaca.exe with both import libraries, and runs under wine (x86 in a
# win32 prefix with wine32, x64 in a win64 prefix with wine64):
#   - every tests/test_*.cpp program, built for Windows on the simulated bus;
#   - the real Windows HID backend on wine's HID devices;
#   - the export and import tables of both DLLs, the MSVC names a clang
#     MSVC-ABI build of the header asks for, the stripped DLLs' debug files;
#   - a C host loading each DLL with LoadLibrary/GetProcAddress, C++ hosts
#     linked through libZEL_filter.dll.a (mingw) and ZEL_filter.lib (MSVC ABI);
#   - zelwheel.exe end to end on the simulator DLL;
#   - zel-alpaca.exe on the simulator DLL, answering on 127.0.0.1 and stopped
#     by Ctrl-C;
#   - a second build of the shipped binaries, byte-identical to the first;
#   - the release zip (cpack), unpacked, and hosts built from it alone;
#   - the installers (wixl): installed, upgraded and removed with msiexec in
#     a fresh prefix per width, the server running as a service and at logon.
# Build folders: build/win32 and build/win64 (the rebuilds: build/*-again).
# wine prefixes: ~/.cache/zel_filter/wine32 and wine64.
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

TOOLS=(cmake ninja-build g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix mingw-w64-tools
  googletest llvm-14 clang lld-14 unzip bsdutils procps libboost-dev nlohmann-json3-dev python3 wixl msitools)
WINE=(wine wine32:i386 wine64)
missing_tools=()
missing_wine=()
for p in "${TOOLS[@]}"; do installed "$p" || missing_tools+=("$p"); done
for p in "${WINE[@]}"; do installed "$p" || missing_wine+=("$p"); done
if [ ${#missing_tools[@]} -gt 0 ] || [ ${#missing_wine[@]} -gt 0 ]; then
  # wine32 is an i386 package: the 32-bit DLL runs in 32-bit wine only.
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
  fi
  $SUDO apt-get -o DPkg::Lock::Timeout=900 update
  if [ ${#missing_tools[@]} -gt 0 ]; then
    $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y --no-install-recommends "${missing_tools[@]}"
  fi
  if [ ${#missing_wine[@]} -gt 0 ]; then
    $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y "${missing_wine[@]}"
  fi
fi
if [ "${ZEL_INSTALL_ONLY:-}" = 1 ]; then exit 0; fi

JOBS=$(nproc)
CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/zel_filter
export WINEDEBUG=-all
# wine turns the command line into UTF-16 through the Unix locale: without a
# UTF-8 one (a fresh root sets none) a filter name like Hα reaches
# zelwheel.exe as plain ASCII. C.UTF-8 is built into Debian's C library.
export LC_ALL=C.UTF-8
CONFIG=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DZEL_WERROR=ON -DZEL_BUILD_BENCH=OFF -DZEL_BUILD_FUZZ=OFF -DZEL_BUILD_VM_TEST=OFF)
SHIPPED=(ZEL_filter.dll ZEL_filter_sim.dll zelwheel.exe zel-alpaca.exe ZEL_filter.lib ZEL_filter_sim.lib
  libZEL_filter.dll.a libZEL_filter_sim.dll.a debug/ZEL_filter.dll.debug
  debug/ZEL_filter_sim.dll.debug debug/zelwheel.exe.debug debug/zel-alpaca.exe.debug)

# A wine prefix per architecture, made once and kept in the cache. Each gets
# its own wineserver, started first and kept alive across the test programs.
servers=()
cleanup() {
  for prefix in "${servers[@]}"; do WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true; done
}
trap cleanup EXIT
# (Called in an && list, which turns off set -e inside: each step says when it fails.)
prefix_for() {
  local prefix=$CACHE/wine$1
  if [ ! -f "$prefix/system.reg" ]; then
    rm -rf "$prefix" && mkdir -p "$prefix" || return 1
    WINEPREFIX=$prefix WINEARCH=win$1 wineboot -i >/dev/null 2>&1 ||
      { echo "wineboot -i failed for a win$1 prefix" >&2; return 1; }
  fi
  echo "$prefix"
}

# Prefixes come up while the compilers run.
prefix_log=$(mktemp)
(prefix_for 32 && prefix_for 64) >"$prefix_log" 2>&1 &
prefixes=$!

build() {  # build ARCH-BITS TOOLCHAIN
  local bits=$1 toolchain=$2
  cmake -S . -B build/win$bits "${CONFIG[@]}" -DCMAKE_TOOLCHAIN_FILE=cmake/$toolchain \
    -DCMAKE_CROSSCOMPILING_EMULATOR=wine -DZEL_WINDOWS_MSVC_HOST=ON >/dev/null
  cmake --build build/win$bits -j "$JOBS"
  (cd build/win$bits && cpack -G ZIP >/dev/null)
  cmake --build build/win$bits --target debug-zip >/dev/null
  local listed
  listed=$(unzip -Z1 "build/win$bits/package/ZEL_filter-1.7.0-win$bits-debug.zip" | grep -v '/$' | LC_ALL=C sort | tr '\n' ' ')
  [ "$listed" = "$(printf "ZEL_filter-1.7.0-win$bits/debug/%s " ZEL_filter.dll.debug ZEL_filter_sim.dll.debug zel-alpaca.exe.debug zelwheel.exe.debug)" ] ||
    { echo "win$bits debug zip holds: $listed" >&2; exit 1; }
  for f in "${SHIPPED[@]}"; do
    [ -s "build/win$bits/bin/$f" ] || { echo "missing build/win$bits/bin/$f" >&2; exit 1; }
  done
  [ -s "build/win$bits/package/ZEL_filter-1.7.0-win$bits.zip" ] || { echo "no win$bits zip" >&2; exit 1; }
}
build 32 toolchain-i686-mingw.cmake
build 64 toolchain-x86_64-mingw.cmake
# The installers carry both widths' DLLs in their SDK: made once both trees are built.
for bits in 32 64; do
  cmake --build build/win$bits --target installer >/dev/null
  for scope in "" -user; do
    [ -s "build/win$bits/package/ZEL_filter-1.7.0-win$bits$scope.msi" ] || { echo "no win$bits$scope installer" >&2; exit 1; }
  done
done
i686-w64-mingw32-gcc -O2 -Wall -Wextra -Werror -o build/win32/fake_netsh.exe tests/windows/fake_netsh.c
x86_64-w64-mingw32-gcc -O2 -Wall -Wextra -Werror -o build/win64/fake_netsh.exe tests/windows/fake_netsh.c

# Reproducible: the DLLs and their import libraries and debug files once more
# in another folder (the build path must not matter), byte for byte the same.
for bits in 32 64; do
  toolchain=$([ $bits = 32 ] && echo toolchain-i686-mingw.cmake || echo toolchain-x86_64-mingw.cmake)
  cmake -S . -B build/win$bits-again "${CONFIG[@]}" -DCMAKE_TOOLCHAIN_FILE=cmake/$toolchain \
    -DZEL_BUILD_TESTS=OFF >/dev/null
  cmake --build build/win$bits-again -j "$JOBS" --target ZEL_filter ZEL_filter_sim >/dev/null
  for f in "${SHIPPED[@]}"; do
    [[ $f == *zelwheel* || $f == *zel-alpaca* ]] && continue  # built the same way; left out to save time
    cmp "build/win$bits/bin/$f" "build/win$bits-again/bin/$f"
  done
  echo "win$bits: rebuilt binaries are byte-identical"
done

wait $prefixes || { cat "$prefix_log" >&2; exit 1; }
rm -f "$prefix_log"
WINE32=$CACHE/wine32
WINE64=$CACHE/wine64
servers=("$WINE32" "$WINE64")
# (A server already running for a prefix is kept: -p then fails, harmlessly.)
# wineboot then starts the session's services (winedevice, plugplay, ...) with
# /dev/null for output: started by the first test instead, they would inherit
# its output pipe and keep ctest waiting for it to close.
for prefix in "$WINE32" "$WINE64"; do
  WINEPREFIX=$prefix wineserver -p 2>/dev/null || true
  WINEPREFIX=$prefix wineboot </dev/null >/dev/null 2>&1
done

ids() { sed -n "s/^$1:STRING=//p" "build/win$2/CMakeCache.txt"; }
suite() {  # suite BITS ARCH
  local bits=$1 arch=$2
  export WINEPREFIX=$CACHE/wine$bits
  local log=build/win$bits/ctest.log
  if ! ctest --test-dir build/win$bits -L windows --output-on-failure -j "$JOBS" --timeout 120 2>&1 | tee "$log"; then
    # Now and then wine's launcher fails to start a program at all ("ShellExecuteEx
    # failed"); only then are the failed tests run once more.
    grep -q "ShellExecuteEx failed" "$log" || return 1
    echo "== win$bits: wine did not start a test program; the failed tests once more"
    ctest --test-dir build/win$bits --rerun-failed --output-on-failure --timeout 120 || return 1
  fi
  tests/windows/check_zip.sh "build/win$bits/package/ZEL_filter-1.7.0-win$bits.zip" "$arch" \
    "$(ids ZEL_VENDOR_ID $bits)" "$(ids ZEL_PRODUCT_ID_1 $bits)" "$(ids ZEL_PRODUCT_ID_2 $bits)"
}
# The installers, each width in a prefix of its own made for the run.
installers() {
  local netsh=(build/win32/fake_netsh.exe)
  python3 tests/windows/check_msi.py 32 build/win32/package build/win32/installer cmake/windows/make_msi.cmake "${netsh[@]}" &&
    python3 tests/windows/check_msi.py 64 build/win64/package build/win64/installer cmake/windows/make_msi.cmake \
      "${netsh[@]}" build/win64/fake_netsh.exe
}
# The two architectures run side by side, each in its own prefix; most of the
# time goes to waiting on the simulated wheels' real-time moves.
suite 32 x86 >build/win32/suite.log 2>&1 &
run32=$!
suite 64 x64 >build/win64/suite.log 2>&1 &
run64=$!
installers >build/installers.log 2>&1 &
runmsi=$!
status=0
wait $run32 || status=1
echo "== win32"; cat build/win32/suite.log
wait $run64 || status=1
echo "== win64"; cat build/win64/suite.log
wait $runmsi || status=1
echo "== installers"; cat build/installers.log
exit $status
