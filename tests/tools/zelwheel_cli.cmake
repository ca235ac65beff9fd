# zelwheel end to end on the simulator build (real clock): cmake -DZELWHEEL=path -P this file
# (ZELWHEEL may be a list: an emulator, then the program).
#
# A row runs one command line and states its exit status, a pattern its
# output (stdout and stderr together) must match, and for --json rows the
# fields of each output line.

if(NOT ZELWHEEL)
  message(FATAL_ERROR "pass -DZELWHEEL=<path to zelwheel>")
endif()
# A cross build passes its emulator in front of the path, as a list whose
# semicolons come escaped through the test's command line.
string(REPLACE "\\;" ";" ZELWHEEL "${ZELWHEEL}")
set(failures "")

function(run out_rc out_text)
  execute_process(COMMAND ${ZELWHEEL} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
    TIMEOUT 60)
  # zelwheel.exe writes Windows line ends.
  string(REPLACE "\r\n" "\n" out "${out}")
  string(REPLACE "\r\n" "\n" err "${err}")
  set(${out_rc} "${rc}" PARENT_SCOPE)
  set(${out_text} "${out}" PARENT_SCOPE)
  set(last_stderr "${err}" PARENT_SCOPE)
endfunction()

macro(fail name why)
  list(APPEND failures "${name}: ${why}")
  set(failures "${failures}" PARENT_SCOPE)
endmacro()

# check(NAME EXIT REGEX ARGS...): exit status and a pattern on stdout+stderr.
function(check name exit regex)
  run(rc out ${ARGN})
  if(NOT rc STREQUAL "${exit}")
    fail(${name} "exit ${rc}, expected ${exit}; output:\n${out}${last_stderr}")
  elseif(NOT "${out}${last_stderr}" MATCHES "${regex}")
    fail(${name} "output does not match '${regex}':\n${out}${last_stderr}")
  endif()
endfunction()

# check_json(NAME EXIT "line:key.path=value;..." ARGS...): every stdout line is
# a JSON object; each expectation names a line (from 0), a path of keys or
# array indices separated by dots, and the value it must hold.
function(check_json name exit expectations)
  run(rc out ${ARGN})
  if(NOT rc STREQUAL "${exit}")
    fail(${name} "exit ${rc}, expected ${exit}; output:\n${out}${last_stderr}")
    return()
  endif()
  string(STRIP "${out}" out)
  # Semicolons only occur inside JSON strings; they would split the list.
  string(REPLACE ";" "<semicolon>" out "${out}")
  string(REPLACE "\n" ";" lines "${out}")
  foreach(expectation ${expectations})
    if(NOT expectation MATCHES "^([0-9]+):([^=]+)=(.*)$")
      message(FATAL_ERROR "bad expectation '${expectation}'")
    endif()
    set(index ${CMAKE_MATCH_1})
    set(want "${CMAKE_MATCH_3}")
    string(REPLACE "." ";" path "${CMAKE_MATCH_2}")
    list(LENGTH lines count)
    if(index GREATER_EQUAL count)
      fail(${name} "no output line ${index}:\n${out}")
      continue()
    endif()
    list(GET lines ${index} line)
    string(JSON got ERROR_VARIABLE error GET "${line}" ${path})
    if(error)
      fail(${name} "line ${index} ${CMAKE_MATCH_2}: ${error}\n${line}")
    elseif(NOT got STREQUAL want)
      fail(${name} "line ${index} ${CMAKE_MATCH_2} is '${got}', expected '${want}'\n${line}")
    endif()
  endforeach()
endfunction()

# check_json_text(NAME LINE TEXT ARGS...): output line LINE (from 0) is one JSON
# object and holds TEXT exactly as written, escapes and all.
function(check_json_text name index text)
  run(rc out ${ARGN})
  string(STRIP "${out}" out)
  string(REPLACE ";" "<semicolon>" out "${out}")
  string(REPLACE "\n" ";" lines "${out}")
  list(LENGTH lines count)
  if(NOT rc EQUAL 0 OR index GREATER_EQUAL count)
    fail(${name} "exit ${rc}, no output line ${index}:\n${out}${last_stderr}")
    return()
  endif()
  list(GET lines ${index} line)
  string(REPLACE "<semicolon>" ";" line "${line}")
  string(JSON type ERROR_VARIABLE error TYPE "${line}")
  string(FIND "${line}" "${text}" at)
  if(error OR NOT type STREQUAL "OBJECT")
    fail(${name} "line ${index} is no JSON object: ${error}\n${line}")
  elseif(at EQUAL -1)
    fail(${name} "line ${index} lacks ${text}\n${line}")
  endif()
