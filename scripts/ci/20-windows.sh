#!/usr/bin/env bash
# Windows x86 suite: cross-builds ZEL_filter.dll (32-bit, mingw-w64) with both
# import libraries, checks its export and import tables, and runs under wine in
# a fresh 32-bit prefix:
#   - the real Windows HID backend on wine's virtual HID devices;
#   - a C host that loads the DLL with LoadLibrary/GetProcAddress, and C++
#     hosts linked through libZEL_filter.dll.a (mingw) and ZEL_filter.lib
#     (MSVC ABI, built with clang and lld-link);
#   - every tests/test_*.cpp program, built for Windows on the simulated bus.
# Build folder: $ZEL_WIN32_BUILD_DIR (default build-win32).
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

TOOLS=(cmake ninja-build g++-mingw-w64-i686 mingw-w64-tools googletest llvm-14 clang lld-14)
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
  $SUDO apt-get update
  if [ ${#missing_tools[@]} -gt 0 ]; then
    $SUDO apt-get install -y --no-install-recommends "${missing_tools[@]}"
  fi
  if [ ${#missing_wine[@]} -gt 0 ]; then
    $SUDO apt-get install -y "${missing_wine[@]}"
  fi
fi

BUILD=${ZEL_WIN32_BUILD_DIR:-build-win32}
JOBS=$(nproc)

# The DLL, the import libraries, the hosts and the tests. Front ends, benchmarks,
# fuzzers and kernel tests are Linux-only.
cmake -S . -B "$BUILD" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-mingw.cmake \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CROSSCOMPILING_EMULATOR=wine \
  -DZEL_WINDOWS_MSVC_HOST=ON \
  -DZEL_BUILD_TOOLS=OFF -DZEL_BUILD_BENCH=OFF -DZEL_BUILD_FUZZ=OFF -DZEL_BUILD_VM_TEST=OFF
cmake --build "$BUILD" -j "$JOBS"
for f in ZEL_filter.dll libZEL_filter.dll.a ZEL_filter.lib; do
  [ -s "$BUILD/bin/$f" ] || { echo "missing $BUILD/bin/$f" >&2; exit 1; }
done

# A private 32-bit wine prefix, removed again at the end. Its wineserver is
# started first and kept alive across the test programs, then stopped.
PREFIX_ROOT=$(mktemp -d)
export WINEPREFIX="$PREFIX_ROOT/wine" WINEARCH=win32 WINEDEBUG=-all
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$PREFIX_ROOT"
}
trap cleanup EXIT
mkdir -p "$WINEPREFIX"
wineserver -p
wineboot -i >/dev/null 2>&1

ctest --test-dir "$BUILD" -L windows --output-on-failure -j "$JOBS" --timeout 300
