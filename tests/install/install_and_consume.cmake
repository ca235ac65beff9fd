# Installs the build into a scratch prefix, checks what landed there, then
# builds and runs a C consumer against it: through pkg-config (both
# libraries) and through find_package; compiles the headers as C89, C99 and
# C++98. Also runs the installed zelwheel.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DC_COMPILER=... -DGENERATOR=...
#         -DVENDOR_ID=... -DPRODUCT_ID_1=... -DPRODUCT_ID_2=...
#         [-DCXX_COMPILER=...] [-DLIBDIR=lib] [-DUDEV_DIR=lib/udev/rules.d]
#         [-DINSTALLED=<existing prefix> -DSYSTEM_PREFIX=ON]
#         [-DEMULATOR=<launcher list> -DSYSROOT=<dir> -DTOOLCHAIN_FILE=<file>] -P this file
# SYSTEM_PREFIX: the tree stands for a prefix the dynamic loader searches
# (/usr), so installed programs must carry no RUNPATH.
# The last three are for a cross build: its consumers are built for the target
# and run through the emulator.

foreach(var BUILD_DIR WORK_DIR C_COMPILER GENERATOR VENDOR_ID PRODUCT_ID_1 PRODUCT_ID_2)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "pass -D${var}=...")
  endif()
endforeach()
# The launcher list comes with its semicolons escaped through the test's command line.
string(REPLACE "\\;" ";" EMULATOR "${EMULATOR}")
if(NOT LIBDIR)
  set(LIBDIR lib)
endif()
if(NOT UDEV_DIR)
  set(UDEV_DIR lib/udev/rules.d)
endif()
set(here ${CMAKE_CURRENT_LIST_DIR})
set(prefix ${WORK_DIR}/prefix)
set(lib ${prefix}/${LIBDIR})