endfunction()

# The move ends on its target, and a fresh opening finds the wheel still there.
check(move_plain 0 "^moving wheel 0 to position 5\nwheel 0 at position 5 \\([0-9.]+ s\\)\n$"
  --simulate 2 move 0 5)
check_json(move_then_position 0
  "0:ok=ON;0:from=0;0:target=5;0:position=5;1:command=position;1:position=5"
  --simulate 2 --json move 0 5 , position 0)
# A long move either way needs a settled position first (7 slots: two hops).
check_json(move_bidirectional 0 "0:position=5;0:bidirectional=ON;1:position=2"
  --simulate 1 --json move 0 5 --bidirectional , move 0 2 --bidirectional)
check_json(list_two_wheels 0
  "0:count=2;0:sdk_version=1.7;0:sdk_version_raw=1, 7\
;0:wheels.0.index=0;0:wheels.0.id=0;0:wheels.0.name=ZEL(LRGB);0:wheels.0.alias=LRGB;0:wheels.0.slots=7\
;0:wheels.0.firmware=3.1.0;0:wheels.0.serial=123456789ABCDEF1\
;0:wheels.1.id=1;0:wheels.1.name=ZEL(NB);0:wheels.1.slots=5;0:wheels.1.serial=123456789ABCDEF2"
  --simulate 2 --json list)
check_json(list_old_firmware 0 "0:wheels.2.name=ZEL;0:wheels.2.alias=;0:wheels.2.serial=;0:wheels.2.slots=8"
  --simulate 3 --json list)
check_json(alias_round_trip 0 "0:alias=Halpha;0:name=ZEL(Halpha);1:alias=Halpha"
  --simulate 1 --json alias 0 Halpha , alias 0)
# A wheel's alias may hold any bytes (written here through the raw path):
# the JSON stays ASCII and valid, bytes that are no UTF-8 read as Latin-1.
# Each row: name|alias bytes|the alias as JSON text.
set(alias_byte_rows
  [=[quote_backslash_latin1|22E95C41FF01|"alias":"\"\u00e9\\A\u00ff\u0001",]=]
  [=[control_bytes|09417F0A|"alias":"\tA\u007f\n",]=]
  [=[utf8_kept|48C3A9|"alias":"H\u00e9",]=])
foreach(row ${alias_byte_rows})
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 name)
  list(GET fields 1 bytes)
  list(GET fields 2 text)
  check_json_text(alias_bytes_${name} 1 "${text}" --simulate 1 --json raw 0 03 7e5a 0d ${bytes} , alias 0)
