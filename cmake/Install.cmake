# What `cmake --install` puts in place: the library with its SONAME links, the
# headers, the simulator build, zelwheel, a pkg-config file, a CMake package
# and the udev rule that lets users reach the wheels.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
include(${PROJECT_SOURCE_DIR}/cmake/InstallRunpath.cmake)

set(ZEL_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
  "Where the udev rule is installed (relative: below the install prefix)")
set(zel_packaging ${PROJECT_SOURCE_DIR}/tools/packaging)
set(zel_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/ZEL_filter)

# Components, for packages: library, simulator, zelwheel, development, udev.
install(TARGETS ZEL_filter EXPORT ZEL_filterTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development)
install(TARGETS ZEL_filter_sim EXPORT ZEL_filterTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT simulator NAMELINK_COMPONENT development)
zel_install_program(zelwheel COMPONENT zelwheel)
install(FILES ${PROJECT_SOURCE_DIR}/tools/zelwheel/zelwheel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
  COMPONENT zelwheel)
install(FILES ${PROJECT_SOURCE_DIR}/tools/zelwheel/zelwheel.bash-completion
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME zelwheel COMPONENT zelwheel)
install(FILES ${PROJECT_SOURCE_DIR}/include/ZEL_filter.h ${PROJECT_SOURCE_DIR}/include/ZEL_filter_sim.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT library)

# CMake package: ZEL_filter::ZEL_filter and ZEL_filter::ZEL_filter_sim.
install(EXPORT ZEL_filterTargets NAMESPACE ZEL_filter:: DESTINATION ${zel_cmake_dir} COMPONENT development)
configure_file(${zel_packaging}/ZEL_filterConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/ZEL_filterConfig.cmake @ONLY)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/ZEL_filterConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ZEL_filterConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/ZEL_filterConfigVersion.cmake DESTINATION ${zel_cmake_dir} COMPONENT development)

# pkg-config: the prefix is found from the .pc file's own place, so that an
# install tree can be moved or staged; a distribution package, whose files
# never move, states it plainly (-DZEL_PC_RELOCATABLE=OFF: prefix=/usr).
option(ZEL_PC_RELOCATABLE "pkg-config files find the prefix from their own place" ON)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR NOT ZEL_PC_RELOCATABLE)
  set(ZEL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  string(REGEX REPLACE "[^/]+" ".." zel_up "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  set(ZEL_PC_PREFIX "\${pcfiledir}/${zel_up}")
endif()
# One file per library: zel_filter (the shipped one) and zel_filter_sim.
foreach(zel_pc_name zel_filter zel_filter_sim)
  if(zel_pc_name STREQUAL "zel_filter")
    set(ZEL_PC_LIB ZEL_filter)
    set(ZEL_PC_DESCRIPTION "Control of motorised filter wheels attached over USB as HID devices")
  else()
    set(ZEL_PC_LIB ZEL_filter_sim)
    set(ZEL_PC_DESCRIPTION "ZEL_filter over a simulated HID bus with firmware models, for tests and demos")
  endif()
  configure_file(${zel_packaging}/zel_filter.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${zel_pc_name}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${zel_pc_name}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT development)
endforeach()

include(${PROJECT_SOURCE_DIR}/cmake/UdevRule.cmake)
configure_file(${zel_packaging}/70-zel-filter.rules.in ${CMAKE_CURRENT_BINARY_DIR}/70-zel-filter.rules @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/70-zel-filter.rules DESTINATION ${ZEL_UDEV_RULES_DIR} COMPONENT udev)
configure_file(${zel_packaging}/zel-filter.metainfo.xml.in
  ${CMAKE_CURRENT_BINARY_DIR}/org.zel_filter.libzel_filter.metainfo.xml @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/org.zel_filter.libzel_filter.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT udev)
