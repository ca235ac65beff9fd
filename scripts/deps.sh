#!/usr/bin/env bash
# Installs the Debian packages the build needs, and by default those the tests
# need too:
#   scripts/deps.sh          build and test packages (scripts/test.sh)
#   scripts/deps.sh --build  only what builds the library, the simulator build,
#                            zelwheel, the INDI driver and the Alpaca server
#                            (docs/guides/install.md, scripts/demo.sh): no compilers for
#                            the fuzzers, no test or benchmark frameworks
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
BUILD_PACKAGES=(build-essential cmake ninja-build pkg-config libudev-dev nlohmann-json3-dev libboost-dev libindi-dev libexpat1-dev)
TEST_PACKAGES=(libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev binutils)
case "${1:-}" in
  "") PACKAGES=("${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  --build) PACKAGES=("${BUILD_PACKAGES[@]}") ;;
  *) echo "usage: $0 [--build]" >&2; exit 2 ;;
esac
. "$(dirname "${BASH_SOURCE[0]}")/lib/packages.sh"
zel_install_packages "${PACKAGES[@]}"
