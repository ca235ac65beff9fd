# Release packages, made by `cpack` from what `cmake --install` puts in place.
#
# Windows: a zip per architecture (below). Linux: Debian packages, one set per
# architecture (further below).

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

# Binary packages of the build (cpack in the build tree).
#
# Debian packages, one set per architecture (amd64, arm64, armhf, also from a
# cross build), configured with -DCMAKE_INSTALL_PREFIX=/usr so that the
# library lands in /usr/lib/<multiarch> (a cross build also needs
# -DCMAKE_INSTALL_LIBDIR=lib/<multiarch>):
#   libzel-filter1       the library and the udev rule (/lib/udev/rules.d)
#   libzel-filter-sim1   the simulator build
#   zelwheel             the command-line tool
#   libzel-filter-dev    headers, the unversioned links, pkg-config and CMake files
#   cpack -G DEB
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" OR NOT TARGET ZEL_filter OR NOT TARGET zelwheel)
  return()
endif()

# Debian's name of the target architecture.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(zel_deb_arch arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(zel_deb_arch armhf)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(zel_deb_arch amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^i[3-6]86$")
  set(zel_deb_arch i386)
else()
  message(STATUS "packaging: no Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
  return()
endif()

# udev reads the packaged rule from /lib/udev/rules.d. The tree's own install
# rule (component udev) goes below the prefix for a plain install; this one is
# installed only into the package.
install(FILES ${PROJECT_BINARY_DIR}/tools/70-zel-filter.rules DESTINATION /lib/udev/rules.d
  COMPONENT deb_udev EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME zel-filter)
set(CPACK_PACKAGE_VENDOR "ZEL_filter maintainers")
set(CPACK_PACKAGE_CONTACT "ZEL_filter maintainers <maintainers@users.noreply.c-seed-12d76d75.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SDK for motorised filter wheels on USB HID")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENTS_ALL library deb_udev simulator zelwheel development)
foreach(component library deb_udev)
  string(TOUPPER ${component} c)
  set(CPACK_COMPONENT_${c}_GROUP libzel-filter1)
endforeach()
set(CPACK_COMPONENT_SIMULATOR_GROUP libzel-filter-sim1)
set(CPACK_COMPONENT_ZELWHEEL_GROUP zelwheel)
set(CPACK_COMPONENT_DEVELOPMENT_GROUP libzel-filter-dev)

set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${zel_deb_arch})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(zel_version_dep "(= ${PROJECT_VERSION})")

foreach(group LIBZEL-FILTER1 LIBZEL-FILTER-SIM1 ZELWHEEL LIBZEL-FILTER-DEV)
  string(TOLOWER ${group} name)
  set(CPACK_DEBIAN_${group}_PACKAGE_NAME ${name})
  set(CPACK_DEBIAN_${group}_FILE_NAME DEB-DEFAULT)
endforeach()
set(CPACK_DEBIAN_LIBZEL-FILTER1_DESCRIPTION "ZEL_filter SDK: the library for filter wheels on USB HID
 The shared library host programs use to drive the wheels, and the udev rule
 that gives the logged-in user and the plugdev group access to them.")
set(CPACK_DEBIAN_LIBZEL-FILTER-SIM1_DESCRIPTION "ZEL_filter SDK: the simulator build of the library
 The same library over a simulated bus with firmware models, for demos and
 front-end tests without a wheel.")
set(CPACK_DEBIAN_ZELWHEEL_DESCRIPTION "ZEL_filter SDK: command-line tool for filter wheels
 Lists, moves, names and checks the wheels; --simulate runs it on the
 simulator build.")
set(CPACK_DEBIAN_ZELWHEEL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_LIBZEL-FILTER-DEV_DESCRIPTION "ZEL_filter SDK: development files
 Headers, pkg-config file and CMake package of the library and its simulator
 build.")
set(CPACK_DEBIAN_LIBZEL-FILTER-DEV_PACKAGE_SECTION libdevel)

# Run-time dependencies. On the build machine's own architecture dpkg-shlibdeps
# computes them from the binaries; a cross build has no dpkg database of its
# target, so the dependencies are stated here from the binaries' NEEDED
# entries (C and C++ run-time; libudev for zelwheel, whose diagnosis lists the
# HID nodes through it: the library reads /sys itself), which the ARM CI
# checks again.
# zelwheel's own libraries are named by hand: no dpkg database has them.
# Newest symbol versions used: GLIBC_2.34, GLIBCXX_3.4.21, GCC_3.0 (GCC_3.5 on
# armhf, its unwinder).
set(zel_deb_libgcc "3.0")
if(zel_deb_arch STREQUAL "armhf")
  set(zel_deb_libgcc "3.5")
endif()
set(zel_deb_crt "libc6 (>= 2.34), libgcc-s1 (>= ${zel_deb_libgcc}), libstdc++6 (>= 5.2)")
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_LIBZEL-FILTER1_PACKAGE_DEPENDS "${zel_deb_crt}")
  set(CPACK_DEBIAN_LIBZEL-FILTER-SIM1_PACKAGE_DEPENDS "${zel_deb_crt}")
  set(CPACK_DEBIAN_ZELWHEEL_PACKAGE_DEPENDS
    "${zel_deb_crt}, libudev1 (>= 183), libzel-filter1 ${zel_version_dep}")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # zelwheel links the library of the sibling package, named by hand below.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)
  set(CPACK_DEBIAN_ZELWHEEL_PACKAGE_DEPENDS "libzel-filter1 ${zel_version_dep}")
endif()
set(CPACK_DEBIAN_ZELWHEEL_PACKAGE_RECOMMENDS "libzel-filter-sim1 ${zel_version_dep}")
set(CPACK_DEBIAN_LIBZEL-FILTER-DEV_PACKAGE_DEPENDS
  "libzel-filter1 ${zel_version_dep}, libzel-filter-sim1 ${zel_version_dep}")

include(CPack)
