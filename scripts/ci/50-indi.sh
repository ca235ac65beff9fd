#!/usr/bin/env bash
# The INDI driver: installs libindi when missing, builds the driver and runs
# its end-to-end test through indiserver on the simulator build.
set -euo pipefail
cd "$(dirname "$0")/../.."

if ! pkg-config --exists libindi 2>/dev/null || ! command -v indiserver >/dev/null; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libindi-dev indi-bin
fi

BUILD="${ZEL_CI_INDI_BUILD:-build/indi}"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD" -j "$(nproc)" --target indi_zel_wheel
ctest --test-dir "$BUILD" --output-on-failure --no-tests=error -L indi
