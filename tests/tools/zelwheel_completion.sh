#!/usr/bin/env bash
# The bash completion offers what zelwheel takes: each row is the words typed
# so far (the last one being completed) and the completions expected.
set -euo pipefail
# shellcheck source=/dev/null
source "$1"
failures=0
expect() {
    local want=$1
    shift
    COMP_WORDS=(zelwheel "$@")
    COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
    COMPREPLY=()
    _zelwheel
    local got="${COMPREPLY[*]}"
    if [[ $got != "$want" ]]; then
        echo "zelwheel $*<TAB>: got '$got', expected '$want'" >&2
        failures=$((failures + 1))
    fi
}
expect "move" mo
expect "names" na
expect "doctor" do
expect "--simulate --sim-fault --sim-off-target --simulate-script --simulate-speed" --si
expect "--version" --vers
expect "--bidirectional" move 0 3 --bi
expect "--reply" raw 0 03 --re
expect "--clear" names 0 --cl
expect "--count" watch --co
expect "" --simulate ""
expect "position" --simulate 2 move 0 5 , pos
expect "--no-auto-clear" --simulate 2 move 0 5 , position 0 --no
expect "calibrate" help cal
expect "" list --bidi
exit $((failures > 0))
