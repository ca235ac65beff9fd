# Windows (mingw-w64) builds: what every shipped binary gets, and the helpers
# that make ZEL_filter.dll, ZEL_filter_sim.dll and zelwheel.exe.
#
#   - Architecture: x86 (32-bit) or x64 (64-bit), from the toolchain.
#   - Reproducible output: no link timestamp, and no build or source path in
#     the binaries or their debug information, so two builds of one tree are
#     byte-identical wherever they are made.
#   - Release binaries (any build type but Debug) are built with debug
#     information, which goes to bin/debug/<file>.debug; the binary itself is
#     stripped and keeps a link to that file. objcopy would stamp both files
#     with the time of the strip unless SOURCE_DATE_EPOCH says otherwise; 0 is
#     what the linker writes with --no-insert-timestamp.
#   - A version resource in each shipped binary.

enable_language(RC)

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(ZEL_WINDOWS_ARCH x64)
  set(ZEL_WINDOWS_BITS 64)
  set(ZEL_DLLTOOL_MACHINE i386:x86-64)
else()
  set(ZEL_WINDOWS_ARCH x86)
  set(ZEL_WINDOWS_BITS 32)
  set(ZEL_DLLTOOL_MACHINE i386)
endif()

# The DLLs, their import libraries and every Windows program land in one
# folder, so the programs find the DLLs beside them when they run.
set(ZEL_WINDOWS_BIN_DIR ${PROJECT_BINARY_DIR}/bin)
set(ZEL_WINDOWS_DEBUG_DIR ${ZEL_WINDOWS_BIN_DIR}/debug)

if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(ZEL_WINDOWS_SPLIT_DEBUG OFF)
else()
  set(ZEL_WINDOWS_SPLIT_DEBUG ON)
  add_compile_options(-g)
endif()
# The build folder usually sits inside the source tree: its mapping comes last
# so that it wins for the files below it.
add_compile_options(
  "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=ZEL_filter"
  "-ffile-prefix-map=${PROJECT_BINARY_DIR}=ZEL_filter-build")
add_link_options(-Wl,--no-insert-timestamp)

find_program(ZEL_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14)
if(NOT ZEL_LLVM_DLLTOOL)
  message(FATAL_ERROR "llvm-dlltool not found (Debian package llvm-14): it writes the MSVC import libraries")
endif()

set(ZEL_WINDOWS_TEMPLATES ${CMAKE_CURRENT_LIST_DIR}/windows)

# zel_windows_binary(target DESCRIPTION text): the version resource, and for a
# release build the split of the debug information.
function(zel_windows_binary target)
  cmake_parse_arguments(arg "" "DESCRIPTION" "" ${ARGN})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set(ZEL_RC_FILETYPE VFT_DLL)
    set(ZEL_RC_FILENAME ${target}.dll)
  else()
    set(ZEL_RC_FILETYPE VFT_APP)
    set(ZEL_RC_FILENAME ${target}.exe)
  endif()
  set(ZEL_RC_NAME ${target})
  set(ZEL_RC_DESCRIPTION "${arg_DESCRIPTION} (${ZEL_WINDOWS_BITS}-bit, ${ZEL_WINDOWS_ARCH})")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${ZEL_WINDOWS_TEMPLATES}/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${ZEL_WINDOWS_BIN_DIR}
    ARCHIVE_OUTPUT_DIRECTORY ${ZEL_WINDOWS_BIN_DIR})

  if(ZEL_WINDOWS_SPLIT_DEBUG)
    set(debug ${ZEL_WINDOWS_DEBUG_DIR}/${ZEL_RC_FILENAME}.debug)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E make_directory ${ZEL_WINDOWS_DEBUG_DIR}
      COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0
        ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${debug}
      COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0
        ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${debug} $<TARGET_FILE:${target}>
      BYPRODUCTS ${debug}
      COMMENT "Moving the debug information of ${ZEL_RC_FILENAME} to debug/${ZEL_RC_FILENAME}.debug"
      VERBATIM)
    set_property(GLOBAL APPEND PROPERTY ZEL_WINDOWS_DEBUG_FILES ${debug})
  endif()
