#!/usr/bin/env bash
# The release zip on its own: unpacked into an empty folder, it holds exactly
# the expected files, and hosts built from its contents alone run under wine:
#   - link_host.cpp with clang for the MSVC ABI against lib/ZEL_filter.lib;
#   - link_host.cpp with mingw against lib/libZEL_filter.dll.a, through the
#     zip's CMake package;
#   - the CMake package hands an MSVC-ABI consumer the .lib import library
#     and refuses a consumer of the other width;
#   - bin/zelwheel.exe runs on bin/ZEL_filter_sim.dll;
#   - bin/zel-alpaca.exe loads with the zip's DLLs alone (its server is
#     tested on the build tree: zel_alpaca_exe).
#   check_zip.sh ZIP x86|x64 VENDOR_ID PRODUCT_ID_1 PRODUCT_ID_2
# (wine set up by the caller: WINEPREFIX and friends.)
set -euo pipefail
ZIP=$(realpath "$1")
ARCH=$2
IDS=(-DZEL_VENDOR_ID="$3" -DZEL_PRODUCT_ID_1="$4" -DZEL_PRODUCT_ID_2="$5")
SRC=$(cd "$(dirname "$0")/../.." && pwd)
if [ "$ARCH" = x64 ]; then
  MSVC_TRIPLE=x86_64-pc-windows-msvc; TOOLCHAIN=toolchain-x86_64-mingw.cmake; BITS=64; OTHER=4
else
  MSVC_TRIPLE=i686-pc-windows-msvc; TOOLCHAIN=toolchain-i686-mingw.cmake; BITS=32; OTHER=8
fi
tool() { for t in "$@"; do command -v "$t" && return; done; echo "none of $* found" >&2; exit 1; }
CLANG=$(tool clang clang-14)
LLD_LINK=$(tool lld-link lld-link-14)

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
unzip -q "$ZIP"
TOP=$(basename "$ZIP" .zip)
[ "$TOP" = "ZEL_filter-1.7.0-win$BITS" ] || { echo "unexpected zip name $TOP" >&2; exit 1; }
PKG=$WORK/$TOP