endforeach()
# An empty alias clears it (written out here: an empty list element would vanish).
execute_process(COMMAND ${ZELWHEEL} --simulate 1 alias 0 "" , alias 0 RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^wheel 0 has no alias \\(name ZEL\\)\nwheel 0 has no alias")
  list(APPEND failures "alias_cleared: exit ${rc}:\n${out}")
endif()
# Firmware query through the raw path: the reply carries 3.1.0 in bytes 4 to 6.
check_json(raw_firmware_query 0 "0:sent=037E5A0204;0:reply=017E5A04030100000000000000000000"
  --simulate 1 --json raw 0 03 7e5a 0204 --reply)
check_json(off_target_recovered 0 "0:position=2" --simulate 1 --sim-off-target 2 --json move 0 2)
check_json(watch_sees_ids_freed_and_reused 0
  "0:event=arrived;0:id=0;0:name=ZEL(LRGB);1:event=arrived;1:id=1;2:event=removed;2:id=0;3:event=arrived;3:id=0"
  --simulate 2 --json watch --count 5 --interval 0.05)
check_json(json_failure 3 "0:ok=OFF;0:command=info;0:id=7;0:error.kind=not_found;0:error.exit=3"
  --simulate 2 --json info 7)
check_json(json_library_failure 5 "0:ok=OFF;0:error.name=ZEL_ERR_FAULT;0:error.code=6"
  --simulate 1 --sim-fault 33 --json position 0)


# Numbers: IDs, slots and counts are decimal (a leading zero is no octal, and
# no base prefix is taken); raw bytes are hexadecimal, with or without 0x.
# Each row: name|exit|pattern|arguments (separated by spaces).
set(number_rows
  "slot_leading_zero|0|wheel 0 at position 6|--simulate 1 move 0 06"
  "slot_not_octal|2|position 10 is outside the slots of wheel 0|--simulate 1 move 0 010"
  "slot_08_is_eight|2|position 8 is outside the slots|--simulate 1 move 0 08"
  "slot_hex_refused|2|decimal slot number from 0, or a filter name. not '0x3'|--simulate 1 move 0 0x3"
  "slot_sign_refused|2|decimal slot number from 0, or a filter name. not '\\+3'|--simulate 1 move 0 +3"
  "id_leading_zero|0|ID: +0|--simulate 1 info 00"
  "id_hex_refused|2|a wheel ID is a number, not '0x0'|--simulate 1 info 0x0"
  "id_space_refused|2|a wheel ID is a number, not ' 0'|--simulate 1 info \\ 0"
  "count_hex_refused|2|--count takes a number of listings from 1, not '0x2'|--simulate 1 watch --count 0x2"
  "fault_code_hex_refused|2|--sim-fault takes a hardware error code from 0 to 255, not '0x21'|--simulate 1 --sim-fault 0x21 list"
  "raw_prefixed_bytes|0|sent to wheel 0: 03 7E 5A 02 04|--simulate 1 raw 0 0x03 7e 0x5a 02 04"
  "raw_odd_digits|2|'7' is not a run of hexadecimal bytes|--simulate 1 raw 0 03 7")
foreach(row ${number_rows})
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 name)
  list(GET fields 1 want_exit)
  list(GET fields 2 pattern)
  list(GET fields 3 arguments)
  string(REPLACE "\\ " "<space>" arguments "${arguments}")
  separate_arguments(arguments UNIX_COMMAND "${arguments}")
  list(TRANSFORM arguments REPLACE "<space>" " ")
  check(number_${name} ${want_exit} "${pattern}" ${arguments})
endforeach()

# --json: every failure is one JSON object on stdout, with the wheel's ID when
# one was named and its own kind, and nothing else on stdout. A bad argument
# anywhere in a chain runs nothing.
function(check_json_failure name exit kind)
  run(rc out ${ARGN})
  string(STRIP "${out}" out)
  string(REGEX MATCHALL "\n" breaks "${out}")
  list(LENGTH breaks count)
  if(NOT out STREQUAL "")
    math(EXPR count "${count} + 1")
  endif()
  if(NOT rc STREQUAL "${exit}" OR NOT count EQUAL 1)
    fail(json_failure_${name} "exit ${rc} (expected ${exit}), ${count} stdout lines (expected 1):\n${out}${last_stderr}")
    return()
  endif()
  json_failure_fields(${name} out ${kind} ${exit})
  if(failed)
    return()
  endif()
  if(want_id)
    string(JSON got_id ERROR_VARIABLE no_id GET "${out}" id)
    if(NOT got_id STREQUAL "${want_id}")
      fail(json_failure_${name} "id is '${got_id}', expected ${want_id}:\n${out}")
    endif()
  endif()
