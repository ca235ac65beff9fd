#!/usr/bin/env bash
# End to end through indiserver and INDI's own command-line clients: the
# driver runs on the simulator build with two wheels (7 and 5 slots), then on
# the shipped library with no wheel at all.
# Usage: test_indi_driver.sh <indi_zel_wheel> <libZEL_filter_sim.so> <libZEL_filter.so>
set -euo pipefail

DRIVER=$1
SIMLIB=$2
REALLIB=${3:-}
for tool in indiserver indi_getprop indi_setprop indi_eval; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool not found (indi-bin)"; exit 1; }
done

WORK=$(mktemp -d)
export HOME=$WORK/home  # INDI configurations below $HOME/.indi
export ZEL_FILTER_CONFIG=$WORK/wheels.json  # the wheels' own settings
mkdir -p "$HOME/.indi" "$WORK/log"
PORT=
SERVER=
WATCH=
# Every wait below is for a sign (a port that answers, a property's value, a
# message in the log, a line in a file); this bound on each is only a safety
# net: sanitizers, emulators and two loaded cores are slow.
BOUND_S=${ZEL_TEST_BOUND_S:-120}
# eventually COMMAND...: true once COMMAND is, tried until the bound passes.
eventually() {
  local end=$((SECONDS + BOUND_S))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}

