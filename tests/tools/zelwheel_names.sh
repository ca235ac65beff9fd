#!/usr/bin/env bash
# zelwheel against the shared filter-name cases: every name the rule takes is
# stored (as UTF-8, bytes that are not UTF-8 read as Latin-1) and every other
# is refused with the rule, leaving the settings file as it was.
# The names table counts filters from 1 and shows the 0-based position
# beside, as the shared numbering cases say.
# Usage: zelwheel_names.sh ZELWHEEL CASES.tsv NUMBER_CASES.tsv
set -uo pipefail
zelwheel=$1
cases=$2
numbers=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ZEL_FILTER_CONFIG="$work/wheels.json"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

while IFS= read -r line; do
  case "$line" in '#'* | '') continue ;; esac
  # Split at tabs by hand: read would drop the empty first column.
  raw=${line%%$'\t'*}
  rest=${line#*$'\t'}
  verdict=${rest%%$'\t'*}
  stored=
  [ "$rest" != "$verdict" ] && stored=${rest#*$'\t'}
  # An argument cannot hold a NUL byte.
  case "$raw" in *'\x00'*) continue ;; esac
  name=$(printf '%b' "$raw"; printf .)
  name=${name%.}
  rm -f "$ZEL_FILTER_CONFIG"
  out=$("$zelwheel" --simulate 1 names 0 "$name" 2>&1)
  rc=$?
  if [ "$verdict" = ok ]; then
    want=$(printf '%b' "${stored:-$raw}"; printf .)
    want=${want%.}
    want=${want//\\/\\\\}
    want=${want//\"/\\\"}
    if [ $rc -ne 0 ]; then
      fail "'$raw' refused (exit $rc): $out"
    elif ! grep -qF -- "\"$want\"" "$ZEL_FILTER_CONFIG"; then
      fail "'$raw' not stored as '$want': $(cat "$ZEL_FILTER_CONFIG")"
    fi
  else
    if [ $rc -ne 2 ]; then
      fail "'$raw' taken (exit $rc): $out"
    elif ! grep -qF "a filter name has 1 to 32 characters" <<<"$out"; then
      fail "'$raw' refused without the rule: $out"
    elif [ -e "$ZEL_FILTER_CONFIG" ]; then
      fail "'$raw' refused but the settings file was written"
    fi
  fi
done <"$cases"

# Moving by a name typed in Latin-1 finds the name stored in UTF-8.
rm -f "$ZEL_FILTER_CONFIG"
"$zelwheel" --simulate 1 names 0 L "$(printf 'Caf\xc3\xa9')" >/dev/null || fail "cannot store Café"
out=$("$zelwheel" --simulate 1 move 0 "$(printf 'caf\xe9')" 2>&1) || fail "move by Latin-1 name: $out"
grep -q "at position 1" <<<"$out" || fail "move by Latin-1 name went elsewhere: $out"

# Simulated wheel 0 has 7 slots; with no names every filter shows its default.
rm -f "$ZEL_FILTER_CONFIG"
table=$("$zelwheel" --simulate 1 names 0 2>&1) || fail "names table: $table"
grep -qF "filters count from 1, filter 1 is at position 0:" <<<"$table" || fail "names table without its numbering: $table"
while IFS=$'\t' read -r position filter _ default; do
  case "$position" in '#'* | '') continue ;; esac
  [ "$position" -lt 7 ] || continue
  row=$(printf '  %-6s  %-8s  %s' "${filter#filter }" "$position" "$default")
  grep -qxF -- "$row" <<<"$table" || fail "names table has no row '$row': $table"
done <"$numbers"

[ $failures -eq 0 ] && echo "zelwheel names: ok"
exit $((failures > 0))
