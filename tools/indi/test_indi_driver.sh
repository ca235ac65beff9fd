#!/usr/bin/env bash
# End to end through indiserver and INDI's own command-line clients: the
# driver runs on the simulator build with two wheels (7 and 5 slots).
# Usage: test_indi_driver.sh <indi_zel_wheel> <libZEL_filter_sim.so>
set -euo pipefail

DRIVER=$1
SIMLIB=$2
for tool in indiserver indi_getprop indi_setprop indi_eval; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool not found (indi-bin)"; exit 1; }
done

WORK=$(mktemp -d)
export HOME=$WORK/home  # the driver keeps its configuration below $HOME/.indi
mkdir -p "$HOME" "$WORK/log"
PORT=
SERVER=

stop_server() {
  [ -n "$SERVER" ] || return 0
  kill -TERM "$SERVER" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$SERVER" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$SERVER" 2>/dev/null || true
  wait "$SERVER" 2>/dev/null || true
  SERVER=
}
cleanup() {
  local rc=$?
  stop_server
  if [ "$rc" -ne 0 ]; then
    echo "--- server log"; cat "$WORK/server.log" 2>/dev/null || true
    echo "--- driver messages"; cat "$WORK"/log/*.islog 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; exit 1; }

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Starts indiserver on a free port with its own local socket; a port taken
# between the check and the bind makes the server exit, and another is tried.
start_server() {
  for _ in $(seq 10); do
    PORT=$((20000 + RANDOM % 40000))
    port_in_use "$PORT" && continue
    ZEL_SIMULATION=1 ZEL_SIM_WHEELS=2 ZEL_SIM_SLOTS=7,5 ZEL_FILTER_SIM_LIBRARY=$SIMLIB \
      indiserver -r 0 -l "$WORK/log" -p "$PORT" -u "$WORK/indiserver.$PORT" "$DRIVER" \
      >>"$WORK/server.log" 2>&1 &
    SERVER=$!
    for _ in $(seq 50); do
      kill -0 "$SERVER" 2>/dev/null || break
      port_in_use "$PORT" && return 0
      sleep 0.1
    done
    stop_server
  done
  fail "indiserver did not start"
}

setp() { indi_setprop -p "$PORT" "$@" || fail "indi_setprop $*"; }
waitfor() { indi_eval -p "$PORT" -w -t "$1" "$2" >/dev/null || fail "not true within $1 s: $2"; }
getv() { indi_getprop -p "$PORT" -t 3 -1 "$1" 2>/dev/null; }
expect() {
  local got
  got=$(getv "$1") || fail "cannot read $1"
  [ "$got" = "$2" ] || fail "$1 is '$got', expected '$2'"
}
# A property's elements come in one definition: once slot N is named, a
# name for slot N+1 would be there too.
names_slots() {
  [ -n "$(getv "$1.FILTER_NAME.FILTER_SLOT_NAME_$2")" ] || fail "$1 does not name slot $2"
  indi_getprop -p "$PORT" -t 1 "$1.FILTER_NAME.FILTER_SLOT_NAME_$(($2 + 1))" >/dev/null 2>&1 &&
    fail "$1 names more than $2 slots"
  return 0
}
count() { { indi_getprop -p "$PORT" -t 2 "$1" 2>/dev/null || true; } | wc -l; }
# Waits for a driver message (indiserver logs them) matching a pattern.
wait_message() {
  for _ in $(seq 100); do
    grep -qE "$1" "$WORK"/log/*.islog 2>/dev/null && return 0
    sleep 0.1
  done
  fail "no driver message matching: $1"
}
wait_value() {
  for _ in $(seq 50); do
    [ "$(getv "$1" || true)" = "$2" ] && return 0
    sleep 0.1
  done
  fail "$1 did not become '$2'"
}
config_has() {  # device, property, element, value
  local file="$HOME/.indi/$1_config.xml"
  for _ in $(seq 50); do
    if [ -f "$file" ] && grep -A1 "name='$3'" "$file" | grep -q "^ *$4\$"; then return 0; fi
    sleep 0.1
  done
  fail "$file does not keep $2.$3=$4"
}

W0="ZEL #0"
W1="ZEL #1"

start_server
# Every wheel on the bus is a device of its own.
waitfor 20 "\"$W0.CONNECTION.CONNECT\"==0"
waitfor 20 "\"$W1.CONNECTION.CONNECT\"==0"

setp "$W0.CONNECTION.CONNECT=On"
setp "$W1.CONNECTION.CONNECT=On"
waitfor 10 "\"$W0.CONNECTION._STATE\"==1"
waitfor 10 "\"$W1.CONNECTION._STATE\"==1"
# One filter name per slot of each wheel.
names_slots "$W0" 7
names_slots "$W1" 5
expect "$W1.WHEEL_INFO.SLOTS" 5

# Both wheels move at once; the slot settles Ok where the wheel really is.
setp -n "$W0.FILTER_SLOT.FILTER_SLOT_VALUE=4"
setp -n "$W1.FILTER_SLOT.FILTER_SLOT_VALUE=5"
waitfor 15 "\"$W0.FILTER_SLOT.FILTER_SLOT_VALUE\"==4"
waitfor 15 "\"$W1.FILTER_SLOT.FILTER_SLOT_VALUE\"==5"
expect "$W0.FILTER_SLOT._STATE" Ok
expect "$W1.FILTER_SLOT._STATE" Ok
expect "$W0.SIM_TRUE_SLOT.SLOT" 4
expect "$W1.SIM_TRUE_SLOT.SLOT" 5

# A slot the wheel does not have is refused and nothing moves.
setp -n "$W0.FILTER_SLOT.FILTER_SLOT_VALUE=8"
waitfor 5 "\"$W0.FILTER_SLOT._STATE\"==3"
wait_message "$W0: \[ERROR\].*range of filter is from 1 to 7"
expect "$W0.SIM_TRUE_SLOT.SLOT" 4

# A filter name and the move mode are kept in the device's configuration.
setp -x "$W0.FILTER_NAME.FILTER_SLOT_NAME_2=Halpha"
wait_value "$W0.FILTER_NAME.FILTER_SLOT_NAME_2" Halpha
config_has "$W0" FILTER_NAME FILTER_SLOT_NAME_2 Halpha
setp -s "$W0.WHEEL_MOVE_MODE.BIDIRECTIONAL=On"
config_has "$W0" WHEEL_MOVE_MODE BIDIRECTIONAL On
setp -n "$W0.FILTER_SLOT.FILTER_SLOT_VALUE=1"
waitfor 15 "\"$W0.FILTER_SLOT.FILTER_SLOT_VALUE\"==1"
expect "$W0.FILTER_SLOT._STATE" Ok
expect "$W0.SIM_TRUE_SLOT.SLOT" 1

# A wheel fault turns the slot Alert, with the hardware error code told.
setp -n "$W0.SIM_FAULT.HW_ERROR=42"
waitfor 5 "\"$W0.FILTER_SLOT._STATE\"==3"
wait_message "$W0: \[ERROR\].*fault.*hardware error code 42"
# The fault is cleared and the wheel moves again.
setp -n "$W0.FILTER_SLOT.FILTER_SLOT_VALUE=3"
waitfor 15 "\"$W0.FILTER_SLOT.FILTER_SLOT_VALUE\"==3"
expect "$W0.FILTER_SLOT._STATE" Ok

# A move that keeps stopping off target is given up: Alert.
setp -n "$W0.SIM_OFF_TARGET.MOVES=10"
setp -n "$W0.FILTER_SLOT.FILTER_SLOT_VALUE=5"
waitfor 30 "\"$W0.FILTER_SLOT._STATE\"==3"
wait_message "$W0: \[ERROR\].*move to slot 5 gave up"
setp -n "$W0.SIM_OFF_TARGET.MOVES=0"

# The alias is set from a client and shows in the wheel's name.
setp -x "$W1.WHEEL_ALIAS.ALIAS=Red"
wait_value "$W1.WHEEL_INFO.DISPLAY_NAME" "ZEL(Red)"

# Unplugged while connected: disconnected, then withdrawn; the rest carries on.
setp -s "$W1.SIM_BUS.UNPLUG=On"
wait_message "$W1: \[ERROR\] Disconnected: the wheel was unplugged"
for _ in $(seq 20); do [ "$(count "$W1.CONNECTION.*")" -eq 0 ] && break; sleep 0.2; done
[ "$(count "$W1.CONNECTION.*")" -eq 0 ] || fail "$W1 was not withdrawn"
expect "$W0.CONNECTION.CONNECT" On

# A wheel plugged in later gets a device (the freed ID, so the same name).
setp -s "$W0.SIM_BUS.PLUG_NEW=On"
waitfor 20 "\"$W1.CONNECTION.CONNECT\"==0"
setp "$W1.CONNECTION.CONNECT=On"
waitfor 10 "\"$W1.CONNECTION._STATE\"==1"
names_slots "$W1" 7

setp "$W0.CONNECTION.DISCONNECT=On"
waitfor 10 "\"$W0.CONNECTION.CONNECT\"==0"
[ "$(count "$W0.FILTER_SLOT.*")" -eq 0 ] || fail "$W0 kept its slot after disconnecting"
grep -q "Terminated\|restart" "$WORK/server.log" && fail "the driver died"

# A new driver process finds the kept configuration.
stop_server
start_server
waitfor 20 "\"$W0.WHEEL_MOVE_MODE.BIDIRECTIONAL\"==1"
setp "$W0.CONNECTION.CONNECT=On"
waitfor 10 "\"$W0.CONNECTION._STATE\"==1"
expect "$W0.FILTER_NAME.FILTER_SLOT_NAME_2" Halpha
expect "$W0.FILTER_SLOT.FILTER_SLOT_VALUE" 1

echo "indi driver end to end: passed"
