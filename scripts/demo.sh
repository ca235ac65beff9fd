#!/usr/bin/env bash
# Quick start: installs what the build needs, builds the library and zelwheel,
# and drives two simulated wheels (no hardware needed): lists them, moves one
# with the live progress line, and reads its position back.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh --build
BUILD="${ZEL_BUILD_DIR:-build/release}"  # the build that ./scripts/test.sh uses too
# A new build holds only what the demo runs: the tests, benchmarks and fuzzers
# need packages the demo does not install. A build that exists already (the
# one ./scripts/test.sh makes) keeps its parts.
if [ -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD" >/dev/null
else
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_BENCH=OFF -DZEL_BUILD_FUZZ=OFF -DZEL_BUILD_VM_TEST=OFF >/dev/null
fi
cmake --build "$BUILD" --target zelwheel ZEL_filter_sim
ZELWHEEL="$BUILD/tools/zelwheel/zelwheel"

# The simulated wheels live as long as one zelwheel process, so the steps run
# as one chain, separated by ",".
echo
echo "\$ zelwheel --simulate 2 list , move 0 5 , position 0"
"$ZELWHEEL" --simulate 2 list , move 0 5 , position 0
echo
echo "Next: '$ZELWHEEL --help', or the same commands without --simulate on real wheels."
