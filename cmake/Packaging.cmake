# Release packages, made by `cpack` from what `cmake --install` puts in place.
#
# Windows: a zip per architecture (below). The Debian packages are made from
# debian/ with dpkg-buildpackage (docs/internals/packaging.md).

if(WIN32)
  # Windows: ZEL_filter-<version>-win32.zip or -win64.zip, one folder of that
  # name holding bin/, lib/, include/, debug/ and README-windows.txt.
  if(TARGET zelwheel)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_NAME ZEL_filter)
    set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
    set(CPACK_PACKAGE_VENDOR "ZEL_filter")
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Filter wheel library for Windows (${ZEL_WINDOWS_BITS}-bit)")
    set(CPACK_PACKAGE_FILE_NAME ZEL_filter-${PROJECT_VERSION}-win${ZEL_WINDOWS_BITS})
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
    set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
    include(CPack)
  endif()
endif()