endfunction()
# json_failure_fields(NAME LINE_VAR KIND EXIT): the variable LINE_VAR holds
# the failure object of that kind and exit status; sets failed when not (a
# macro: the failure is the calling function's).
macro(json_failure_fields name line_var kind exit)
  set(failed ON)
  string(JSON got_ok ERROR_VARIABLE error GET "${${line_var}}" ok)
  if(error)
    fail(json_failure_${name} "no JSON object: ${error}\n${${line_var}}")
  else()
    string(JSON got_kind ERROR_VARIABLE error GET "${${line_var}}" error kind)
    string(JSON got_exit ERROR_VARIABLE error GET "${${line_var}}" error exit)
    if(NOT got_ok STREQUAL "OFF" OR NOT got_kind STREQUAL "${kind}" OR NOT got_exit STREQUAL "${exit}")
      fail(json_failure_${name} "expected kind ${kind}, exit ${exit}:\n${${line_var}}")
    else()
      set(failed OFF)
    endif()
  endif()
endmacro()
set(want_id 0)
check_json_failure(usage_in_chain 2 usage --simulate 1 --json move 0 3 , move 0 0x3)
check_json_failure(usage_option 2 usage --simulate 1 move 0 3 --jsn --json)
check_json_failure(position_outside 2 usage --simulate 1 --json move 0 9)
check_json_failure(busy_fault 5 busy --simulate 1 --sim-fault 33 --json position 0)
check_json_failure(off_target 5 off_target --simulate 1 --sim-off-target 5 --json move 0 2 --repeat 1)
check_json_failure(timeout 6 timeout --simulate 1 --json move 0 6 --timeout 0.3)
set(want_id 2)
check_json_failure(unsupported 8 unsupported --simulate 3 --json alias 2 X)
set(want_id 7)
check_json_failure(not_found 3 not_found --simulate 1 --json info 7)
set(want_id "")
check_json_failure(unknown_command 2 usage --json frobnicate)
check_json_failure(interval_zero 2 usage --simulate 1 --json watch --interval 0)

# Text mode: usage errors on stderr, nothing on stdout.
run(rc out --simulate 1 move 0 3 , move 0 0x3)
if(NOT rc EQUAL 2 OR NOT out STREQUAL "" OR NOT last_stderr MATCHES "^zelwheel: a position is a decimal")
  fail(usage_text_on_stderr "exit ${rc}, stdout '${out}', stderr '${last_stderr}'")
endif()

# Output that cannot be written is a failure, said on stderr.
foreach(args "--simulate;1;list" "--simulate;1;--json;move;0;2")
  execute_process(COMMAND ${ZELWHEEL} ${args} OUTPUT_FILE /dev/full ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 60)
  if(NOT rc EQUAL 7 OR NOT err MATCHES "cannot write to standard output: No space left on device")
    fail(write_error "${args}: exit ${rc}, stderr '${err}'")
  endif()
endforeach()

# Ctrl-C ends watch with 130, as any other command; with --json, the last
# line says so. The interrupt comes once watch has printed its first line,
# however long an emulator or a sanitizer takes to get there.
# check_interrupted_watch(NAME READY ARGS...): READY, a pattern of the line
# after which to interrupt.
function(check_interrupted_watch name ready)
  execute_process(COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/interrupt_when_ready.sh --after "${ready}"
      ${ZELWHEEL} ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 600)
  string(REPLACE "\r\n" "\n" out "${out}")
  string(STRIP "${out}" out)
  if(NOT rc EQUAL 130 OR NOT out MATCHES "\n")
    fail(${name} "exit ${rc} (expected 130), a first line and more expected:\n${out}${err}")
    return()
  endif()
  if(NOT out MATCHES "^watching for wheels \\(Ctrl-C to stop\\)\n.*\\+ wheel 0 arrived")
    fail(${name} "no arrival:\n${out}${err}")
  endif()
endfunction()
check_interrupted_watch(watch_ctrl_c "arrived" --simulate 1 watch)

# check_interrupted_json_watch(NAME ARGS...): the first line an arrival, the
# last one the failure.
function(check_interrupted_json_watch name)
  execute_process(COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/interrupt_when_ready.sh ${ZELWHEEL} ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 600)
  string(REPLACE "\r\n" "\n" out "${out}")
  string(STRIP "${out}" out)
  if(NOT rc EQUAL 130 OR NOT out MATCHES "\n")
    fail(json_failure_${name} "exit ${rc} (expected 130), an arrival then the failure expected:\n${out}${err}")
    return()
  endif()
  string(REGEX REPLACE "\n.*$" "" first "${out}")
  string(REGEX REPLACE "^.*\n" "" last "${out}")
  string(JSON event ERROR_VARIABLE error GET "${first}" event)
  if(error OR NOT event STREQUAL "arrived")
    fail(json_failure_${name} "the first line is no arrival: ${error}\n${out}")
    return()
  endif()
  json_failure_fields(${name} last interrupted 130)
