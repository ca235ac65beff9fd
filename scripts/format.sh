#!/usr/bin/env bash
# Lays out the project's own C++ (*.cpp, *.h of the library, the simulator,
# the front ends, the tests, the benchmarks and the fuzzers) by .clang-format.
#   scripts/format.sh           rewrites the files in place
#   scripts/format.sh --check   changes nothing; names the files it would
#                               change and fails if there are any (CI)
# Build folders are left out; the tree has no third-party sources, and its
# generated headers are made in the build folders.
set -euo pipefail
cd "$(dirname "$0")/.."
export CLANG_FORMAT="${CLANG_FORMAT:-clang-format}"
command -v "$CLANG_FORMAT" >/dev/null || { echo "$0: $CLANG_FORMAT is not installed" >&2; exit 2; }
files() {
  find include src sim tools tests bench fuzz python/tests \( -name '*.cpp' -o -name '*.h' \) -type f -print0 | sort -z
}
case "${1:-}" in
  "")
    files | xargs -0 -n 50 -P "$(nproc)" "$CLANG_FORMAT" --style=file -i
    ;;
  --check)
    unlaid=$(files | xargs -0 -n 1 -P "$(nproc)" sh -c \
      '"$CLANG_FORMAT" --style=file --dry-run -Werror "$1" >/dev/null 2>&1 || echo "$1"' sh | sort)
    if [ -n "$unlaid" ]; then
      echo "$unlaid"
      echo "$(echo "$unlaid" | wc -l) files differ from .clang-format's layout; scripts/format.sh lays them out" >&2
      exit 1
    fi
    ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac
