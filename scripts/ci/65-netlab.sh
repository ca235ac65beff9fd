#!/usr/bin/env bash
# The observatory network: zel-alpaca and the INDI driver (with indiserver,
# and an indiserver chaining it) on simulated wheels, across hosts that are
# network namespaces made here, joined by veth pairs and bridges: discovery
# on a board with two networks, link drops in the middle of a move, servers
# restarted under a client, two hosts on one wheel, and --bind. Nothing leaves
# the namespaces (tests/netlab/netlab.py counts it). Runs as root.
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive
PACKAGES=(build-essential cmake ninja-build pkg-config libudev-dev libboost-dev nlohmann-json3-dev
          libexpat1-dev libindi-dev indi-bin iproute2 nftables python3)
. "$(dirname "${BASH_SOURCE[0]}")/../lib/packages.sh"
zel_install_packages "${PACKAGES[@]}"

if [ "$(id -u)" -ne 0 ]; then
  echo "netlab: must run as root (it makes network namespaces)" >&2
  exit 1
fi

BUILD="${ZEL_CI_NETLAB_BUILD:-build/netlab}"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_BUILD_TESTS=OFF \
  -DZEL_BUILD_BENCH=OFF -DZEL_BUILD_FUZZ=OFF -DZEL_BUILD_VM_TEST=OFF
cmake --build "$BUILD" -j "$(nproc)" --target zel-alpaca indi_zel_wheel

# The lab's namespaces share a prefix of this run; whatever way the lab ends,
# none is left behind.
PREFIX="zelnl$$-"
remove_namespaces() {
  local ns
  for ns in $(ip netns list | awk '{print $1}' | grep "^$PREFIX" || true); do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
    ip netns del "$ns" || true
  done
}
trap remove_namespaces EXIT
START=$SECONDS
python3 tests/netlab/netlab.py --prefix "$PREFIX" --alpaca "$BUILD/tools/alpaca/zel-alpaca" \
  --indi-driver "$BUILD/tools/indi/indi_zel_wheel"
echo "netlab: ok ($((SECONDS - START)) s)"
