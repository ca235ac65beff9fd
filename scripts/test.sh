#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the unit tests under
# AddressSanitizer+UBSan, the concurrency tests under ThreadSanitizer, and the
# shipped library's checks on a plain build.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
JOBS=$(nproc)
# Warnings fail every build the tests make, the suites' own included (a user's
# build only warns).
export ZEL_WERROR=ON
ALL_PARTS=(-DZEL_WERROR=ON -DZEL_BUILD_TESTS=ON -DZEL_BUILD_TOOLS=ON -DZEL_BUILD_BENCH=ON -DZEL_BUILD_FUZZ=ON -DZEL_BUILD_VM_TEST=ON)
# The sanitizer builds run the tests only: benchmarks, fuzzers and the kernel
# scenario have builds of their own in the suites below.
TEST_PARTS=(-DZEL_WERROR=ON -DZEL_BUILD_TESTS=ON -DZEL_BUILD_TOOLS=ON -DZEL_BUILD_BENCH=OFF -DZEL_BUILD_FUZZ=OFF -DZEL_BUILD_VM_TEST=OFF)

# build/release is the demo's build too, which leaves the test parts off.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${ALL_PARTS[@]}"
cmake --build build/release -j "$JOBS"
ctest --test-dir build/release --output-on-failure -j "$JOBS" -L unit

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZEL_SANITIZE=address "${TEST_PARTS[@]}"
cmake --build build/asan -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$JOBS" -L unit

cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZEL_SANITIZE=thread "${TEST_PARTS[@]}"
cmake --build build/tsan -j "$JOBS"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan --output-on-failure -j "$JOBS" -L "unit|stress"

# Further suites (kernel HID stack, Windows build, tools, fuzz smoke), each
# installing what it needs.
for suite in scripts/ci/*.sh; do
  [ -e "$suite" ] || continue
  echo "== $suite"
  bash "$suite"
done
