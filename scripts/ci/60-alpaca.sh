#!/usr/bin/env bash
# The Alpaca server: installs Boost (Asio, Beast), nlohmann-json and chromium when
# missing, builds zel-alpaca with the simulator build, runs its end-to-end
# tests over loopback HTTP (and the setup page in headless chromium, with
# axe-core's accessibility rules), and checks what its install rule puts in
# place. axe-core comes from npm's registry into ~/.cache/zel_filter/npm, once;
# the screenshots of the pages are kept in build/artefacts/alpaca.
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive
PACKAGES=(build-essential cmake ninja-build pkg-config libudev-dev libgtest-dev python3
  libboost-dev nlohmann-json3-dev chromium systemd apache2-utils)
# npm for axe-core: Debian's, unless a Node.js of its own (which brings one) is here.
command -v npm >/dev/null || PACKAGES+=(npm)
. "$(dirname "${BASH_SOURCE[0]}")/../lib/packages.sh"
zel_install_packages "${PACKAGES[@]}"

AXE_VERSION=4.14.1
NPM_CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/zel_filter/npm"
export ZEL_AXE="$NPM_CACHE/node_modules/axe-core/axe.min.js"
if ! grep -qs "\"version\": \"$AXE_VERSION\"" "$NPM_CACHE/node_modules/axe-core/package.json"; then
  mkdir -p "$NPM_CACHE"
  npm install --prefix "$NPM_CACHE" --no-audit --no-fund --no-save "axe-core@$AXE_VERSION"
fi
test -s "$ZEL_AXE"
export ZEL_TEST_ARTEFACTS="$PWD/build/artefacts/alpaca"
mkdir -p "$ZEL_TEST_ARTEFACTS"

BUILD="${ZEL_CI_ALPACA_BUILD:-build/alpaca}"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DZEL_BUILD_BENCH=OFF -DZEL_BUILD_FUZZ=OFF -DZEL_BUILD_VM_TEST=OFF
cmake --build "$BUILD" -j "$(nproc)" --target zel-alpaca test_alpaca_request_values
ctest --test-dir "$BUILD" --output-on-failure --no-tests=error -R '^(alpaca_|AlpacaRequestValues\.)'
# Figures only: shared position reads beside a member with no library call,
# and wakeups at rest.
python3 tools/alpaca/bench_alpaca.py "$BUILD/tools/alpaca/zel-alpaca" --seconds 1 --rounds 2 --rest-seconds 10

# The install rule of the server alone: the binary and its systemd unit.
STAGE=$(mktemp -d)
trap 'rm -rf "$STAGE"' EXIT
DESTDIR="$STAGE" cmake --install "$BUILD/tools/alpaca" >/dev/null
test -x "$STAGE/usr/bin/zel-alpaca"
grep -qx "ExecStart=/usr/bin/zel-alpaca --port 11111" "$STAGE/usr/lib/systemd/system/zel-alpaca.service"
grep -qx "User=zel-alpaca" "$STAGE/usr/lib/systemd/system/zel-alpaca.service"
# The system unit's sandbox, as systemd rates it (0 safest, 10 most exposed).
systemd-analyze security --offline=yes "$STAGE/usr/lib/systemd/system/zel-alpaca.service" |
  tee "$STAGE/security.txt" | tail -n 1
EXPOSURE=$(sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p' "$STAGE/security.txt")
awk -v e="$EXPOSURE" 'BEGIN { exit !(e != "" && e <= 2.5) }' || {
  echo "zel-alpaca.service: exposure ${EXPOSURE:-unknown}, above 2.5" >&2
  exit 1
}
# The user unit takes the user's own settings file: no ZEL_FILTER_CONFIG.
USER_UNIT="$STAGE/usr/lib/systemd/user/zel-alpaca.service"
grep -qx "ExecStart=/usr/bin/zel-alpaca --port 11111" "$USER_UNIT"
if grep -q "ZEL_FILTER_CONFIG\|^User=" "$USER_UNIT"; then
  echo "the user unit must use the user's own settings" >&2
  exit 1
fi
# The user unit's sandbox, as far as a user manager can set one up, rated
# the same way (a user manager cannot limit devices, IP addresses or the
# user, which costs it about 1.5). systemd-analyze --user needs a runtime
# folder, which a CI container may lack.
RUNTIME=$(mktemp -d)
XDG_RUNTIME_DIR="$RUNTIME" systemd-analyze security --offline=yes --user "$USER_UNIT" |
  tee "$STAGE/user-security.txt" | tail -n 1
rm -rf "$RUNTIME"
EXPOSURE=$(sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p' "$STAGE/user-security.txt")
awk -v e="$EXPOSURE" 'BEGIN { exit !(e != "" && e <= 2.5) }' || {
  echo "user zel-alpaca.service: exposure ${EXPOSURE:-unknown}, above 2.5" >&2
  exit 1
}
# Under /usr the loader finds the library itself: no run path. Here the
# build tree's library stands in for the installed one.
if readelf -d "$STAGE/usr/bin/zel-alpaca" | grep -q 'RPATH\|RUNPATH'; then
  echo "zel-alpaca installed under /usr carries a run path" >&2
  exit 1
fi
LD_LIBRARY_PATH="$BUILD/src" "$STAGE/usr/bin/zel-alpaca" --help | grep -q -- "--no-discovery"
echo "alpaca: ok"
