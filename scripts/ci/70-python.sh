#!/usr/bin/env bash
# The Python package: builds the shipped and the simulator library, installs
# the package offline into a fresh virtual environment (Debian's setuptools,
# no package index), and runs its pytest suite against the simulator build.
set -euo pipefail
cd "$(dirname "$0")/../.."
# The build's packages come from the tree's list; the interpreter's from here.
./scripts/deps.sh
PY_PACKAGES=(python3 python3-venv python3-pip python3-setuptools python3-pytest)
. "$(dirname "${BASH_SOURCE[0]}")/../lib/packages.sh"
zel_install_packages "${PY_PACKAGES[@]}"

# The tree's release build when scripts/test.sh has made it (its libraries
# are built already), else a build of its own.
BUILD="${ZEL_CI_PYTHON_BUILD:-}"
if [ -z "$BUILD" ] && [ -f build/release/CMakeCache.txt ]; then
  BUILD=build/release
else
  BUILD="${BUILD:-build/python}"
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_BENCH=OFF -DZEL_BUILD_FUZZ=OFF -DZEL_BUILD_VM_TEST=OFF
fi
cmake --build "$BUILD" -j "${ZEL_CI_JOBS:-$(nproc)}" --target ZEL_filter ZEL_filter_sim

# Debian's interpreter: its setuptools and pytest are the ones installed above.
PYTHON=/usr/bin/python3
VENV="$PWD/$BUILD/venv"
rm -rf "$VENV"
"$PYTHON" -m venv --system-site-packages "$VENV"
# A copy of the sources, so that the in-tree build leaves python/ clean.
SRC="$PWD/$BUILD/package-src"
rm -rf "$SRC"
mkdir -p "$SRC"
cp -r python/pyproject.toml python/README.md python/zel_filter "$SRC/"
"$VENV/bin/pip" install --quiet --no-build-isolation --no-index "$SRC"
# The type hints hold where Debian's mypy is at hand (it is not installed for this).
if command -v mypy >/dev/null; then
  mypy --strict --python-version 3.9 --no-incremental "$SRC/zel_filter"
fi

# The installed package is tested, not the source folder.
export ZEL_FILTER_LIBRARY="$PWD/$BUILD/tools/sim_lib/libZEL_filter_sim.so.1"
export ZEL_FILTER_SHIPPED_LIBRARY="$PWD/$BUILD/src/libZEL_filter.so.1"
TESTS="$PWD/python/tests"
cd "$BUILD"
"$VENV/bin/python" -c 'import zel_filter, sys; assert "site-packages" in zel_filter.__file__, zel_filter.__file__'
"$VENV/bin/python" -m pytest -p no:cacheprovider -q -rs "$TESTS"
echo "python: ok"
