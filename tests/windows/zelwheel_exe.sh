#!/usr/bin/env bash
# zelwheel.exe under wine, where it differs from a redirected run on Linux:
#   - on a console (a pseudo-terminal wine turns into one) the move shows the
#     live progress line, spinner and elapsed time, redrawn in place;
#   - redirected, the same commands print plain lines, as on Linux;
#   - Ctrl-C ends a watch as on Linux (exit 130) through the console control
#     handler, not through the default handler that kills the process;
#   - --trace reaches the library (the DLL reads the variable zelwheel sets):
#     every report on stderr, or in the named file;
#   - doctor lists the HID devices SetupAPI reports (wine's own mouse and
#     keyboard), none a wheel: exit 3.
#   zelwheel_exe.sh WINE path/to/zelwheel.exe
set -uo pipefail
WINE=$1
EXE=$2
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
# The waits below are for a sign (a line in the log, the process's end); the
# bound is a safety net only: wine on two loaded cores is slow to start.
BOUND_S=$((3 * ${ZEL_TEST_BOUND_S:-120}))

# Redirected: the README example, line by line as on Linux (CRLF line ends).
out=$("$WINE" "$EXE" --simulate 2 list , move 0 5 , position 0 2>&1 | tr -d '\r')
expected_re=$'^INDEX +ID +NAME +SLOTS +FIRMWARE +SERIAL\n0 +0 +ZEL\\(LRGB\\) +7 +3\\.1\\.0 +[0-9A-F]{16}\n1 +1 +ZEL\\(NB\\) +5 +3\\.1\\.0 +[0-9A-F]{16}\nmoving wheel 0 to position 5\nwheel 0 at position 5 \\([0-9.]+ s\\)\nwheel 0 at position 5$'
[[ $out =~ $expected_re ]] || fail "redirected output differs:"$'\n'"$out"
[[ $out == *$'\e'* ]] && fail "redirected output holds escape sequences"

# On a console: the progress line, then the final line. wine paints the
# console onto the terminal with its own cursor sequences; without them the
# text reads spinner, label, elapsed time.
console=$(script -qec "$WINE $EXE --simulate 2 move 0 5" /dev/null </dev/null |
  sed -e 's/\x1b\[[?0-9;]*[A-Za-z]//g' | tr -d ' \r\n')
[[ $console =~ [-|/\\]movingwheel0toposition5[0-9]+\.[0-9]s.*wheel0atposition5\([0-9.]+s\)$ ]] ||
  fail "no progress line on the console: $console"

# The HID trace, on stderr and into a file.
trace_re='(^|'$'\n'')[0-9]+\.[0-9]{6} t[0-9]+ sim:wheel:0 write [0-9a-f ]+'$'\n''[0-9]+\.[0-9]{6} t[0-9]+ sim:wheel:0 pause [0-9]+ms'
trace=$("$WINE" "$EXE" --simulate 1 --trace position 0 2>&1 >/dev/null | tr -d '\r')
[[ $trace =~ $trace_re ]] || fail "no trace on stderr: $trace"
trace_file=$(mktemp)
"$WINE" "$EXE" --simulate 1 "--trace=Z:$trace_file" position 0 >/dev/null 2>&1 || fail "traced position failed"
[[ $(tr -d '\r' <"$trace_file") =~ $trace_re ]] || fail "no trace in the file: $(cat "$trace_file")"
rm -f "$trace_file"

# doctor on the real backend: wine's HID devices, with IDs and access.
doctor=$("$WINE" "$EXE" --json doctor 2>&1 | tr -d '\r'); status=${PIPESTATUS[0]}
[ "$status" -eq 3 ] || fail "doctor ended with $status: $doctor"
[[ $doctor == *'"hid_devices":[{"node":"\\\\?\\hid#'*'"access":"ok"'* ]] || fail "doctor lists no HID device: $doctor"
[[ $doctor == *"no HID device has the wheel's USB IDs"* ]] || fail "doctor gives no advice: $doctor"

# Ctrl-C (SIGINT, which wine hands to the console control handler) ends a
# watch after its current listing, with exit status 130 (the default handler
# would end it with 0xC000013A).
log=$(mktemp)
# A count of its own tells this watch from any other one running.
count=$((100000 + $$))
"$WINE" "$EXE" --simulate 1 watch --count $count >"$log" 2>&1 &
runner=$!
end=$((SECONDS + BOUND_S))
until grep -q 'arrived' "$log" || [ "$SECONDS" -ge "$end" ]; do sleep 0.2; done
pid=$(pgrep -f -n "zelwheel\\.exe --simulate 1 watch --count $count\$" | head -1)
if [ -z "$pid" ]; then
  fail "watch did not start: $(cat "$log")"
  kill "$runner" 2>/dev/null
else
  kill -INT "$pid"
  status=0
  end=$((SECONDS + BOUND_S))
  while kill -0 "$runner" 2>/dev/null && [ "$SECONDS" -lt "$end" ]; do sleep 0.2; done
  if kill -0 "$runner" 2>/dev/null; then
    fail "watch still running $BOUND_S s after Ctrl-C"
    kill "$pid" "$runner" 2>/dev/null
  fi
  wait "$runner"; status=$?
  [ "$status" -eq 130 ] || fail "watch ended with $status after Ctrl-C: $(cat "$log")"
  grep -q 'wheel 0 arrived' "$log" || fail "watch printed no arrival: $(cat "$log")"
fi
rm -f "$log"

[ "$failures" -eq 0 ] || exit 1
echo "zelwheel.exe: console, redirected, trace, doctor and Ctrl-C behave"