endfunction()
check_interrupted_json_watch(watch_interrupted --simulate 1 --json watch)

# Filter names, kept in the settings file by serial number, across runs.
string(RANDOM LENGTH 8 tag)
set(settings_dir "${CMAKE_CURRENT_BINARY_DIR}/zelwheel-settings-${tag}")
file(REMOVE_RECURSE "${settings_dir}")
set(ENV{ZEL_FILTER_CONFIG} "${settings_dir}/wheels.json")
check_json(names_store 0 "0:serial=123456789ABCDEF1;0:filter_names.4=Ha;0:saved=7"
  --simulate 1 --json names 0 L R G B Ha OIII SII)
check_json(move_by_name 0 "0:target=4;0:filter=Ha;0:position=4" --simulate 1 --json move 0 Ha)
check_json(move_by_name_any_case 0 "0:target=5;0:position=5" --simulate 1 --json move 0 oiii)
check_json(info_shows_names 0 "0:filter_names.0=L;0:filter_names.6=SII" --simulate 1 --json info 0)
check(info_text_names 0 "Filters: +1 L, 2 R, 3 G, 4 B, 5 Ha, 6 OIII, 7 SII \\(filters count from 1, filter 1 is at position 0\\)" --simulate 1 info 0)
check(move_unknown_name 2 "wheel 0 has no filter named 'Hb' \\(filters: L, R, G, B, Ha, OIII, SII\\)"
  --simulate 1 move 0 Hb)
check(names_other_wheel_apart 0 "filters count from 1, filter 1 is at position 0:\n  FILTER  POSITION  NAME\n  1 +0 +Filter 1\n  2 +1 +Filter 2" --simulate 2 names 1)
check(names_too_many 2 "wheel 1 has 5 slots. 6 names given" --simulate 2 names 1 a b c d e f)
check(names_twice 2 "the name 'L' is given to two slots" --simulate 1 names 0 L L)
check(names_number 2 "'3' would read as a slot number" --simulate 1 names 0 L 3)
check(names_old_firmware 8 "gives no serial number \\(firmware 3.0.8" --simulate 3 names 2 L)
check_json(names_cleared 0 "0:filter_names.4=Filter 5;0:saved=0" --simulate 1 --json names 0 --clear)
# Names are UTF-8 text: they come out as the characters they are.
check_json_text(names_utf8 0 [=["H\u03b1","O\"III","Filter 3",]=]
  --simulate 1 --json names 0 "Hα" "O\"III")
file(WRITE "${settings_dir}/wheels.json" "{ not json")
check_json_failure(settings_unreadable 7 other --simulate 1 --json names 0 L)
check(settings_unreadable_info 0 "Filters: +- \\(.*wheels.json.*\\).*HW error code" --simulate 1 info 0)
file(READ "${settings_dir}/wheels.json" kept)
if(NOT kept STREQUAL "{ not json")
  fail(settings_left_alone "the unreadable settings file was changed to:\n${kept}")
endif()
file(REMOVE_RECURSE "${settings_dir}")
unset(ENV{ZEL_FILTER_CONFIG})

# doctor: the simulator's wheels are usable; without --simulate, on a machine
# with no wheel, it lists the HID devices and says why none is usable.
check_json(doctor_simulated 0 "0:ok=ON;0:usable=2;0:wheels.1.name=ZEL(NB);0:wheels.1.usable=ON;0:hid_devices="
  --simulate 2 --json doctor)
check(doctor_simulated_text 0 "wheel 0: ZEL\\(LRGB\\), 7 slots, usable.*A wheel is usable" --simulate 2 doctor)
set(want_id "")
check_json_failure(doctor_no_simulated_wheel 3 not_found --simulate 0 --json doctor)
check(doctor_no_wheel 3 "Wheels the library lists: 0\nHID devices: .*No wheel is connected: no HID device has the wheel's USB IDs"
  doctor)