stop_server() {
  [ -n "$SERVER" ] || return 0
  kill -TERM "$SERVER" 2>/dev/null || true
  eventually server_gone || kill -KILL "$SERVER" 2>/dev/null || true
  wait "$SERVER" 2>/dev/null || true
  SERVER=
}
server_gone() { ! kill -0 "$SERVER" 2>/dev/null; }
stop_watch() {
  [ -n "$WATCH" ] || return 0
  kill "$WATCH" 2>/dev/null || true
  wait "$WATCH" 2>/dev/null || true
  WATCH=
}
cleanup() {
  local rc=$?
  stop_watch
  stop_server
  if [ "$rc" -ne 0 ]; then
    echo "--- server log"; cat "$WORK/server.log" 2>/dev/null || true
    echo "--- driver messages"; cat "$WORK"/log/*.islog 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; exit 1; }
step() { echo "-- $*"; }

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# The server answers on its port, or has ended (a port taken meanwhile).
server_up() { port_in_use "$PORT" || server_gone; }

# Starts indiserver on a free port with its own local socket, with the
# environment given (VAR=value ...); a port taken between the check and the
# bind makes the server exit, and another is tried.
start_server() {
  for _ in $(seq 10); do
    PORT=$((20000 + RANDOM % 40000))
    port_in_use "$PORT" && continue
    env ZEL_FILTER_SIM_LIBRARY="$SIMLIB" ${REALLIB:+ZEL_FILTER_LIBRARY="$REALLIB"} "$@" \
      indiserver -r 0 -l "$WORK/log" -p "$PORT" -u "$WORK/indiserver.$PORT" "$DRIVER" \
      >>"$WORK/server.log" 2>&1 &
    SERVER=$!
    eventually server_up && port_in_use "$PORT" && return 0
    stop_server
  done
  fail "indiserver did not start"
}

# The clients default to "localhost", which a minimal machine may not resolve.
setp() { indi_setprop -h 127.0.0.1 -p "$PORT" "$@" || fail "indi_setprop $*"; }
waitfor() { indi_eval -h 127.0.0.1 -p "$PORT" -w -t "$BOUND_S" "$1" >/dev/null || fail "not true within $BOUND_S s: $1"; }
getv() { indi_getprop -h 127.0.0.1 -p "$PORT" -t 30 -1 "$1" 2>/dev/null; }
expect() {
  local got
  got=$(getv "$1") || fail "cannot read $1"
  [ "$got" = "$2" ] || fail "$1 is '$got', expected '$2'"
}
# A property's elements come in one definition: once slot N is named, a
# name for slot N+1 would be there too.
names_slots() {
  [ -n "$(getv "$1.FILTER_NAME.FILTER_SLOT_NAME_$2")" ] || fail "$1 does not name slot $2"
  indi_getprop -h 127.0.0.1 -p "$PORT" -t 1 "$1.FILTER_NAME.FILTER_SLOT_NAME_$(($2 + 1))" >/dev/null 2>&1 &&
    fail "$1 names more than $2 slots"
  return 0
}
# Every definition the server gives one getProperties: they come back to
# back, so the answer has ended once the server has been quiet for a moment
# ($1 seconds, 0.5 by default), however long it took (the wildcards of
# indi_getprop wait out their whole timeout).
definitions() {
  (
    exec 5<>"/dev/tcp/127.0.0.1/$PORT"
    printf "<getProperties version='1.7'/>\n" >&5
    end=$((SECONDS + BOUND_S))
    while [ "$SECONDS" -lt "$end" ] && IFS= read -r -t "${1:-0.5}" line <&5; do printf '%s\n' "$line"; done
  ) | grep -o '<def[A-Za-z]*Vector device="[^"]*" name="[^"]*"' || true
}
# How many definitions of property $2 device $1 has.
count() { definitions | grep -cF "device=\"$1\" name=\"$2\"" || true; }
# True when device $1 defines no property $2 (any more).
undefined() { [ "$(count "$1" "$2")" -eq 0 ]; }
# The devices on the server, one per line, sorted.
devices() { definitions | sed -n 's/^<defSwitchVector device="\([^"]*\)" name="CONNECTION"$/\1/p' | sort; }
device_count_is() { [ "$(devices | wc -l)" -eq "$1" ]; }
wait_devices() {  # how many
  eventually device_count_is "$1" || fail "expected $1 devices, found: $(devices | tr '\n' ',')"
}
# Waits for a driver message (indiserver logs them) matching a pattern.
has_message() { grep -qE "$1" "$WORK"/log/*.islog 2>/dev/null; }
wait_message() {
  eventually has_message "$1" || fail "no driver message matching: $1"
}
messages() { cat "$WORK"/log/*.islog 2>/dev/null | grep -cE "$1" || true; }
value_is() { [ "$(getv "$1" || true)" = "$2" ]; }
wait_value() {
  eventually value_is "$1" "$2" || fail "$1 did not become '$2'"
}
# Every message of one device from now on, as the server sends it, in a file.
watch_device() {
  stop_watch
  : >"$WORK/watch.xml"
  (
    exec 5<>"/dev/tcp/127.0.0.1/$PORT"
    printf "<getProperties version='1.7' device='%s'/>\n" "$1" >&5
    cat <&5 >"$WORK/watch.xml"
  ) &
  WATCH=$!
  # The device's definitions come back once the server has the subscription.
  eventually test -s "$WORK/watch.xml" || fail "no definitions of $1 for a watching client"
}
# "state value" of every FILTER_SLOT update in the watch file, one per line.
slot_updates() {
  awk '/<setNumberVector/ && /name="FILTER_SLOT"/ { inside = 1; match($0, /state="[A-Za-z]+"/);
         state = substr($0, RSTART + 7, RLENGTH - 8); next }
       inside && /^ *[0-9.]+ *$/ { v = $1 + 0; print state, v; inside = 0 }' "$WORK/watch.xml"
}
newslot() {  # device slot: the INDI message a client sends to move a wheel
  printf "<newNumberVector device='%s' name='FILTER_SLOT'><oneNumber name='FILTER_SLOT_VALUE'>%s</oneNumber></newNumberVector>\n" "$1" "$2"
}

# The drivers list marks a driver that serves several devices.
grep -q '<device label="ZEL Filter Wheel" manufacturer="ZEL" mdpd="true">' "$(dirname "$0")/indi_zel_wheel.xml" ||
  fail "indi_zel_wheel.xml does not mark the driver mdpd"

# ---------------------------------------------------------------------------
# Settings saved by the earlier driver, under the device name of wheel ID 1
# (the simulated rig's wheel 1 has the alias NB).
cat >"$HOME/.indi/ZEL(NB) #1_config.xml" <<'EOF'
<INDIDriver>
<newTextVector device='ZEL(NB) #1' name='FILTER_NAME'>
  <oneText name='FILTER_SLOT_NAME_1'>
      OIII
  </oneText>
</newTextVector>
<newSwitchVector device='ZEL(NB) #1' name='WHEEL_MOVE_MODE'>
  <oneSwitch name='ONE_WAY'>
      Off
  </oneSwitch>
  <oneSwitch name='BIDIRECTIONAL'>
      On
  </oneSwitch>
</newSwitchVector>
</INDIDriver>
EOF

# Names saved through another front end's simulation of the same rig (as
# 'zelwheel --simulate 1 names 0 L' saves them): the same wheel, the same serial.
printf '{"version":1,"wheels":{"123456789ABCDEF1":{"filter_names":["L"]}}}\n' >"$ZEL_FILTER_CONFIG"

SIM_ENV=(ZEL_SIMULATION=1 ZEL_SIM_WHEELS=2 ZEL_SIM_SLOTS=7,5)
start_server "${SIM_ENV[@]}"

step "one device per wheel, named by the end of its serial, apart within 12 characters"
wait_devices 2
mapfile -t DEVS < <(devices)
W0=${DEVS[0]}
W1=${DEVS[1]}
[ "$W0" = "ZEL DEF1" ] || fail "device '$W0' is not named by the end of the rig's first serial"
[ "$W1" = "ZEL DEF2" ] || fail "device '$W1' is not named by the end of the rig's second serial"
[ "${W0:0:12}" != "${W1:0:12}" ] || fail "'$W0' and '$W1' differ only past 12 characters"

step "one CONNECTION definition per device for one getProperties"
# (Read for 1.5 s at a time, until both have come.)
connections_defined() {
  definitions 1.5 >"$WORK/props.txt"
  [ "$(grep -c 'name="CONNECTION"' "$WORK/props.txt")" -ge "$1" ]
}
eventually connections_defined 2
[ "$(grep -c 'name="CONNECTION"' "$WORK/props.txt")" -eq 2 ] ||
  fail "CONNECTION defined $(grep -c 'name="CONNECTION"' "$WORK/props.txt") times for 2 devices"
dups=$(sort "$WORK/props.txt" | uniq -d)
[ -z "$dups" ] || fail "defined more than once: $dups"

# What a client needs before a connection (the library, debug output, the
# simulated bus), and what only a connected wheel has.
BEFORE_CONNECTION=(CONNECTION DEBUG SIMULATION POLLING_PERIOD SIM_BUS)
WHILE_CONNECTED=(FILTER_SLOT FILTER_NAME WHEEL_INFO WHEEL_ALIAS WHEEL_MOVE_MODE SIM_TRUE_SLOT SIM_FAULT SIM_OFF_TARGET)
# The connection's properties device $1 defines in definitions file $2, on one line.
connection_properties() {
  local p
  for p in "${WHILE_CONNECTED[@]}"; do grep -qF "device=\"$1\" name=\"$p\"" "$2" && printf '%s ' "$p"; done
  return 0
}
step "a wheel not connected defines what a client needs before a connection only"
for p in "${BEFORE_CONNECTION[@]}"; do
  grep -qF "device=\"$W0\" name=\"$p\"" "$WORK/props.txt" || fail "$W0 does not define $p before a connection"
done
[ -z "$(connection_properties "$W0" "$WORK/props.txt")" ] ||
  fail "$W0 defines $(connection_properties "$W0" "$WORK/props.txt")before a connection"

step "settings of the earlier driver are taken over once, and said so"
wait_message "$W1: \[INFO\] Filter names and move mode taken over from .*ZEL\(NB\) #1_config.xml"
grep -q '"indi.imported_from"' "$ZEL_FILTER_CONFIG" || fail "the taken-over settings are not kept by serial"

setp "$W0.CONNECTION.CONNECT=On"
setp "$W1.CONNECTION.CONNECT=On"
waitfor "\"$W0.CONNECTION._STATE\"==1"
waitfor "\"$W1.CONNECTION._STATE\"==1"
expect "$W0.WHEEL_INFO.WHEEL_ID" 0
expect "$W1.WHEEL_INFO.WHEEL_ID" 1
names_slots "$W0" 7
names_slots "$W1" 5
expect "$W1.FILTER_NAME.FILTER_SLOT_NAME_1" OIII
expect "$W0.FILTER_NAME.FILTER_SLOT_NAME_1" L
expect "$W1.WHEEL_MOVE_MODE.BIDIRECTIONAL" On
setp -s "$W1.WHEEL_MOVE_MODE.ONE_WAY=On"

# Sends the message $1 (for another wheel), then right behind it a move of
# device $2 to slot $3 on the same connection, and prints the milliseconds
# until $2 reports FILTER_SLOT Busy ("never" within the bound).
busy_ms_behind() {
  (
    exec 5<>"/dev/tcp/127.0.0.1/$PORT"
    printf "<getProperties version='1.7' device='%s'/>\n" "$2" >&5
    while IFS= read -r -t 1 _ <&5; do :; done  # the definitions
    printf '%s\n' "$1" >&5
    t0=$EPOCHREALTIME
    newslot "$2" "$3" >&5
    while IFS= read -r -t "$BOUND_S" line <&5; do
      if [[ "$line" == *'name="FILTER_SLOT"'* && "$line" == *'state="Busy"'* ]]; then
        t1=$EPOCHREALTIME
        echo $(((${t1//[.,]/} - ${t0//[.,]/}) / 1000))
        exit 0
      fi
    done
    echo never
  )
}
check_busy_ms() {  # what, milliseconds
  echo "   Busy after $2 ms"
  [ "$2" != never ] || fail "$1: never went Busy"
  [ "$2" -lt 50 ] || fail "$1: Busy only after $2 ms"
}

step "a request to one wheel is answered Busy within 50 ms while the other starts a move"
# The second wheel's answer must not wait for the first wheel's move command
# and its pause.
check_busy_ms "$W0 behind a move of $W1" "$(busy_ms_behind "$(newslot "$W1" 5)" "$W0" 6)"

step "two wheels moving at once, with a request in between"
# (the first wheel may have settled already on a slow machine)
waitfor "\"$W1.FILTER_SLOT._STATE\"==2 || \"$W1.FILTER_SLOT.FILTER_SLOT_VALUE\"==5"
setp -n "$W0.FILTER_SLOT.FILTER_SLOT_VALUE=6"  # the same slot again: no second move
waitfor "\"$W0.FILTER_SLOT.FILTER_SLOT_VALUE\"==6 && \"$W0.FILTER_SLOT._STATE\"==1"
waitfor "\"$W1.FILTER_SLOT.FILTER_SLOT_VALUE\"==5 && \"$W1.FILTER_SLOT._STATE\"==1"
expect "$W0.SIM_TRUE_SLOT.SLOT" 6
expect "$W1.SIM_TRUE_SLOT.SLOT" 5

step "DEBUG on one device only: its own commands and timings"
setp -s "$W0.DEBUG.ENABLE=On"
wait_message "$W0: \[DEBUG\] Debug output on"
expect "$W1.DEBUG.ENABLE" Off
definitions >"$WORK/props.txt"
grep -E 'name="(DEBUG_LEVEL|LOGGING_LEVEL|LOG_OUTPUT)"' "$WORK/props.txt" | grep -vF "device=\"$W0\"" &&
  fail "logging properties appeared on another device than $W0"

step "a new slot while moving is taken; Ok only at the slot asked for last"
watch_device "$W0"
setp -n "$W0.FILTER_SLOT.FILTER_SLOT_VALUE=3"  # 6 -> 3 one way: past 7 and 1
waitfor "\"$W0.FILTER_SLOT._STATE\"==2"
setp -n "$W0.FILTER_SLOT.FILTER_SLOT_VALUE=5"
sleep 0.1
setp -n "$W0.FILTER_SLOT.FILTER_SLOT_VALUE=5"  # asked twice: one move
waitfor "\"$W0.FILTER_SLOT.FILTER_SLOT_VALUE\"==5 && \"$W0.FILTER_SLOT._STATE\"==1"
expect "$W0.SIM_TRUE_SLOT.SLOT" 5
sleep 0.3
stop_watch
[ "$(slot_updates | grep -c '^Ok')" -eq 1 ] || fail "FILTER_SLOT went Ok more than once: $(slot_updates | tr '\n' ,)"
slot_updates | grep -q '^Ok 5$' || fail "FILTER_SLOT did not go Ok at 5: $(slot_updates | tr '\n' ,)"
slot_updates | grep -q '^Ok 3$' && fail "FILTER_SLOT went Ok at the replaced slot 3"
[ "$(messages "$W0: \[DEBUG\] Move to filter 5 \(position 4\) issued")" -eq 1 ] || fail "filter 5 was not issued exactly once"
wait_message "$W0: \[DEBUG\] Settled at filter 5 \(position 4\) after [0-9]+ ms"
# The wheel's HID traffic: every report in hex with its time, and the pauses.
wait_message "$W0: \[DEBUG\] [0-9]+\.[0-9]{6} HID write 03 7e 5a "
wait_message "$W0: \[DEBUG\] [0-9]+\.[0-9]{6} HID read 01 7e 5a "
wait_message "$W0: \[DEBUG\] [0-9]+\.[0-9]{6} HID pause 200ms"
[ "$(messages "$W1: \[DEBUG\]")" -eq 0 ] || fail "$W1 shows debug output it was not asked for"

step "out of range, as INDI's simulator wheel: Alert, nothing moves"
setp -n "$W0.FILTER_SLOT.FILTER_SLOT_VALUE=8"
waitfor "\"$W0.FILTER_SLOT._STATE\"==3"
wait_message "$W0: \[ERROR\].*range of filter is from 1 to 7"
expect "$W0.SIM_TRUE_SLOT.SLOT" 5
# The slot it stands at, asked after the Alert: Ok again.
setp -n "$W0.FILTER_SLOT.FILTER_SLOT_VALUE=5"
waitfor "\"$W0.FILTER_SLOT.FILTER_SLOT_VALUE\"==5 && \"$W0.FILTER_SLOT._STATE\"==1"
setp -s "$W0.DEBUG.DISABLE=On"

step "filter names and move mode are kept by the wheel's serial"
setp -x "$W0.FILTER_NAME.FILTER_SLOT_NAME_2=Halpha"
wait_value "$W0.FILTER_NAME.FILTER_SLOT_NAME_2" Halpha
setp -s "$W0.WHEEL_MOVE_MODE.BIDIRECTIONAL=On"
stored_name_and_mode() { grep -q Halpha "$ZEL_FILTER_CONFIG" && grep -q '"bidirectional"' "$ZEL_FILTER_CONFIG"; }
eventually stored_name_and_mode || true
grep -q Halpha "$ZEL_FILTER_CONFIG" || fail "the filter name is not in the wheels' settings"
setp -n "$W0.FILTER_SLOT.FILTER_SLOT_VALUE=1"
waitfor "\"$W0.FILTER_SLOT.FILTER_SLOT_VALUE\"==1 && \"$W0.FILTER_SLOT._STATE\"==1"
expect "$W0.SIM_TRUE_SLOT.SLOT" 1

step "filter names through the rule every front end shares; Latin-1 kept as UTF-8"
expect "$W0.WHEEL_INFO.DISPLAY_NAME" "ZEL(LRGB)"
# INDI's FILTER_SLOT counts filters from 1; the labels add the position, by
# the numbering every front end shares.
labels=$(
  exec 5<>"/dev/tcp/127.0.0.1/$PORT"
  printf "<getProperties version='1.7' device='%s' name='FILTER_NAME'/>\n" "$W0" >&5
  # Up to the last slot's label, or the end of the definition.
  while IFS= read -r -t "$BOUND_S" line <&5; do
    printf '%s\n' "$line"
    [[ $line == *'label="Filter 7 (position 6)"'* || $line == *'</defTextVector>'* ]] && break
  done
)
while IFS=$'\t' read -r position _ both _; do
  case "$position" in '#'* | '') continue ;; esac
  [ "$position" -lt 7 ] || continue
  grep -qF "label=\"F${both#f}\"" <<<"$labels" || fail "FILTER_NAME labels have no 'F${both#f}': $labels"
done <"$(dirname "$0")/../common/filter_number_cases.tsv"
# A FILTER_NAME message as a client sends it, raw bytes and all.
send_name() {  # device element name
  local xml=$3
  xml=${xml//&/&amp;}
  xml=${xml//</&lt;}
  xml=${xml//>/&gt;}
  (
    exec 5<>"/dev/tcp/127.0.0.1/$PORT"
    printf "<newTextVector device='%s' name='FILTER_NAME'><oneText name='%s'>%s</oneText></newTextVector>\n" \
      "$1" "$2" "$xml" >&5
    sleep 0.2
  )
}
refused_times() { [ "$(messages "$W0: \[ERROR\] Filter 3 \(position 2\): .*a filter name has 1 to 32")" -ge "$1" ]; }
refusals=$(messages "$W0: \[ERROR\] Filter 3 \(position 2\): .*a filter name has 1 to 32")
while IFS= read -r line; do
  case "$line" in '#'* | '') continue ;; esac
  # Split at tabs by hand: read would drop the empty first column.
  raw=${line%%$'\t'*}
  rest=${line#*$'\t'}
  verdict=${rest%%$'\t'*}
  stored=
  [ "$rest" != "$verdict" ] && stored=${rest#*$'\t'}
  # Not in an XML text: NUL; spaces at the ends, which INDI's XML trims; and
  # XML's own characters, which indi_getprop shows differently.
  case "$raw" in *'\x00'* | ' '* | *' ' | *[\<\>\&\"\']*) continue ;; esac
  name=$(printf '%b' "$raw")
  send_name "$W0" FILTER_SLOT_NAME_3 "$name"
  if [ "$verdict" = ok ]; then
    wait_value "$W0.FILTER_NAME.FILTER_SLOT_NAME_3" "$(printf '%b' "${stored:-$raw}")"
  else
    refusals=$((refusals + 1))
    eventually refused_times "$refusals" || true
    [ "$(messages "$W0: \[ERROR\] Filter 3 \(position 2\): .*a filter name has 1 to 32")" -ge "$refusals" ] ||
      fail "FILTER_NAME '$raw' was not refused with the rule"
  fi
done <"$(dirname "$0")/../common/filter_name_cases.tsv"
send_name "$W0" FILTER_SLOT_NAME_3 "$(printf 'Caf\xe9')"
wait_value "$W0.FILTER_NAME.FILTER_SLOT_NAME_3" "$(printf 'Caf\xc3\xa9')"
eventually grep -qF "$(printf 'Caf\xc3\xa9')" "$ZEL_FILTER_CONFIG" || true
grep -qF "$(printf '"Caf\xc3\xa9"')" "$ZEL_FILTER_CONFIG" || fail "the Latin-1 name is not stored as UTF-8"
# A name of 200,000 characters (a message the input guard still lets
# through): refused by the rule, the settings file stays small.
send_name "$W0" FILTER_SLOT_NAME_3 "$(head -c 200000 /dev/zero | tr '\0' x)"
wait_message "$W0: \[ERROR\] Filter 3 \(position 2\): 'x{40}\.\.\.' has 200000 characters"
[ "$(stat -c %s "$ZEL_FILTER_CONFIG")" -lt 4096 ] || fail "the settings file grew with a refused name"
kill -0 "$SERVER" 2>/dev/null || fail "indiserver ended"
grep -q "Terminated\|restart" "$WORK/server.log" && fail "the driver died of a name"

step "a wheel fault: Alert with the hardware error code at the next move; cleared, it moves again"
setp -n "$W0.SIM_FAULT.HW_ERROR=42"
# Nothing polls a wheel at rest: the fault shows when it is next asked to move.
setp -n "$W0.FILTER_SLOT.FILTER_SLOT_VALUE=3"
waitfor "\"$W0.FILTER_SLOT._STATE\"==3"
wait_message "$W0: \[ERROR\].*fault.*hardware error code 42"
setp -n "$W0.FILTER_SLOT.FILTER_SLOT_VALUE=3"
waitfor "\"$W0.FILTER_SLOT.FILTER_SLOT_VALUE\"==3 && \"$W0.FILTER_SLOT._STATE\"==1"

step "a move that keeps stopping off target is given up: Alert"
setp -n "$W0.SIM_OFF_TARGET.MOVES=10"
setp -n "$W0.FILTER_SLOT.FILTER_SLOT_VALUE=5"
waitfor "\"$W0.FILTER_SLOT._STATE\"==3"
wait_message "$W0: \[ERROR\].*move to filter 5 gave up"
setp -n "$W0.SIM_OFF_TARGET.MOVES=0"

step "an alias write keeps the other wheel answering"
alias_msg="<newTextVector device='$W1' name='WHEEL_ALIAS'><oneText name='ALIAS'>Red</oneText></newTextVector>"
check_busy_ms "$W0 behind an alias write on $W1" "$(busy_ms_behind "$alias_msg" "$W0" 4)"
wait_value "$W1.WHEEL_INFO.DISPLAY_NAME" "ZEL(Red)"
devices | grep -qxF "$W1" || fail "the device name changed with the alias: $(devices | tr '\n' ,)"
waitfor "\"$W0.FILTER_SLOT.FILTER_SLOT_VALUE\"==4 && \"$W0.FILTER_SLOT._STATE\"==1"

step "a wheel replugged under another ID keeps its device name and settings"
setp -s "$W0.SIM_BUS.UNPLUG=On"
wait_message "$W0: \[ERROR\] Disconnected: the wheel was unplugged"
eventually undefined "$W0" CONNECTION || fail "$W0 was not withdrawn"
expect "$W1.CONNECTION.CONNECT" On
setp -s "$W1.SIM_BUS.PLUG_NEW=On"  # a new wheel takes the freed ID 0
wait_devices 2
W2=$(devices | grep -vxF "$W1")
[ "$W2" != "$W0" ] || fail "a new wheel took the name $W0"
setp -s "$W1.SIM_BUS.REPLUG=On"  # the first wheel returns, as ID 2
wait_devices 3
devices | grep -qxF "$W0" || fail "$W0 did not come back under its name"
setp "$W0.CONNECTION.CONNECT=On"
setp "$W2.CONNECTION.CONNECT=On"
waitfor "\"$W0.CONNECTION._STATE\"==1"
waitfor "\"$W2.CONNECTION._STATE\"==1"
expect "$W0.WHEEL_INFO.WHEEL_ID" 2
expect "$W2.WHEEL_INFO.WHEEL_ID" 0
expect "$W0.FILTER_NAME.FILTER_SLOT_NAME_2" Halpha
expect "$W0.WHEEL_MOVE_MODE.BIDIRECTIONAL" On
expect "$W2.FILTER_NAME.FILTER_SLOT_NAME_2" "Filter 2"
expect "$W2.WHEEL_MOVE_MODE.ONE_WAY" On

setp "$W0.CONNECTION.DISCONNECT=On"
waitfor "\"$W0.CONNECTION.CONNECT\"==0"
definitions >"$WORK/props.txt"
[ -z "$(connection_properties "$W0" "$WORK/props.txt")" ] ||
  fail "$W0 kept $(connection_properties "$W0" "$WORK/props.txt")after disconnecting"
[ -n "$(connection_properties "$W2" "$WORK/props.txt")" ] || fail "$W2, still connected, lost its properties"
grep -q "Terminated\|restart" "$WORK/server.log" && fail "the driver died"

step "a new driver process: names by alias and serial, settings from the store"
stop_server
start_server "${SIM_ENV[@]}"
wait_devices 2
devices | grep -qxF "$W0" || fail "$W0 is not there after a restart: $(devices | tr '\n' ,)"
# The wheel keeps its alias only while plugged in: a new process has new
# simulated wheels, plugged in the same order with the same serials.
setp "$W0.CONNECTION.CONNECT=On"
waitfor "\"$W0.CONNECTION._STATE\"==1"
expect "$W0.FILTER_NAME.FILTER_SLOT_NAME_2" Halpha
expect "$W0.WHEEL_MOVE_MODE.BIDIRECTIONAL" On
expect "$W0.FILTER_SLOT.FILTER_SLOT_VALUE" 1
# Taken over once: the old file is not read for the wheel a second time.
[ "$(messages "taken over from")" -eq 1 ] || fail "the old configuration was taken over more than once"

# ---------------------------------------------------------------------------
step "no wheel: one device that says why, and the way to the simulator and back"
stop_server
if [ -n "$REALLIB" ]; then
  start_server ZEL_SIM_WHEELS=20 ZEL_SIM_SLOTS=abc
  wait_devices 1
  [ "$(devices)" = "ZEL Filter Wheel" ] || fail "no-wheel device missing: $(devices | tr '\n' ,)"
  [ -n "$(getv "ZEL Filter Wheel.WHEEL_SEARCH.DETAILS")" ] || fail "the no-wheel device gives no reason"
  # The reason from the system's HID nodes: none with the wheel's USB IDs
  # here, or which node cannot be opened and why.
  wait_message "ZEL Filter Wheel: \[WARNING\] No usable filter wheel\. (No wheel is connected|The wheel .* cannot be opened)"
  setp "ZEL Filter Wheel.CONNECTION.CONNECT=On"
  wait_message "ZEL Filter Wheel: \[ERROR\] There is no wheel to connect to"
  setp -s "ZEL Filter Wheel.SIMULATION.ENABLE=On"
  wait_devices 2
  devices | grep -qxF "ZEL Filter Wheel" && fail "the no-wheel device stayed beside wheels"
  # Bad simulator settings are named, and the defaults are used visibly.
  grep -q "ZEL_SIM_WHEELS=20 is not a number of wheels from 0 to 16; plugging in 2 instead" "$WORK/server.log" ||
    fail "the bad ZEL_SIM_WHEELS is not reported"
  grep -q "ZEL_SIM_SLOTS: 'abc' (wheel 1) is not a slot count" "$WORK/server.log" ||
    fail "the bad ZEL_SIM_SLOTS is not reported"
  D=$(devices | head -1)
  setp "$D.CONNECTION.CONNECT=On"
  waitfor "\"$D.CONNECTION._STATE\"==1"
  names_slots "$D" 7
  setp "$D.CONNECTION.DISCONNECT=On"
  waitfor "\"$D.CONNECTION.CONNECT\"==0"
  setp -s "$D.SIMULATION.DISABLE=On"
  wait_devices 1
  [ "$(devices)" = "ZEL Filter Wheel" ] || fail "no way back from simulation: $(devices | tr '\n' ,)"
  stop_server
fi
# The simulator with no wheel plugged in: the same device, and a wheel plugged
# in from it.
start_server ZEL_SIMULATION=1 ZEL_SIM_WHEELS=0
wait_devices 1
expect "ZEL Filter Wheel.SIMULATION.ENABLE" On
setp -s "ZEL Filter Wheel.SIM_BUS.PLUG_NEW=On"
wheel_device_only() { device_count_is 1 && [ "$(devices)" != "ZEL Filter Wheel" ]; }
eventually wheel_device_only || fail "the plugged-in wheel has no device: $(devices | tr '\n' ,)"
stop_server

step "sixteen wheels: one CONNECTION definition each"
start_server ZEL_SIMULATION=1 ZEL_SIM_WHEELS=16
wait_devices 16
eventually connections_defined 16
[ "$(grep -c 'name="CONNECTION"' "$WORK/props.txt")" -eq 16 ] ||
  fail "CONNECTION defined $(grep -c 'name="CONNECTION"' "$WORK/props.txt") times for 16 devices"
dups=$(sort "$WORK/props.txt" | uniq -d)
[ -z "$dups" ] || fail "defined more than once: $dups"
grep -q "Terminated\|restart" "$WORK/server.log" && fail "the driver died"

echo "indi driver end to end: passed"
