#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the unit tests under
# AddressSanitizer+UBSan, the concurrency tests under ThreadSanitizer, the
# shipped library's checks on a plain build, then the further suites in
# scripts/ci/ (kernel HID stack, ARM, Windows, tools, fuzz smoke, INDI, Alpaca,
# Python, ...).
#
# Independent work runs side by side in lanes, each with a log of its own
# under build/lanes/ that is printed when the lane ends. Most suites spend
# their time waiting (emulated guests, wine, real-time moves, fuzzers that run
# for a fixed time), so lanes shorten the run even on two cores.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
JOBS=$(nproc)
# Warnings fail every build the tests make, the suites' own included (a user's
# build only warns).
export ZEL_WERROR=ON
export DEBIAN_FRONTEND=noninteractive
ALL_PARTS=(-DZEL_WERROR=ON -DZEL_BUILD_TESTS=ON -DZEL_BUILD_TOOLS=ON -DZEL_BUILD_BENCH=ON -DZEL_BUILD_FUZZ=ON -DZEL_BUILD_VM_TEST=ON)
# The sanitizer builds run the tests only: benchmarks, fuzzers and the kernel
# scenario have builds of their own in the suites below.
TEST_PARTS=(-DZEL_WERROR=ON -DZEL_BUILD_TESTS=ON -DZEL_BUILD_TOOLS=ON -DZEL_BUILD_BENCH=OFF -DZEL_BUILD_FUZZ=OFF -DZEL_BUILD_VM_TEST=OFF)

# The lanes, which run side by side. asan: the AddressSanitizer build, then
# the suites that reuse build/release or build/asan, in this order. tsan: the
# ThreadSanitizer build. own: each suite named has build folders of its own
# and gets a lane of its own. Every scripts/ci/NAME.sh is named here once.
#   lane   suites
LANES='
  asan   30-tools 50-indi 70-python
  tsan
  own    10-kernel-vm 15-arm 20-windows 40-fuzz 45-analysis 60-alpaca 65-netlab 80-packages 85-install-docs
'
shared_tree=()
own_tree=()
while read -r lane suites; do
  [ -n "$lane" ] || continue
  for suite in $suites; do
    [ -f "scripts/ci/$suite.sh" ] || { echo "scripts/test.sh names scripts/ci/$suite.sh, which is missing" >&2; exit 1; }
    case $lane in
      asan) shared_tree+=("scripts/ci/$suite.sh") ;;
      own) own_tree+=("scripts/ci/$suite.sh") ;;
    esac
  done
done <<<"$LANES"
for suite in scripts/ci/*.sh; do
  case " ${shared_tree[*]} ${own_tree[*]} " in
    *" $suite "*) ;;
    *) echo "$suite is in no lane: name it in the table of lanes in scripts/test.sh" >&2; exit 1 ;;
  esac
done

# Every suite installs its packages first, one after the other (dpkg has one
# lock), so that the lanes below never wait on each other's installs.
for suite in scripts/ci/*.sh; do
  ZEL_INSTALL_ONLY=1 bash "$suite"
done
bash scripts/lib/check_installs.sh

# build/release is the demo's build too, which leaves the test parts off.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${ALL_PARTS[@]}"
cmake --build build/release -j "$JOBS"
ctest --test-dir build/release --output-on-failure -j "$JOBS" -L unit

# The steps of a lane go on after a failure, so that one run shows every
# failure; a step's commands are chained, since a caller's "||" turns off
# set -e inside it.
asan() {
  cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZEL_SANITIZE=address "${TEST_PARTS[@]}" &&
  cmake --build build/asan -j "$(nproc)" &&
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build/asan --output-on-failure -j "$(nproc)" -L unit
}
tsan() {
  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZEL_SANITIZE=thread "${TEST_PARTS[@]}" &&
  cmake --build build/tsan -j "$(nproc)" &&
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build/tsan --output-on-failure -j "$(nproc)" -L "unit|stress"
}

asan_then_shared_tree() {
  local suite failed=0
  asan || { echo "== FAILED: AddressSanitizer build or tests"; failed=1; }
  for suite in "${shared_tree[@]}"; do
    echo "== $suite"
    bash "$suite" || { echo "== FAILED: $suite"; failed=1; }
  done
  return $failed
}

mkdir -p build/lanes
# nproc honours OMP_NUM_THREADS: each lane's builds take a share of the cores
# rather than all of them each, which keeps the compilers' memory in bounds.
share=$(( (JOBS + 3) / 4 ))
[ "$share" -ge 2 ] || share=2
declare -A lane_of=()
lane() {  # lane NAME COMMAND...
  local name=$1
  shift
  ( export OMP_NUM_THREADS=$share; "$@" ) >"build/lanes/$name.log" 2>&1 &
  lane_of[$!]=$name
  echo "== lane $name started"
}
lane asan asan_then_shared_tree
lane tsan tsan
for suite in "${own_tree[@]}"; do
  lane "$(basename "$suite" .sh)" bash "$suite"
done

# Each lane's log is shown as the lane ends.
failed=()
passed=0
while [ ${#lane_of[@]} -gt 0 ]; do
  status=0
  wait -n -p done_pid || status=$?
  name=${lane_of[$done_pid]}
  unset "lane_of[$done_pid]"
  echo
  if [ $status -eq 0 ]; then
    echo "######## lane $name: passed"
    passed=$((passed + 1))
  else
    echo "######## lane $name: FAILED (exit $status)"
    failed+=("$name")
  fi
  cat "build/lanes/$name.log"
done
echo
[ ${#failed[@]} -eq 0 ] || echo "failed lanes: ${failed[*]}"
echo "lanes: $passed passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