# --no-auto-clear leaves the fault standing, so that info shows it; by default
# the first poll clears it.
check_json(fault_seen 0 "1:hw_error=33" --simulate 1 --sim-fault 33 --no-auto-clear --json list , info 0)
check_json(fault_cleared 0 "1:hw_error=0" --simulate 1 --sim-fault 33 --json list , info 0)

# Versions, help on help.
check_json(version 0 "0:command=version;0:sdk_version=1.7;0:sdk_version_raw=1, 7" --json --version)
check(version_text 0 "^zelwheel [0-9]+\\.[0-9]+\\.[0-9]+\nlibrary (libZEL_filter\\.so\\.1|ZEL_filter\\.dll), SDK version 1.7\n$" --version)
check(help_on_help 0 "^zelwheel: drive ZEL filter wheels" help --help)

# The trace: a move shows the exact bytes of the command and of the replies.
set(trace_file "${CMAKE_CURRENT_BINARY_DIR}/zelwheel-trace-${tag}.log")
file(REMOVE "${trace_file}")
check(trace_to_file 0 "wheel 0 at position 3" --simulate 1 --trace=${trace_file} move 0 3)
file(READ "${trace_file}" trace)
file(REMOVE "${trace_file}")
set(t "[0-9]+\\.[0-9][0-9][0-9][0-9][0-9][0-9] t1 sim:wheel:0")
set(zeros10 " 00 00 00 00 00 00 00 00 00 00")
set(zeros9 " 00 00 00 00 00 00 00 00 00")
foreach(pattern
    # firmware query and its reply (3.1.0) when the wheel opens
    "${t} write 03 7e 5a 02 04 00${zeros10}\n${t} pause 200ms\n${t} read 01 7e 5a 04 03 01 00${zeros9}\n"
    # the move to slot 3 (argument 4), then the wait after it
    "${t} write 03 7e 5a 01 02 04${zeros10}\n${t} pause 200ms\n"
    # a status reply of the settled wheel: idle, no error, three readings of slot 4, 7 slots
    "${t} read 01 7e 5a 01 01 00 04 04 04 07 00 00 00 00 00 00\n")
  if(NOT trace MATCHES "${pattern}")
    fail(trace_format "no match for\n${pattern}\nin\n${trace}")
  endif()
endforeach()
string(REGEX REPLACE "[^\n]" "" newlines "${trace}")
string(REGEX MATCHALL "[^\n]+" trace_lines "${trace}")
foreach(trace_line ${trace_lines})
  if(NOT trace_line MATCHES "^${t} (write|read)( [0-9a-f][0-9a-f])+$" AND NOT trace_line MATCHES "^${t} pause [0-9]+ms$")
    fail(trace_line_format "bad line '${trace_line}'")
    break()
  endif()
endforeach()
run(rc out --simulate 1 --trace position 0)
if(NOT rc EQUAL 0 OR NOT last_stderr MATCHES "^${t} write 03 7e 5a 02 04" OR out MATCHES "write")
  fail(trace_to_stderr "exit ${rc}, stdout '${out}', stderr '${last_stderr}'")
endif()

# A recording replayed as a wheel: the same commands print what they printed
# on the recorded wheel (times of a move aside, which are the clock's), and a
# changed command is told where it left the recording.
set(replay_file "${CMAKE_CURRENT_BINARY_DIR}/zelwheel-replay-${tag}.log")
file(REMOVE "${replay_file}")
run(rc recorded --simulate 1 --trace=${replay_file} list , move 0 3 , position 0)
if(NOT rc EQUAL 0 OR NOT EXISTS "${replay_file}")
  fail(replay_recording "exit ${rc}:\n${recorded}${last_stderr}")
