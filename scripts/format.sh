#!/usr/bin/env bash
# Lays out the project's own C++ (*.cpp, *.h of the library, the simulator,
# the front ends, the tests, the benchmarks and the fuzzers) by .clang-format.
#   scripts/format.sh           rewrites the files in place
#   scripts/format.sh --check   changes nothing; lists what it would change
#                               and fails if anything (CI)
# Build folders are left out; the tree has no third-party or generated sources
# (generated headers live in build folders).
set -euo pipefail
cd "$(dirname "$0")/.."
mode=(-i)
case "${1:-}" in
  "") ;;
  --check) mode=(--dry-run -Werror) ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac
CLANG_FORMAT="${CLANG_FORMAT:-clang-format}"
find include src sim tools tests bench fuzz python/tests \( -name '*.cpp' -o -name '*.h' \) -type f -print0 |
  sort -z | xargs -0 -n 50 -P "$(nproc)" "$CLANG_FORMAT" --style=file "${mode[@]}"
