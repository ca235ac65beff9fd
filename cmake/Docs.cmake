# The API reference: HTML made by Doxygen from the comments of
# include/ZEL_filter.h, and man(3) pages written from Doxygen's XML of it,
# installed with the development files. With ZEL_WERROR
# (the tests and CI) a warning (an undocumented function, parameter or result)
# fails the build; a user's build only shows it.
# ZEL_BUILD_DOCS: AUTO builds them when doxygen is found, ON requires it, OFF skips.
set(ZEL_BUILD_DOCS AUTO CACHE STRING "Build the API reference with Doxygen: AUTO, ON or OFF")
if(ZEL_BUILD_DOCS STREQUAL "OFF" OR WIN32)
  return()
endif()
find_program(ZEL_DOXYGEN doxygen)
find_package(Python3 COMPONENTS Interpreter QUIET)
if(NOT ZEL_DOXYGEN OR NOT Python3_Interpreter_FOUND)
  if(ZEL_BUILD_DOCS STREQUAL "ON")
    message(FATAL_ERROR "ZEL_BUILD_DOCS=ON needs doxygen and python3 (Debian: apt-get install doxygen python3)")
  endif()
  return()
endif()

include(GNUInstallDirs)
if(ZEL_WERROR)
  set(ZEL_DOXYGEN_WARN_AS_ERROR FAIL_ON_WARNINGS)
else()
  set(ZEL_DOXYGEN_WARN_AS_ERROR NO)
endif()
set(ZEL_DOCS_OUT ${CMAKE_CURRENT_BINARY_DIR}/api-docs)
configure_file(${PROJECT_SOURCE_DIR}/docs/reference/api/Doxyfile.in ${ZEL_DOCS_OUT}/Doxyfile @ONLY)
add_custom_command(
  OUTPUT ${ZEL_DOCS_OUT}/html/index.html
  COMMAND ${CMAKE_COMMAND} -E remove_directory ${ZEL_DOCS_OUT}/html
  COMMAND ${CMAKE_COMMAND} -E remove_directory ${ZEL_DOCS_OUT}/man
  COMMAND ${CMAKE_COMMAND} -E remove_directory ${ZEL_DOCS_OUT}/xml
  COMMAND ${ZEL_DOXYGEN} ${ZEL_DOCS_OUT}/Doxyfile
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/docs/reference/api/man_pages.py ${ZEL_DOCS_OUT}/xml
    ${ZEL_DOCS_OUT}/man/man3 ${PROJECT_VERSION} ${PROJECT_SOURCE_DIR}/include/ZEL_filter.h
  DEPENDS ${PROJECT_SOURCE_DIR}/include/ZEL_filter.h ${ZEL_DOCS_OUT}/Doxyfile
    ${PROJECT_SOURCE_DIR}/docs/reference/api/man_pages.py
  WORKING_DIRECTORY ${ZEL_DOCS_OUT}
  COMMENT "API reference (HTML and man pages)"
  VERBATIM)
add_custom_target(api_docs ALL DEPENDS ${ZEL_DOCS_OUT}/html/index.html)

install(DIRECTORY ${ZEL_DOCS_OUT}/html/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/html COMPONENT development OPTIONAL)
# One page per function (its synopsis, parameters and results), per type, one
# for the result codes (each code's name a link to it) and ZEL_filter.h(3).
install(DIRECTORY ${ZEL_DOCS_OUT}/man/man3/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development OPTIONAL
  FILES_MATCHING PATTERN "ZEL*.3")
