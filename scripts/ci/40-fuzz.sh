#!/usr/bin/env bash
# Fuzz smoke and benchmark build:
#   - builds the benchmarks (Google Benchmark) and gives them a very short run
#     whose figures are printed but never fail the suite;
#   - builds the three libFuzzer targets with clang (coverage, AddressSanitizer,
#     UBSan) and runs each for $ZEL_FUZZ_SECONDS (default 30) seconds, all at
#     once, from the seed corpora in fuzz/corpus/. Any finding fails the suite;
#     the input that found it is kept under $BUILD_FUZZ/artifacts/.
# Build folders: $ZEL_BENCH_BUILD_DIR (default build/bench) and
# $ZEL_FUZZ_BUILD_DIR (default build/fuzz). The README says more.
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive

PACKAGES=(build-essential cmake ninja-build pkg-config libudev-dev libbenchmark-dev clang libclang-rt-14-dev)
. "$(dirname "${BASH_SOURCE[0]}")/../lib/packages.sh"
zel_install_packages "${PACKAGES[@]}"

JOBS=$(nproc)
BUILD_BENCH="${ZEL_BENCH_BUILD_DIR:-build/bench}"
BUILD_FUZZ="${ZEL_FUZZ_BUILD_DIR:-build/fuzz}"
SECONDS_EACH="${ZEL_FUZZ_SECONDS:-30}"
FUZZERS=(fuzz_device_replies fuzz_host_inputs fuzz_report_descriptor)

echo "== benchmarks: build and a short run (figures only: a slow figure is never a failure, a benchmark that cannot run is)"
cmake -S . -B "$BUILD_BENCH" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_TOOLS=OFF -DZEL_BUILD_VM_TEST=OFF -DZEL_BUILD_FUZZ=OFF -DZEL_BUILD_BENCH=ON
cmake --build "$BUILD_BENCH" -j "$JOBS" --target zel_bench zel_bench_scaling
bench_out="$BUILD_BENCH/short-run.txt"
"$BUILD_BENCH/bench/zel_bench" --benchmark_filter='BM_PollOverhead|BM_Allocations/|BM_Listing/(1|16)/|BM_OneWheelContention' \
  --benchmark_min_time=0.05 --benchmark_color=false 2>&1 | tee "$bench_out"
# A benchmark whose calls fail measures nothing: that is a fault of the
# benchmark or of the library, not a slow figure.
if grep -q "ERROR OCCURRED" "$bench_out"; then
  echo "a benchmark could not run its calls (ERROR OCCURRED above)" >&2
  exit 1
fi

echo "== fuzzers: build with clang"
CC=clang CXX=clang++ cmake -S . -B "$BUILD_FUZZ" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_TOOLS=OFF -DZEL_BUILD_VM_TEST=OFF -DZEL_BUILD_BENCH=OFF -DZEL_BUILD_FUZZ=ON
cmake --build "$BUILD_FUZZ" -j "$JOBS" --target "${FUZZERS[@]}"

echo "== fuzzers: ${SECONDS_EACH} s each, side by side"
artifacts="$BUILD_FUZZ/artifacts"
mkdir -p "$artifacts"
pids=()
for f in "${FUZZERS[@]}"; do
  # New inputs go to a scratch corpus; the checked-in seeds are only read.
  work="$BUILD_FUZZ/corpus/$f"
  mkdir -p "$work"
  ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$BUILD_FUZZ/fuzz/$f" -max_total_time="$SECONDS_EACH" -timeout=25 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$f-" "$work" "fuzz/corpus/$f" \
    >"$BUILD_FUZZ/$f.log" 2>&1 &
  pids+=($!)
done

passed=0
failed=0
for i in "${!FUZZERS[@]}"; do
  f="${FUZZERS[$i]}"
  if wait "${pids[$i]}"; then
    passed=$((passed + 1))
    echo "$f: no finding ($(grep -aE '^#[0-9]+[[:space:]]+DONE' "$BUILD_FUZZ/$f.log" | tail -1))"
  else
    failed=$((failed + 1))
    echo "$f: FINDING, last lines of its log:"
    tail -n 60 "$BUILD_FUZZ/$f.log"
    ls -l "$artifacts" | grep -F "$f-" || true
  fi
done
echo "fuzzers: $passed passed, $failed failed"
if [ "$failed" -ne 0 ]; then
  echo "reproduce a finding with: $BUILD_FUZZ/fuzz/<fuzzer> <artifact>"
  exit 1
fi
