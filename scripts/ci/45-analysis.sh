#!/usr/bin/env bash
# The code's habits, and a coverage figure:
#   - the layout: scripts/format.sh --check (clang-format, .clang-format);
#   - clang-tidy (.clang-tidy) on the product code (src/, sim/, tools/, less
#     the tests in tools/), from the build's compile_commands.json, a file per
#     job on every core; any finding fails;
#   - cppcheck on the same files (inline suppressions only, each with its
#     reason); any finding fails;
#   - the unit tests of a --coverage build, and gcovr's line and branch figures
#     for src/ and tools/common/: printed, never a failure.
# One build serves the checks and the coverage: $ZEL_ANALYSIS_BUILD_DIR
# (default build/analysis). Linux sources only: the Windows backend and front
# end files are not compiled here, so neither checked nor counted.
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive

PACKAGES=(build-essential cmake ninja-build pkg-config libudev-dev libgtest-dev libgmock-dev nlohmann-json3-dev
  libboost-dev libindi-dev libexpat1-dev python3 clang-format clang-tidy cppcheck gcovr)
. "$(dirname "${BASH_SOURCE[0]}")/../lib/packages.sh"
zel_install_packages "${PACKAGES[@]}"

JOBS=$(nproc)
BUILD="${ZEL_ANALYSIS_BUILD_DIR:-build/analysis}"
failed=()

echo "== layout: scripts/format.sh --check"
if ./scripts/format.sh --check; then echo "layout: clean"; else failed+=(clang-format); fi

echo "== the build: unit tests with --coverage, and compile_commands.json"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DCMAKE_C_FLAGS="--coverage -fprofile-update=atomic" -DCMAKE_CXX_FLAGS="--coverage -fprofile-update=atomic" \
  -DCMAKE_EXE_LINKER_FLAGS=--coverage -DCMAKE_SHARED_LINKER_FLAGS=--coverage \
  -DZEL_BUILD_TESTS=ON -DZEL_BUILD_TOOLS=ON -DZEL_BUILD_BENCH=OFF -DZEL_BUILD_FUZZ=OFF -DZEL_BUILD_VM_TEST=OFF \
  -DZEL_BUILD_DOCS=OFF
# Built before the checks: the Alpaca setup page's header is generated.
cmake --build "$BUILD" -j "$JOBS"

# The product code's translation units, and a compilation database of them
# alone for cppcheck.
python3 - "$BUILD" <<'EOF'
import json, os, re, sys
build = sys.argv[1]
root = os.getcwd() + "/"
units = json.load(open(os.path.join(build, "compile_commands.json")))
ours = [u for u in units
        if re.match(r"(src|sim|tools)/", os.path.relpath(u["file"], root)) and not re.search(r"/test_[^/]*$", u["file"])]
os.makedirs(os.path.join(build, "product"), exist_ok=True)
json.dump(ours, open(os.path.join(build, "product", "compile_commands.json"), "w"), indent=1)
with open(os.path.join(build, "product", "files.txt"), "w") as f:
    for path in sorted({u["file"] for u in ours}):
        f.write(path + "\n")
EOF
echo "product translation units: $(wc -l <"$BUILD/product/files.txt")"

echo "== clang-tidy ($JOBS jobs)"
if xargs -P "$JOBS" -n 1 clang-tidy -p "$BUILD" --quiet <"$BUILD/product/files.txt" >"$BUILD/product/tidy.log" 2>&1; then
  echo "clang-tidy: clean"
else
  grep -vE '^[0-9]+ (warning|error)s? (generated|treated as errors)|^Suppressed [0-9]+ warnings|^Use -header-filter' \
    "$BUILD/product/tidy.log" || true
  failed+=(clang-tidy)
fi

echo "== cppcheck ($JOBS jobs)"
mkdir -p "$BUILD/product/cppcheck"
if cppcheck --project="$BUILD/product/compile_commands.json" -j "$JOBS" --std=c++17 \
  --enable=warning,performance,portability --inline-suppr --suppress=missingIncludeSystem \
  --cppcheck-build-dir="$BUILD/product/cppcheck" --quiet --error-exitcode=1; then
  echo "cppcheck: clean"
else
  failed+=(cppcheck)
fi

echo "== coverage: the unit tests, then gcovr (a figure, not a gate)"
find "$BUILD" -name '*.gcda' -delete
if ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" -L unit >"$BUILD/product/ctest.log" 2>&1; then
  tail -n 3 "$BUILD/product/ctest.log"
else
  cat "$BUILD/product/ctest.log"
  failed+=(unit-tests)
fi
# Branches the compiler adds for exceptions and for code it can see is never
# reached are left out: they are not the code's own decisions.
# Only this build's counters are read: other build folders may have their own.
# The counters are updated atomically (the tests run many threads); a parse
# error still gives a figure, and a gcovr that hangs is stopped.
{ timeout 600 gcovr --root . --object-directory "$BUILD" -j "$JOBS" --gcov-ignore-parse-errors \
  --filter 'src/' --filter 'tools/common/' --exclude '.*/test_[^/]*$' \
  --exclude-throw-branches --exclude-unreachable-branches --exclude-directories "$BUILD/CMakeFiles" \
  --print-summary --txt "$BUILD/product/coverage.txt" "$BUILD" | grep -E '^(lines|branches):'; } ||
  echo "warning: gcovr gave no figure (not counted)"
echo "(per file: $BUILD/product/coverage.txt)"

if [ ${#failed[@]} -ne 0 ]; then
  echo "analysis: FAILED: ${failed[*]}"
  exit 1
fi
echo "analysis: layout, clang-tidy and cppcheck clean"
