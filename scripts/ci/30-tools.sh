#!/usr/bin/env bash
# The user-facing pieces: the quick-start demo, a build of the tools without
# the test suite, and a Debian-style /usr install (multiarch library
# directory) staged with DESTDIR, checked and used by consumers; the API
# reference built from the header (Doxygen, warnings as errors) and installed;
# the guides' marked blocks run against the staged install; and the uninstall
# the guides give, which must leave no file behind.
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive
PACKAGES=(build-essential cmake ninja-build pkg-config libudev-dev binutils doxygen man-db python3 curl
  libindi-dev indi-bin libboost-dev nlohmann-json3-dev)
. "$(dirname "${BASH_SOURCE[0]}")/../lib/packages.sh"
zel_install_packages "${PACKAGES[@]}"

# The quick start, as a user runs it (not on a terminal here: plain lines).
demo=$(./scripts/demo.sh 2>&1) || { echo "$demo"; exit 1; }
echo "$demo" | tail -n 8
grep -q "^0 *0 *ZEL(LRGB) *7 " <<<"$demo"
grep -q "^1 *1 *ZEL(NB) *5 " <<<"$demo"
grep -q "^wheel 0 at position 5 (" <<<"$demo"
grep -q "^wheel 0 at position 5$" <<<"$demo"

# Installed under /usr: the library directory is lib/<multiarch>, three
# levels below the pkg-config file's prefix.
BUILD="${ZEL_CI_TOOLS_BUILD:-build/ci-tools}"
STAGE=$(mktemp -d)
trap 'rm -rf "$STAGE"' EXIT
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_BENCH=OFF -DZEL_BUILD_FUZZ=OFF -DZEL_BUILD_VM_TEST=OFF -DZEL_BUILD_DOCS=ON
cmake --build "$BUILD"
DESTDIR="$STAGE" cmake --install "$BUILD"
cache() { sed -n "s/^$1:[A-Z]*=//p" "$BUILD/CMakeCache.txt"; }
libdir=$(cache CMAKE_INSTALL_LIBDIR)
echo "== staged /usr install, library directory $libdir"
cmake -DINSTALLED="$STAGE/usr" -DLIBDIR="$libdir" -DUDEV_DIR="$(cache ZEL_UDEV_RULES_DIR)" \
  -DBUILD_DIR="$BUILD" -DWORK_DIR="$STAGE/work" -DC_COMPILER="$(command -v cc)" -DCXX_COMPILER="$(command -v c++)" -DGENERATOR=Ninja -DSYSTEM_PREFIX=ON \
  -DVENDOR_ID="$(cache ZEL_VENDOR_ID)" -DPRODUCT_ID_1="$(cache ZEL_PRODUCT_ID_1)" \
  -DPRODUCT_ID_2="$(cache ZEL_PRODUCT_ID_2)" -P tests/install/install_and_consume.cmake
# The shipped library carries none of the simulator.
if nm -D --defined-only "$STAGE/usr/$libdir/libZEL_filter.so.1" | grep -q ZELSim; then
  echo "libZEL_filter.so exports simulator controls" >&2
  exit 1
fi

# The API reference: HTML, and a man page of its own for every export (with
# its results and the header to include), the result codes on one page.
echo "== API reference"
test -s "$STAGE/usr/share/doc/ZEL_filter/html/index.html"
man_page() { MANPATH="$STAGE/usr/share/man" MANWIDTH=200 man -P cat 3 "$1" 2>/dev/null; }
while read -r name; do
  # A C++ export's name is the one its decorated symbol holds.
  [[ $name =~ ^_Z([0-9]+)(.*) ]] && name=${BASH_REMATCH[2]:0:${BASH_REMATCH[1]}}
  text=$(man_page "$name")
  grep -q "^ *$name - " <<<"$text" || { echo "no man page of its own for $name" >&2; exit 1; }
  grep -qx " *#include <ZEL_filter.h>" <<<"$text" || { echo "$name(3) names no header" >&2; exit 1; }
  if grep -q "cstddef\|_ZEL_ERROR_CODE" <<<"$text"; then
    echo "$name(3) shows the header's inner names" >&2
    exit 1
  fi
done < <(grep -v "^ZELSim" tests/expected_exports.txt)
man_page ZELSetPosition | grep -q "^RETURN VALUE" || { echo "ZELSetPosition(3) has no results" >&2; exit 1; }
man_page ZELSetPosition | grep -q "ZEL_ERR_BAD_VALUE"
for code in ZEL_OK ZEL_ERR_NOT_OPEN; do
  grep -qx ".so man3/ZEL_ERROR_CODE.3" "$STAGE/usr/share/man/man3/$code.3"
done
test -s "$STAGE/usr/share/man/man3/ZEL_INFO.3"
if ls "$STAGE/usr/share/man/man3" | grep -qv '^ZEL'; then
  echo "man pages outside the library's names:" >&2
  ls "$STAGE/usr/share/man/man3" >&2
  exit 1
fi

# The guides, as a reader runs them, against the staged install.
echo "== guides"
(. scripts/lib/guide-env.sh && zel_guide_env "$STAGE" "$libdir" && python3 scripts/check-guides.py docs/*/*.md)

# Uninstalling as docs/guides/install.md says leaves no file of the install (the
# manifest names the files without the staging folder).
echo "== uninstall"
sed "s|^|$STAGE|" "$BUILD/install_manifest.txt" | xargs -d '\n' rm -f
left=$(find "$STAGE/usr" -type f -o -type l)
if [ -n "$left" ]; then
  echo "files left after the uninstall:" >&2
  echo "$left" >&2
  exit 1
fi
echo "tools: ok"