endfunction()

# zel_windows_dll(target DESCRIPTION text [EXTRA_EXPORTS names...]): a DLL whose
# export table is written by a .def file: the nineteen library functions, the
# MSVC-decorated aliases of the three C++ ones, and any extra plain names. Gets
# both import libraries: lib<target>.dll.a from the linker for mingw hosts, and
# <target>.lib from llvm-dlltool for MSVC hosts (the linker's own would give the
# MSVC names a leading underscore on x86).
function(zel_windows_dll target)
  cmake_parse_arguments(arg "" "DESCRIPTION" "EXTRA_EXPORTS" ${ARGN})
  # Pointer parameters carry the __ptr64 modifier (E) in x64 MSVC names.
  if(ZEL_WINDOWS_ARCH STREQUAL "x64")
    set(pointer PEA)
  else()
    set(pointer PA)
  endif()
  # The MSVC names are full of '@', so the template's placeholders are %NAME%.
  list(JOIN arg_EXTRA_EXPORTS "\n    " extra)
  if(extra)
    string(PREPEND extra "    ")
  endif()
  file(READ ${PROJECT_SOURCE_DIR}/src/hid/windows/exports.def.in text)
  string(REPLACE "%DLL_NAME%" "${target}.dll" text "${text}")
  string(REPLACE "%MSVC_POINTER%" "${pointer}" text "${text}")
  string(REPLACE "%EXTRA_EXPORTS%" "${extra}" text "${text}")
  set(def ${CMAKE_CURRENT_BINARY_DIR}/${target}.def)
  file(WRITE ${def}.new "${text}")
  configure_file(${def}.new ${def} COPYONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/hid/windows/exports.def.in)

  zel_windows_binary(${target} DESCRIPTION "${arg_DESCRIPTION}")
  target_link_options(${target} PRIVATE ${def})
  set_target_properties(${target} PROPERTIES PREFIX "" LINK_DEPENDS ${def})

  set(lib ${ZEL_WINDOWS_BIN_DIR}/${target}.lib)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${ZEL_LLVM_DLLTOOL} -m ${ZEL_DLLTOOL_MACHINE} -d ${def} -l ${lib}
    BYPRODUCTS ${lib}
    COMMENT "Writing the MSVC import library ${target}.lib"
    VERBATIM)
  set_target_properties(${target} PROPERTIES ZEL_MSVC_IMPORT_LIB ${lib})
endfunction()

