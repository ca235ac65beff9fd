#!/usr/bin/env bash
# The INDI driver: installs libindi when missing, builds the driver with the
# two wheel libraries, and runs its rule tests, its end-to-end test through
# indiserver and its tests of misbehaving clients on the simulator build,
# then prints the servers' idle cost beside indi_simulator_wheel. Where the
# tree's AddressSanitizer build exists (scripts/test.sh makes it first), the
# driver is run under it too.
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive
PACKAGES=(build-essential cmake ninja-build pkg-config libudev-dev nlohmann-json3-dev libgtest-dev
          libexpat1-dev libindi-dev indi-bin python3)
. "$(dirname "${BASH_SOURCE[0]}")/../lib/packages.sh"
zel_install_packages "${PACKAGES[@]}"

TARGETS=(indi_zel_wheel test_indi_rules)
# The tree's release build when scripts/test.sh has made it (nothing to
# rebuild then), else a build of its own.
BUILD="${ZEL_CI_INDI_BUILD:-}"
if [ -z "$BUILD" ]; then
  BUILD=build/indi
  [ -f build/release/CMakeCache.txt ] && BUILD=build/release
fi
# Configured again in any case: a build made before libindi was installed
# has no driver yet.
# The demo may have turned the tree's tests off in it.
if [ -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD" -DZEL_BUILD_TESTS=ON -DZEL_BUILD_TOOLS=ON
else
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZEL_BUILD_BENCH=OFF -DZEL_BUILD_FUZZ=OFF -DZEL_BUILD_VM_TEST=OFF
fi
cmake --build "$BUILD" -j "$(nproc)" --target "${TARGETS[@]}"
ctest --test-dir "$BUILD" --output-on-failure --no-tests=error -R "^indi_"

# Idle cost and start-up of the servers beside INDI's own simulator wheel:
# figures for the log, not a pass/fail timing.
echo "== servers at rest (figures)"
IDLE=(--indi "$BUILD/tools/indi/indi_zel_wheel" --seconds "${ZEL_CI_IDLE_SECONDS:-10}")
if cmake --build "$BUILD" --target help | grep -q '^zel-alpaca'; then
  cmake --build "$BUILD" -j "$(nproc)" --target zel-alpaca && IDLE+=(--alpaca "$BUILD/tools/alpaca/zel-alpaca")
fi
SIMLIB=$(find "$BUILD" -name 'libZEL_filter_sim.so' -print -quit)
python3 bench/idle_servers.py --simlib "$SIMLIB" "${IDLE[@]}" || echo "servers at rest: not measured"

# A move while clients flood the drivers with getProperties, beside the
# simulator wheel: figures for the log, briefly (5 clients x 100 requests).
python3 bench/indi_flood.py --simlib "$SIMLIB" --indi "$BUILD/tools/indi/indi_zel_wheel" \
  --requests "${ZEL_CI_FLOOD_REQUESTS:-100}" --limit 60 || echo "getProperties flood: not measured"

ASAN_BUILD="${ZEL_CI_ASAN_BUILD:-build/asan}"
if [ -f "$ASAN_BUILD/CMakeCache.txt" ] && grep -q '^ZEL_SANITIZE:STRING=address$' "$ASAN_BUILD/CMakeCache.txt"; then
  echo "== the driver under AddressSanitizer+UBSan ($ASAN_BUILD)"
  cmake -S . -B "$ASAN_BUILD"
  cmake --build "$ASAN_BUILD" -j "$(nproc)" --target "${TARGETS[@]}"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$ASAN_BUILD" --output-on-failure --no-tests=error -R "^indi_"
fi
