# What `cmake --install` puts in place: the library with its SONAME links, the
# headers, the simulator build, zelwheel, a pkg-config file, a CMake package
# and the udev rule that lets users reach the wheels.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZEL_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
  "Where the udev rule is installed (relative: below the install prefix)")
set(zel_packaging ${PROJECT_SOURCE_DIR}/tools/packaging)
set(zel_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/ZEL_filter)

# Components, for packages: library, simulator, zelwheel, development, udev.
install(TARGETS ZEL_filter EXPORT ZEL_filterTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development)
install(TARGETS ZEL_filter_sim EXPORT ZEL_filterTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT simulator NAMELINK_COMPONENT development)
install(TARGETS zelwheel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT zelwheel)
install(FILES ${PROJECT_SOURCE_DIR}/include/ZEL_filter.h ${PROJECT_SOURCE_DIR}/include/ZEL_filter_sim.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

# CMake package: ZEL_filter::ZEL_filter and ZEL_filter::ZEL_filter_sim.
install(EXPORT ZEL_filterTargets NAMESPACE ZEL_filter:: DESTINATION ${zel_cmake_dir} COMPONENT development)
configure_file(${zel_packaging}/ZEL_filterConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/ZEL_filterConfig.cmake @ONLY)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/ZEL_filterConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ZEL_filterConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/ZEL_filterConfigVersion.cmake DESTINATION ${zel_cmake_dir} COMPONENT development)

# pkg-config: the prefix is found from the .pc file's own place.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(ZEL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  string(REGEX REPLACE "[^/]+" ".." zel_up "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  set(ZEL_PC_PREFIX "\${pcfiledir}/${zel_up}")
endif()
configure_file(${zel_packaging}/zel_filter.pc.in ${CMAKE_CURRENT_BINARY_DIR}/zel_filter.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zel_filter.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

# udev matches the USB IDs as four lower-case hexadecimal digits.
function(zel_usb_id_hex out value)
  math(EXPR number "${value}")
  if(number LESS 0 OR number GREATER 65535)
    message(FATAL_ERROR "USB ID ${value} is not a 16-bit value")
  endif()
  math(EXPR hex "${number} + 65536" OUTPUT_FORMAT HEXADECIMAL)  # 0x1xxxx: always four digits after the 1
  string(SUBSTRING "${hex}" 3 4 hex)
  string(TOLOWER "${hex}" hex)
  set(${out} ${hex} PARENT_SCOPE)
endfunction()
zel_usb_id_hex(zel_vid ${ZEL_VENDOR_ID})
set(ZEL_UDEV_LINES "")
set(zel_seen "")
foreach(pid ${ZEL_PRODUCT_ID_1} ${ZEL_PRODUCT_ID_2})
  zel_usb_id_hex(zel_pid ${pid})
  if(NOT zel_pid IN_LIST zel_seen)
    list(APPEND zel_seen ${zel_pid})
    string(APPEND ZEL_UDEV_LINES "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"${zel_vid}\", "
      "ATTRS{idProduct}==\"${zel_pid}\", TAG+=\"uaccess\", GROUP=\"plugdev\", MODE=\"0660\"\n")
  endif()
endforeach()
string(STRIP "${ZEL_UDEV_LINES}" ZEL_UDEV_LINES)
configure_file(${zel_packaging}/70-zel-filter.rules.in ${CMAKE_CURRENT_BINARY_DIR}/70-zel-filter.rules @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/70-zel-filter.rules DESTINATION ${ZEL_UDEV_RULES_DIR} COMPONENT udev)