# zel_windows_install(): what `cmake --install` (and so the release zip) puts
# in place: bin/ the DLLs, zelwheel.exe and zel-alpaca.exe (where it is built),
# lib/ both import libraries of each DLL and the CMake package, include/ the
# headers, and the licence and README-windows.txt at the top (the debug files
# only with --component debug: the -debug.zip).
function(zel_windows_install)
  install(TARGETS ZEL_filter ZEL_filter_sim zelwheel
    RUNTIME DESTINATION bin
    ARCHIVE DESTINATION lib)
  if(TARGET zel-alpaca)
    install(TARGETS zel-alpaca RUNTIME DESTINATION bin)
  endif()
  foreach(dll ZEL_filter ZEL_filter_sim)
    install(FILES $<TARGET_PROPERTY:${dll},ZEL_MSVC_IMPORT_LIB> DESTINATION lib)
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/include/ZEL_filter.h ${PROJECT_SOURCE_DIR}/include/ZEL_filter_sim.h
    DESTINATION include)
  # The debug files go into a zip of their own (zel_windows_debug_zip), not
  # into the release zip or the installers: most of the size, for few.
  get_property(debug GLOBAL PROPERTY ZEL_WINDOWS_DEBUG_FILES)
  if(debug)
    install(FILES ${debug} DESTINATION debug COMPONENT debug EXCLUDE_FROM_ALL)
  endif()

  include(CMakePackageConfigHelpers)
  set(dir ${PROJECT_BINARY_DIR}/windows-package)
  configure_file(${ZEL_WINDOWS_TEMPLATES}/ZEL_filterConfig.cmake.in ${dir}/ZEL_filterConfig.cmake @ONLY)
  # The version file also refuses a consumer of the other width.
  write_basic_package_version_file(${dir}/ZEL_filterConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${dir}/ZEL_filterConfig.cmake ${dir}/ZEL_filterConfigVersion.cmake
    DESTINATION lib/cmake/ZEL_filter)

  if(ZEL_WINDOWS_BITS EQUAL 64)
    set(ZEL_WINDOWS_OTHER_BITS 32)
  else()
    set(ZEL_WINDOWS_OTHER_BITS 64)
  endif()
  # The Alpaca server's part of the README, where the server is built.
  set(ZEL_WINDOWS_ALPACA_FILE "")
  set(ZEL_WINDOWS_ALPACA_SECTION "")
  if(TARGET zel-alpaca)
    set(ZEL_WINDOWS_ALPACA_FILE "  bin\\zel-alpaca.exe       ASCOM Alpaca server (see below)\n")
    file(READ ${ZEL_WINDOWS_TEMPLATES}/README-alpaca.txt.in ZEL_WINDOWS_ALPACA_SECTION)
    string(CONFIGURE "${ZEL_WINDOWS_ALPACA_SECTION}" ZEL_WINDOWS_ALPACA_SECTION @ONLY)
  endif()
  # Substituted text keeps its own line ends, so the Windows ones come in a
  # second pass over whole lines.
  configure_file(${ZEL_WINDOWS_TEMPLATES}/README-windows.txt.in ${dir}/README-windows.lf @ONLY)
  configure_file(${dir}/README-windows.lf ${dir}/README-windows.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${dir}/README-windows.txt DESTINATION .)
  # The API guide and the example with its build lines for MSVC and MinGW.
  configure_file(${ZEL_WINDOWS_TEMPLATES}/API-GUIDE.txt ${dir}/API-GUIDE.txt @ONLY NEWLINE_STYLE CRLF)
  if(ZEL_WINDOWS_BITS EQUAL 64)
    set(ZEL_WINDOWS_MSVC_PROMPT x64)
    set(ZEL_WINDOWS_MINGW "64-bit (x86_64-w64-mingw32)")
  else()
    set(ZEL_WINDOWS_MSVC_PROMPT x86)
    set(ZEL_WINDOWS_MINGW "32-bit (i686-w64-mingw32)")
  endif()
  configure_file(${ZEL_WINDOWS_TEMPLATES}/examples/README.txt.in ${dir}/examples/README.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${dir}/API-GUIDE.txt DESTINATION .)
  install(FILES ${dir}/examples/README.txt ${PROJECT_SOURCE_DIR}/examples/basic.c
    ${ZEL_WINDOWS_TEMPLATES}/examples/CMakeLists.txt DESTINATION examples)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
endfunction()

