#!/usr/bin/env bash
# Installs the Debian packages the build needs, and by default those the tests
# need too:
#   scripts/deps.sh          build and test packages (scripts/test.sh)
#   scripts/deps.sh --build  only what builds the library, the simulator build and
#                            zelwheel (scripts/demo.sh): no compilers for the
#                            fuzzers, no test or benchmark frameworks
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
BUILD_PACKAGES=(build-essential cmake ninja-build pkg-config libudev-dev nlohmann-json3-dev)
TEST_PACKAGES=(libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev binutils)
case "${1:-}" in
  "") PACKAGES=("${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  --build) PACKAGES=("${BUILD_PACKAGES[@]}") ;;
  *) echo "usage: $0 [--build]" >&2; exit 2 ;;
esac
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update
  $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y --no-install-recommends "${missing[@]}"
fi
