# Installed programs find the library beside them ($ORIGIN/../lib) only where
# the dynamic loader would not find it anyway: under /usr or /usr/local the
# RUNPATH is left out (after an install to /usr/local, run `sudo ldconfig`).
# The decision is taken at install time, so it follows `--prefix` and DESTDIR.
#
#   zel_install_program(<target> [COMPONENT <name>])  installs the program into
#                                  the bin directory (as part of <name>)
include(GNUInstallDirs)

if(NOT DEFINED ZEL_SYSTEM_LIBDIRS)
  set(zel_dirs ${CMAKE_C_IMPLICIT_LINK_DIRECTORIES} ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES}
    /lib /usr/lib /usr/local/lib)
  if(CMAKE_LIBRARY_ARCHITECTURE)
    foreach(base /lib /usr/lib /usr/local/lib)
      list(APPEND zel_dirs ${base}/${CMAKE_LIBRARY_ARCHITECTURE})
    endforeach()
  endif()
  list(REMOVE_DUPLICATES zel_dirs)
  set(ZEL_SYSTEM_LIBDIRS "${zel_dirs}" CACHE STRING
    "Library directories the dynamic loader searches by default: programs installed for them carry no RUNPATH")
endif()

function(zel_install_program target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "COMPONENT" "")
  set(component "")
  if(arg_COMPONENT)
    set(component COMPONENT ${arg_COMPONENT})
  endif()
  file(RELATIVE_PATH origin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${origin_to_lib}")
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} ${component})
  install(CODE "
    set(zel_system_libdirs \"${ZEL_SYSTEM_LIBDIRS}\")
    set(zel_libdir \"${CMAKE_INSTALL_LIBDIR}\")
    if(NOT IS_ABSOLUTE \"\${zel_libdir}\")
      set(zel_libdir \"\${CMAKE_INSTALL_PREFIX}/\${zel_libdir}\")
    endif()
    get_filename_component(zel_libdir \"\${zel_libdir}\" ABSOLUTE)
    list(FIND zel_system_libdirs \"\${zel_libdir}\" zel_found)
    if(NOT zel_found EQUAL -1)
      file(RPATH_REMOVE FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${target}>\")
    endif()" ${component})
endfunction()
