# zelwheel end to end on the simulator build (real clock): cmake -DZELWHEEL=path -P this file.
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
  "0:count=2;0:sdk_version=1, 7\
;0:wheels.0.index=0;0:wheels.0.id=0;0:wheels.0.name=ZEL(LRGB);0:wheels.0.alias=LRGB;0:wheels.0.slots=7\
;0:wheels.0.firmware=3.1.0;0:wheels.0.serial=123456789ABCDEF1\
;0:wheels.1.id=1;0:wheels.1.name=ZEL(NB);0:wheels.1.slots=5;0:wheels.1.serial=123456789ABCDEF2"
  --simulate 2 --json list)
check_json(list_old_firmware 0 "0:wheels.2.name=ZEL;0:wheels.2.alias=;0:wheels.2.serial=;0:wheels.2.slots=8"
  --simulate 3 --json list)
check_json(alias_round_trip 0 "0:alias=Halpha;0:name=ZEL(Halpha);1:alias=Halpha"
  --simulate 1 --json alias 0 Halpha , alias 0)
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
check_json(json_failure 3 "0:ok=OFF;0:command=info;0:error.kind=not_found;0:error.exit=3"
  --simulate 2 --json info 7)
check_json(json_library_failure 5 "0:ok=OFF;0:error.name=ZEL_ERR_FAULT;0:error.code=6"
  --simulate 1 --sim-fault 33 --json position 0)

# Failures: each class has its exit status and says what happened.
check(out_of_range 2 "outside the slots of wheel 1 \\(0 to 4\\)" --simulate 2 move 1 5)
check(unknown_id 3 "no connected wheel has ID 7 \\(connected: 0, 1\\)" --simulate 2 info 7)
check(no_wheels 3 "no wheel is connected" --simulate 0 position 0)
check(timeout 6 "did not reach position 6 within 0.3 s" --simulate 1 move 0 6 --timeout 0.3)
check(fault 5 "hardware error code 33.*ZEL_ERR_FAULT: " --simulate 1 --sim-fault 33 position 0)
check(off_target_used_up 5 "kept stopping off target \\(last at slot 3\\).*ZEL_ERR_FAULT"
  --simulate 1 --sim-off-target 5 move 0 2 --repeat 1)
check(unsupported 8 "ZEL_ERR_UNSUPPORTED: .*3\\.0\\.9" --simulate 3 alias 2 X)
check(missing_argument 2 "wrong number of arguments for move" --simulate 1 move 0)
check(option_elsewhere 2 "--reply does not apply to list" --simulate 1 list --reply)
check(long_alias 2 "has 9 bytes" --simulate 1 alias 0 123456789)
check(bad_hex 2 "'7g' is not a run of hexadecimal bytes" --simulate 1 raw 0 03 7g)
check(help_lists_exit_statuses 0 "Exit status:.*6 +the wheel did not settle" --help)
check(command_help 0 "--bidirectional" move --help)
# The shipped library, whatever is plugged into this machine.
check_json(shipped_library_list 0 "0:ok=ON;0:sdk_version=1, 7" --json list)

if(failures)
  list(JOIN failures "\n\n" text)
  message(FATAL_ERROR "${text}")
endif()
