# The names an MSVC-ABI compiler asks for when a C++ host calls the library
# through the public header, read from the MSVC-ABI link host's object file:
#  - the C++ functions: exactly the first column of ALIASES, and each one
#    demangles (llvm-undname) to the function the header declares;
#  - the C functions: the plain names of EXPECTED, with no stdcall decoration.
#   cmake -DOBJECT=... -DNM=llvm-nm -DUNDNAME=llvm-undname -DALIASES=... -DEXPECTED=... -P this file
foreach(var OBJECT NM UNDNAME ALIASES EXPECTED)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_msvc_names.cmake needs -D${var}=...")
  endif()
endforeach()

# What each decorated name must mean: a cdecl function of the header's
# parameter types returning the result enumeration.
set(meaning_ZELSendCMD "enum _ZEL_ERROR_CODE __cdecl ZELSendCMD(int, unsigned char *, int, bool, unsigned char *)")
set(meaning_ZELSetRepeatTime "enum _ZEL_ERROR_CODE __cdecl ZELSetRepeatTime(int, int)")
set(meaning_ZELSetClearErr "enum _ZEL_ERROR_CODE __cdecl ZELSetClearErr(int, bool)")

execute_process(COMMAND ${NM} --undefined-only ${OBJECT} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${OBJECT}")
endif()
# Imports are "__imp_" plus the name; x86 C names carry a leading underscore.
string(REGEX MATCHALL "__imp_[^\n]+" imports "${out}")
set(decorated "")
set(plain "")
foreach(import ${imports})
  string(REGEX REPLACE "^__imp_" "" name "${import}")
  if(name MATCHES "^\\?")
    list(APPEND decorated "${name}")
  else()
    string(REGEX REPLACE "^_(ZEL)" "\\1" name "${name}")
    list(APPEND plain "${name}")
  endif()
endforeach()

file(STRINGS ${ALIASES} aliasLines)
set(expectedDecorated "")
foreach(line ${aliasLines})
  string(REGEX MATCH "^[^ ]+" alias "${line}")
  list(APPEND expectedDecorated "${alias}")
endforeach()
list(SORT decorated)
list(SORT expectedDecorated)
if(NOT decorated STREQUAL expectedDecorated)
  message(FATAL_ERROR "MSVC names asked for differ.\nexpected: ${expectedDecorated}\nfound:    ${decorated}")
endif()

foreach(name ${decorated})
  execute_process(COMMAND ${UNDNAME} "${name}" OUTPUT_VARIABLE demangled RESULT_VARIABLE rc)
  string(REGEX MATCH "^\\?(ZEL[A-Za-z]+)@@" _ "${name}")
  set(function ${CMAKE_MATCH_1})
  string(FIND "${demangled}" "${meaning_${function}}" at)
  if(NOT rc EQUAL 0 OR NOT DEFINED meaning_${function} OR at LESS 0)
    message(FATAL_ERROR "${name} demangles to\n${demangled}\nexpected: ${meaning_${function}}")
  endif()
endforeach()

file(STRINGS ${EXPECTED} expected REGEX "^ZEL")
list(SORT plain)
list(SORT expected)
if(NOT plain STREQUAL expected)
  message(FATAL_ERROR "plain names asked for differ.\nexpected: ${expected}\nfound:    ${plain}")
endif()
message(STATUS "MSVC-ABI names match: ${decorated}")
