#!/usr/bin/env bash
# Writes the ABI baseline of the public libraries, which scripts/ci/80-packages.sh
# compares each build with, from a build directory with debug information
# (the default RelWithDebInfo, or the package build's obj-<triple>):
#
#   scripts/abi-baseline.sh BUILD_DIR [ARCH]    ARCH: Debian architecture, default this machine's
#
# Run it when a release adds to the ABI (compatible additions), or after the
# SONAME was raised; commit tools/packaging/abi/ARCH with that change.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:?usage: abi-baseline.sh BUILD_DIR [ARCH]}"
arch="${2:-$(dpkg --print-architecture)}"
version=$(sed -n 's/^project(ZEL_filter VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
out="tools/packaging/abi/$arch"
mkdir -p "$out"
for lib in src/libZEL_filter tools/sim_lib/libZEL_filter_sim; do
  so="$build/$lib.so.$version"
  [ -f "$so" ] || { echo "abi-baseline: no $so" >&2; exit 1; }
  # Only what the public headers declare and the library exports; no paths,
  # line numbers or build directories, so that the file changes only with the ABI.
  abidw --headers-dir include --drop-private-types --exported-interfaces-only --no-corpus-path \
    --no-comp-dir-path --no-show-locs --type-id-style hash "$so" >"$out/$(basename "$lib").so.1.abi"
  echo "$out/$(basename "$lib").so.1.abi: $(grep -c '<elf-symbol ' "$out/$(basename "$lib").so.1.abi") symbols"
done