function(step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

function(expect_file path)
  if(NOT EXISTS ${path} AND NOT IS_SYMLINK ${path})
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
if(NOT DEFINED INSTALLED)
  step("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
else()
  set(prefix ${INSTALLED})  # an install made elsewhere (CI stages a /usr tree)
  set(lib ${prefix}/${LIBDIR})
endif()

# The library with its SONAME links.
foreach(name ZEL_filter ZEL_filter_sim)
  file(READ_SYMLINK ${lib}/lib${name}.so dev_link)
  file(READ_SYMLINK ${lib}/lib${name}.so.1 soname_link)
  if(NOT dev_link STREQUAL "lib${name}.so.1" OR NOT soname_link MATCHES "^lib${name}\\.so\\.1\\.[0-9]+\\.[0-9]+$")
    message(FATAL_ERROR "lib${name}.so -> ${dev_link}, lib${name}.so.1 -> ${soname_link}")
  endif()
  expect_file(${lib}/${soname_link})
endforeach()
foreach(path include/ZEL_filter.h include/ZEL_filter_sim.h bin/zelwheel share/doc/ZEL_filter/LICENSE
    share/man/man1/zelwheel.1 share/bash-completion/completions/zelwheel)
  expect_file(${prefix}/${path})
endforeach()
file(READ ${prefix}/share/doc/ZEL_filter/LICENSE licence)
if(NOT licence MATCHES "^MIT License\n\nCopyright \\(c\\) 2026 the ZEL_filter authors\n")
  message(FATAL_ERROR "LICENSE is not the MIT licence of the ZEL_filter authors")
endif()

# The installed tool finds the library beside it only outside the system's
# library directories.
step("read zelwheel's dynamic section" readelf -d ${prefix}/bin/zelwheel)
if(SYSTEM_PREFIX AND step_output MATCHES "RUNPATH|RPATH")
  message(FATAL_ERROR "zelwheel installed for a system prefix carries a run path:\n${step_output}")
elseif(NOT SYSTEM_PREFIX AND NOT step_output MATCHES "R(UN)?PATH[^\n]*\\[\\$ORIGIN/")
  message(FATAL_ERROR "zelwheel in a private prefix lacks its \$ORIGIN run path:\n${step_output}")
endif()

# The udev rule: one line per product ID, IDs as four lower-case hex digits.
set(expected "")
foreach(id ${VENDOR_ID} ${PRODUCT_ID_1} ${PRODUCT_ID_2})
  math(EXPR n "${id}")
  set(hex "")
  foreach(shift 12 8 4 0)
    math(EXPR digit "(${n} >> ${shift}) & 15")
    string(SUBSTRING "0123456789abcdef" ${digit} 1 c)
    string(APPEND hex ${c})
  endforeach()
  list(APPEND expected ${hex})
endforeach()
list(GET expected 0 vid)
list(SUBLIST expected 1 2 pids)
list(REMOVE_DUPLICATES pids)
set(rules ${prefix}/${UDEV_DIR}/70-zel-filter.rules)
expect_file(${rules})
file(STRINGS ${rules} rule_lines REGEX "^[^#]")
set(want_lines "")
foreach(pid ${pids})
  list(APPEND want_lines "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"${vid}\", ATTRS{idProduct}==\"${pid}\", TAG+=\"uaccess\", GROUP=\"plugdev\", MODE=\"0660\"")
endforeach()
if(NOT rule_lines STREQUAL want_lines)
  message(FATAL_ERROR "udev rule differs.\nexpected: ${want_lines}\nfound:    ${rule_lines}")
endif()

# Consumer 1: pkg-config, seeing only the scratch prefix.
set(ENV{PKG_CONFIG_LIBDIR} ${lib}/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})
step("pkg-config prefix" pkg-config --variable=prefix zel_filter)
string(STRIP "${step_output}" pc_prefix)
get_filename_component(pc_prefix "${pc_prefix}" REALPATH)
get_filename_component(real_prefix "${prefix}" REALPATH)
if(NOT pc_prefix STREQUAL real_prefix)
  message(FATAL_ERROR "zel_filter.pc gives prefix ${pc_prefix}, installed in ${real_prefix}")
endif()
step("pkg-config flags" pkg-config --cflags --libs zel_filter)
string(STRIP "${step_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
file(MAKE_DIRECTORY ${WORK_DIR})
set(sysroot_flag "")
if(SYSROOT)
  set(sysroot_flag "--sysroot=${SYSROOT}")
endif()
step("compile with pkg-config" ${C_COMPILER} ${sysroot_flag} -std=c11 -Wall -Wextra -Werror -pedantic ${here}/consumer.c ${flags}
  -Wl,-rpath,${lib} -o ${WORK_DIR}/consumer_pc)
step("run the pkg-config consumer" ${EMULATOR} ${WORK_DIR}/consumer_pc)
if(NOT step_output MATCHES "consumer ok")
  message(FATAL_ERROR "pkg-config consumer: ${step_output}")
endif()

step("pkg-config flags of the simulator build" pkg-config --cflags --libs zel_filter_sim)
string(STRIP "${step_output}" sim_flags)
separate_arguments(sim_flags UNIX_COMMAND "${sim_flags}")
step("compile the simulator consumer with pkg-config" ${C_COMPILER} ${sysroot_flag} -std=c11 -Wall -Wextra -Werror -pedantic
  -DWITH_SIMULATOR ${here}/consumer.c ${sim_flags} -Wl,-rpath,${lib} -o ${WORK_DIR}/consumer_sim_pc)
step("run the pkg-config simulator consumer" ${EMULATOR} ${WORK_DIR}/consumer_sim_pc)
if(NOT step_output MATCHES "simulated wheel at position 3")
  message(FATAL_ERROR "pkg-config simulator consumer: ${step_output}")
endif()

# The installed headers in older language versions: C89 and C99, and C++98
# when a C++ compiler is given.
foreach(std c89 c99)
  step("compile the headers as ${std}" ${C_COMPILER} -std=${std} -pedantic-errors -Wall -Wextra -Werror
    -DWITH_SIMULATOR -c ${here}/consumer.c -I${prefix}/include -o ${WORK_DIR}/consumer_${std}.o)
endforeach()
if(CXX_COMPILER)
  step("compile the headers as C++98" ${CXX_COMPILER} -x c++ -std=c++98 -pedantic-errors -Wall -Wextra -Werror
    -DWITH_SIMULATOR -c ${here}/consumer.c -I${prefix}/include -o ${WORK_DIR}/consumer_cxx98.o)
endif()

# Consumer 2: find_package, both imported targets.
# A cross toolchain searches its sysroot only, so the package is named directly.
set(cross_args "")
if(TOOLCHAIN_FILE)
  set(cross_args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE} -DZEL_filter_DIR=${lib}/cmake/ZEL_filter)
  if(SYSROOT)
    list(APPEND cross_args -DZEL_ARM_SYSROOT=${SYSROOT})
  endif()
endif()
step("configure with find_package" ${CMAKE_COMMAND} -S ${here}/consumer -B ${WORK_DIR}/consumer-build
  -G ${GENERATOR} -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix} ${cross_args}
  "-DCMAKE_C_FLAGS=-Wall -Wextra -Werror")
step("build with find_package" ${CMAKE_COMMAND} --build ${WORK_DIR}/consumer-build)
step("run the find_package consumer" ${EMULATOR} ${WORK_DIR}/consumer-build/consumer)
step("run the find_package simulator consumer" ${EMULATOR} ${WORK_DIR}/consumer-build/consumer_sim)
if(NOT step_output MATCHES "simulated wheel at position 3")
  message(FATAL_ERROR "simulator consumer: ${step_output}")
endif()

# The installed tool finds the installed simulator library beside it. A tree
# staged for a system prefix has no run path: the loader's path stands in
# for the system's library directory it will be installed to.
if(SYSTEM_PREFIX)
  set(ENV{LD_LIBRARY_PATH} ${lib})
else()
  unset(ENV{LD_LIBRARY_PATH})
endif()
step("installed zelwheel" ${EMULATOR} ${prefix}/bin/zelwheel --simulate 1 --json move 0 3)
if(NOT step_output MATCHES "\"position\":3")
  message(FATAL_ERROR "installed zelwheel: ${step_output}")
endif()
message(STATUS "install tree at ${prefix} is usable")
