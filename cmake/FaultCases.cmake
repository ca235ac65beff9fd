# zel_add_fault_cases(TARGET): the table of staged faults and their results
# (tools/common/fault_cases.tsv) built into TARGET, with its reader
# (tools/sim_lib/fault_cases.h): the simulator test and the kernel test read
# the same rows, and a guest that has only the program has them too.
function(zel_add_fault_cases target)
  set(tsv ${PROJECT_SOURCE_DIR}/tools/common/fault_cases.tsv)
  file(READ ${tsv} zel_fault_cases_tsv)
  set(text ${CMAKE_CURRENT_BINARY_DIR}/${target}_fault_cases.cpp)
  file(CONFIGURE OUTPUT ${text} CONTENT
    "// Made by the build from tools/common/fault_cases.tsv.\nextern const char kZelFaultCasesText[];\nconst char kZelFaultCasesText[] = R\"zeltsv(@zel_fault_cases_tsv@)zeltsv\";\n"
    @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${tsv})
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tools/sim_lib/fault_cases.cpp ${text})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()