# zel_windows_installer(): the target `installer`, which writes
# package/ZEL_filter-<version>-win<bits>.msi (per machine: the server as a
# service) and -win<bits>-user.msi (per user, no administrator: the server at
# logon) with wixl (Debian package wixl) from this tree and the other width's
# (ZEL_WINDOWS_OTHER_BUILD, by default the sibling folder win32 or win64),
# whose DLLs go into the SDK. cmake/windows/make_msi.cmake does the work; it
# can be run again by hand with another version (the installer tests do).
function(zel_windows_installer)
  if(ZEL_WINDOWS_BITS EQUAL 64)
    set(other_bits 32)
    set(other_arch x86)
    set(wixl_arch x64)
  else()
    set(other_bits 64)
    set(other_arch x64)
    set(wixl_arch x86)
  endif()
  get_filename_component(sibling ${PROJECT_BINARY_DIR}/../win${other_bits} ABSOLUTE)
  set(ZEL_WINDOWS_OTHER_BUILD ${sibling} CACHE PATH
    "Build tree of the other width, whose DLLs the installer's SDK carries too")
  find_program(ZEL_WIXL wixl)
  find_program(ZEL_MSIBUILD msibuild)
  if(NOT TARGET zel-alpaca OR NOT ZEL_WIXL OR NOT ZEL_MSIBUILD)
    add_custom_target(installer
      COMMAND ${CMAKE_COMMAND} -E echo "The installer needs zel-alpaca (libboost-dev, nlohmann-json3-dev) and wixl, msibuild (Debian packages wixl, msitools)"
      COMMAND ${CMAKE_COMMAND} -E false)
    return()
  endif()
  set(dir ${PROJECT_BINARY_DIR}/installer)
  foreach(scope machine user)
    if(scope STREQUAL "user")
      set(suffix -user)
    else()
      set(suffix "")
    endif()
    file(WRITE ${dir}/msi-${scope}.cmake
      "set(ZEL_MSI_SCOPE_NAME ${scope})\n"
      "set(ZEL_MSI_SUFFIX \"${suffix}\")\n"
      "set(ZEL_MSI_DEFAULT_VERSION ${PROJECT_VERSION})\n"
      "set(ZEL_MSI_BITS ${ZEL_WINDOWS_BITS})\n"
      "set(ZEL_MSI_ARCH ${ZEL_WINDOWS_ARCH})\n"
      "set(ZEL_MSI_OTHER_ARCH ${other_arch})\n"
      "set(ZEL_MSI_WIXL_ARCH ${wixl_arch})\n"
      "set(ZEL_MSI_WIXL \"${ZEL_WIXL}\")\n"
      "set(ZEL_MSI_MSIBUILD \"${ZEL_MSIBUILD}\")\n"
      "set(ZEL_MSI_BUILD_DIR \"${PROJECT_BINARY_DIR}\")\n"
      "set(ZEL_MSI_OTHER_BUILD_DIR \"${ZEL_WINDOWS_OTHER_BUILD}\")\n"
      "set(ZEL_MSI_TEMPLATES \"${ZEL_WINDOWS_TEMPLATES}\")\n"
      "set(ZEL_MSI_WORK_DIR \"${dir}/work\")\n"
      "set(ZEL_MSI_PACKAGE_DIR \"${PROJECT_BINARY_DIR}/package\")\n")
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -DZEL_MSI_CONFIG=${dir}/msi-${scope}.cmake
      -P ${ZEL_WINDOWS_TEMPLATES}/make_msi.cmake)
  endforeach()
  add_custom_target(installer
    COMMAND ${CMAKE_COMMAND} -DDLL=${ZEL_WINDOWS_OTHER_BUILD}/bin/ZEL_filter.dll
      -P ${ZEL_WINDOWS_TEMPLATES}/check_other_build.cmake
    ${commands}
    DEPENDS ZEL_filter ZEL_filter_sim zelwheel zel-alpaca
    COMMENT "Writing the ${ZEL_WINDOWS_BITS}-bit installers"
    VERBATIM)
endfunction()

# zel_windows_debug_zip(): the target `debug-zip`, which writes
# package/ZEL_filter-<version>-win<bits>-debug.zip: the debug files under the
# release zip's top folder (ZEL_filter-<version>-win<bits>/debug/), so that
# unpacked over it they sit where the binaries' debug links expect them.
function(zel_windows_debug_zip)
  get_property(debug GLOBAL PROPERTY ZEL_WINDOWS_DEBUG_FILES)
  set(name ZEL_filter-${PROJECT_VERSION}-win${ZEL_WINDOWS_BITS})
  set(stage ${PROJECT_BINARY_DIR}/debug-zip)
  set(zip ${PROJECT_BINARY_DIR}/package/${name}-debug.zip)
  if(NOT debug)
    add_custom_target(debug-zip COMMAND ${CMAKE_COMMAND} -E echo "A Debug build keeps its debug information in the binaries")
    return()
  endif()
  add_custom_target(debug-zip
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
    COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --component debug --prefix ${stage}/${name}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/package
    COMMAND ${CMAKE_COMMAND} -E chdir ${stage} ${CMAKE_COMMAND} -E tar cf ${zip} --format=zip --mtime=1980-01-01 ${name}
    DEPENDS ZEL_filter ZEL_filter_sim zelwheel $<$<TARGET_EXISTS:zel-alpaca>:zel-alpaca>
    COMMENT "Writing ${name}-debug.zip"
    VERBATIM)
endfunction()