else()
  run(rc replayed --replay ${replay_file} list , move 0 3 , position 0)
  string(REGEX REPLACE "\\([0-9.]+ s\\)" "(T s)" recorded_text "${recorded}")
  string(REGEX REPLACE "\\([0-9.]+ s\\)" "(T s)" replayed_text "${replayed}")
  if(NOT rc EQUAL 0 OR NOT replayed_text STREQUAL recorded_text OR NOT last_stderr STREQUAL "")
    fail(replay_same_output "exit ${rc}; recorded:\n${recorded}replayed:\n${replayed}${last_stderr}")
  endif()
  check(replay_divergence 4 "ZEL_ERR_REMOVED.*the replay left the recording at request [0-9]+: expected write 03 7e 5a 01 02 04 [0-9a-f ]+, got write 03 7e 5a 01 02 05 "
    --replay ${replay_file} list , move 0 4 , position 0)
  check(replay_past_the_end 4 "left the recording at request [0-9]+: expected nothing \\(the recording ends after request [0-9]+\\), got write"
    --replay ${replay_file} list , move 0 3 , position 0 , position 0)
endif()
file(REMOVE "${replay_file}")
check(replay_unreadable 7 "cannot replay /nonexistent/trace.log" --replay /nonexistent/trace.log list)

# A fault script on the simulated wheels, and the speed option.
set(script_file "${CMAKE_CURRENT_BINARY_DIR}/zelwheel-faults-${tag}.txt")
file(WRITE "${script_file}" "# held by another program\nwheel 0 held forever\n")
check(script_held 4 "ZEL_ERR_REMOVED" --simulate 1 --simulate-script ${script_file} position 0)
file(WRITE "${script_file}" "speed 0\nwheel 0 fail-read always\n")
check(script_fail_read 7 "ZEL_ERR_GENERAL" --simulate 1 --simulate-script ${script_file} position 0)
file(WRITE "${script_file}" "wheel 0 busy 20s\nwheel 0 explode\n")
check(script_bad_line 7 "zelwheel-faults-${tag}.txt: line 2: no wheel step 'explode'"
  --simulate 1 --simulate-script ${script_file} list)
file(REMOVE "${script_file}")
check(script_needs_simulation 2 "need --simulate or --replay" --simulate-script x list)
check(speed_zero 0 "wheel 0 at position 5" --simulate 1 --simulate-speed 0 move 0 5)
check(speed_refused 2 "--simulate-speed takes a percentage from 0 to 10000, not '-1'" --simulate 1 --simulate-speed -1 list)

# Failures: each class has its exit status and says what happened.
check(out_of_range 2 "outside the slots of wheel 1 \\(0 to 4\\)" --simulate 2 move 1 5)
check(unknown_id 3 "no connected wheel has ID 7 \\(connected: 0, 1\\)" --simulate 2 info 7)
check(no_wheels 3 "no wheel is connected" --simulate 0 position 0)
check(timeout 6 "did not reach position 6 within 0.3 s" --simulate 1 move 0 6 --timeout 0.3)
check(fault 5 "hardware error code 33.*ZEL_ERR_FAULT: " --simulate 1 --sim-fault 33 position 0)
check(off_target_used_up 5 "kept stopping off target \\(last at position 3\\).*ZEL_ERR_FAULT"
  --simulate 1 --sim-off-target 5 move 0 2 --repeat 1)
check(unsupported 8 "ZEL_ERR_UNSUPPORTED: .*3\\.0\\.9" --simulate 3 alias 2 X)
check(missing_argument 2 "wrong number of arguments for move" --simulate 1 move 0)
check(option_elsewhere 2 "--reply does not apply to list" --simulate 1 list --reply)
check(long_alias 2 "has 9 bytes" --simulate 1 alias 0 123456789)
check(bad_hex 2 "'7g' is not a run of hexadecimal bytes" --simulate 1 raw 0 03 7g)
check(help_lists_exit_statuses 0 "Exit status:.*6 +the wheel did not settle" --help)
check(command_help 0 "--bidirectional" move --help)
# The shipped library, whatever is plugged into this machine.
check_json(shipped_library_list 0 "0:ok=ON;0:sdk_version=1.7;0:sdk_version_raw=1, 7" --json list)

if(failures)
  list(JOIN failures "\n\n" text)
  message(FATAL_ERROR "${text}")
endif()