# Exactly these files.
expected="API-GUIDE.txt
LICENSE.txt
README-windows.txt
bin/ZEL_filter.dll
bin/ZEL_filter_sim.dll
bin/zel-alpaca.exe
bin/zelwheel.exe
examples/CMakeLists.txt
examples/README.txt
examples/basic.c
include/ZEL_filter.h
include/ZEL_filter_sim.h
lib/ZEL_filter.lib
lib/ZEL_filter_sim.lib
lib/cmake/ZEL_filter/ZEL_filterConfig.cmake
lib/cmake/ZEL_filter/ZEL_filterConfigVersion.cmake
lib/libZEL_filter.dll.a
lib/libZEL_filter_sim.dll.a"
found=$(cd "$PKG" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
if [ "$found" != "$(LC_ALL=C sort <<<"$expected")" ]; then
  echo "zip contents differ:"; diff <(LC_ALL=C sort <<<"$expected") <(echo "$found"); exit 1
fi
grep -q "$BITS-bit" "$PKG/README-windows.txt"
grep -qF 'bin\zel-alpaca.exe --simulate 2 --bind 127.0.0.1' "$PKG/README-windows.txt"
if [ "$(grep -c $'\r$' "$PKG/README-windows.txt")" -ne "$(wc -l <"$PKG/README-windows.txt")" ]; then
  echo "README-windows.txt: not every line ends in CRLF" >&2; exit 1
fi

# MSVC ABI, from the zip's header and .lib only (no C runtime: see link_host.cpp).
mkdir -p shim && echo '#include <stddef.h>' > shim/cstddef
"$CLANG" --target=$MSVC_TRIPLE -std=c++17 -ffreestanding -fno-builtin -Wall -Wextra -Werror -O1 \
  -Ishim -I"$PKG/include" "${IDS[@]}" -c "$SRC/tests/windows/link_host.cpp" -o host_msvc.obj
"$LLD_LINK" /nologo /subsystem:console /entry:ZelLinkHostEntry /nodefaultlib \
  /out:"$PKG/bin/host_msvc.exe" host_msvc.obj "$PKG/lib/ZEL_filter.lib"
wine "$PKG/bin/host_msvc.exe" || { echo "MSVC-ABI host failed: $?" >&2; exit 1; }

# mingw, through the CMake package (named directly: the toolchain confines
# searches to the mingw root).
mkdir consumer
cat > consumer/CMakeLists.txt <<CMAKE
cmake_minimum_required(VERSION 3.22)
project(consumer CXX)
find_package(ZEL_filter 1.7 REQUIRED)
add_executable(host_mingw "$SRC/tests/windows/link_host.cpp")
target_compile_definitions(host_mingw PRIVATE ${IDS[*]#-D})
target_link_libraries(host_mingw PRIVATE ZEL_filter::ZEL_filter)
set_target_properties(host_mingw PROPERTIES RUNTIME_OUTPUT_DIRECTORY "$PKG/bin")
CMAKE
cmake -S consumer -B consumer/build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$SRC/cmake/$TOOLCHAIN" \
  -DZEL_filter_DIR="$PKG/lib/cmake/ZEL_filter" >/dev/null
cmake --build consumer/build >/dev/null
wine "$PKG/bin/host_mingw.exe" || { echo "mingw host failed: $?" >&2; exit 1; }

# What the package gives an MSVC-ABI consumer, and a consumer of the other width.
mkdir msvc_consumer
cat > msvc_consumer/CMakeLists.txt <<'CMAKE'
cmake_minimum_required(VERSION 3.22)
project(msvc_consumer NONE)
find_package(ZEL_filter 1.7 REQUIRED)
file(GENERATE OUTPUT implib.txt CONTENT "$<TARGET_PROPERTY:ZEL_filter::ZEL_filter,IMPORTED_IMPLIB>")
CMAKE
cmake -S msvc_consumer -B msvc_consumer/build -DCMAKE_SYSTEM_NAME=Windows \
  -DCMAKE_SIZEOF_VOID_P=$((BITS / 8)) -DCMAKE_PREFIX_PATH="$PKG" >/dev/null
[ "$(cat msvc_consumer/build/implib.txt)" = "$PKG/lib/ZEL_filter.lib" ] ||
  { echo "MSVC consumer gets $(cat msvc_consumer/build/implib.txt)" >&2; exit 1; }
if cmake -S msvc_consumer -B msvc_consumer/other -DCMAKE_SYSTEM_NAME=Windows \
  -DCMAKE_SIZEOF_VOID_P=$OTHER -DCMAKE_PREFIX_PATH="$PKG" >/dev/null 2>&1; then
  echo "a consumer of the other width accepted the $BITS-bit package" >&2; exit 1
fi

# The example, built with the MinGW lines of examples/README.txt as written
# (gcc is the cross compiler here), run on the simulator DLL.
case $ARCH in x64) MINGW_GCC=x86_64-w64-mingw32-gcc ;; *) MINGW_GCC=i686-w64-mingw32-gcc ;; esac
lines=$(tr -d '\r' <"$PKG/examples/README.txt" | sed -n 's/^  gcc /gcc /p')
[ "$(wc -l <<<"$lines")" -eq 2 ] || { echo "examples/README.txt: no two gcc lines" >&2; exit 1; }
(cd "$PKG" && while IFS= read -r line; do
   eval "$MINGW_GCC ${line#gcc }" || { echo "example build failed: $line" >&2; exit 1; }
 done <<<"$lines")
out=$(cd "$PKG" && wine bin/basic_sim.exe | tr -d '\r') || { echo "basic_sim.exe failed: $out" >&2; exit 1; }
grep -q "^wheel [0-9]* at position " <<<"$out" || { echo "basic_sim.exe: $out" >&2; exit 1; }
rm -f "$PKG/bin/basic.exe" "$PKG/bin/basic_sim.exe"

# The tool from the zip, on the zip's simulator DLL.
out=$(wine "$PKG/bin/zelwheel.exe" --simulate 2 list , move 0 5 , position 0 | tr -d '\r')
[[ $(tail -1 <<<"$out") == "wheel 0 at position 5" ]] || { echo "zelwheel from the zip: $out" >&2; exit 1; }

# The server from the zip: it loads (ZEL_filter.dll is imported) and says how it is used.
out=$(wine "$PKG/bin/zel-alpaca.exe" --help | tr -d '\r')
[[ $out == "usage: zel-alpaca "*'%APPDATA%\zel_filter\wheels.json'* ]] || { echo "zel-alpaca from the zip: $out" >&2; exit 1; }
echo "$TOP: contents match; MSVC-ABI and mingw hosts built from it run; the example builds as its README says and runs; zelwheel and zel-alpaca run"
