# Tests of what the Windows build ships besides ZEL_filter.dll, run under the
# build's wine (CMAKE_CROSSCOMPILING_EMULATOR): the simulator DLL's export
# table and a C host driving it, zelwheel.exe end to end on the simulator,
# zel-alpaca.exe answering on 127.0.0.1.
# The install and the release zip are tested by the Windows CI script.
# Included from tools/, where the targets live.
set(zel_windows_tests ${PROJECT_SOURCE_DIR}/tests/windows)

# The simulator DLL: the shipped export table plus the controls
# (expected_sim_exports.txt, written by tools/CMakeLists.txt).
zel_windows_dll_tables(windows_sim_dll_tables ZEL_filter_sim ${CMAKE_CURRENT_BINARY_DIR}/expected_sim_exports.txt
  ${zel_windows_tests}/expected_sim_imports.txt)

add_test(NAME host_check_sim COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR}
  $<TARGET_FILE:host_check> ZEL_filter_sim.dll)
add_dependencies(host_check ZEL_filter_sim)

# zelwheel.exe on the simulator DLL: the Linux tool's own end-to-end suite,
# each command run through wine; then what only a console shows, and Ctrl-C.
add_test(NAME zelwheel_exe_cli
  COMMAND ${CMAKE_COMMAND} "-DZELWHEEL=${CMAKE_CROSSCOMPILING_EMULATOR};$<TARGET_FILE:zelwheel>"
    -P ${PROJECT_SOURCE_DIR}/tests/tools/zelwheel_cli.cmake)
add_test(NAME zelwheel_exe_console
  COMMAND bash ${zel_windows_tests}/zelwheel_exe.sh ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:zelwheel>)

set_tests_properties(host_check_sim zelwheel_exe_cli zelwheel_exe_console PROPERTIES
  LABELS windows TIMEOUT 900)

# The settings store on Windows paths and with other programs holding its
# files.
add_executable(windows_settings_store_test ${zel_windows_tests}/settings_store_test.cpp)
target_link_libraries(windows_settings_store_test PRIVATE zel_frontend GTest::gtest GTest::gtest_main)
zel_windows_program(windows_settings_store_test --gtest_brief=1)

# zel-alpaca.exe on the simulator DLL, reached on 127.0.0.1; another program
# holding its settings lock is lock_holder.exe.
add_executable(lock_holder ${zel_windows_tests}/lock_holder.c)
target_link_options(lock_holder PRIVATE -municode)
if(TARGET zel-alpaca)
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  add_test(NAME zel_alpaca_exe
    COMMAND ${Python3_EXECUTABLE} ${zel_windows_tests}/alpaca_exe.py ${CMAKE_CROSSCOMPILING_EMULATOR}
      $<TARGET_FILE:zel-alpaca> $<TARGET_FILE:lock_holder>)
  set_tests_properties(zel_alpaca_exe PROPERTIES LABELS windows TIMEOUT 900)
endif()
