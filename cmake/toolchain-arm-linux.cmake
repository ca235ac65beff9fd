# Shared body of the ARM Linux cross builds (toolchain-aarch64-linux.cmake,
# toolchain-armhf-linux.cmake set ZEL_ARM_ARCH, ZEL_ARM_TRIPLE and
# CMAKE_SYSTEM_PROCESSOR, then include this file).
#
# Debian's cross compilers bring the target's C and C++ libraries; everything
# else (libudev, GoogleTest, hidapi, nlohmann-json) comes from a sysroot of
# Debian's own packages for the target, made by scripts/arm-sysroot.sh. The
# same sysroot is the root that qemu-user runs the test programs in, so
# ctest and gtest_discover_tests run them as on the board.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${ZEL_ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ZEL_ARM_TRIPLE}-g++)

# The sysroot: -DZEL_ARM_SYSROOT=..., else $ZEL_ARM_SYSROOT, else where
# arm-sysroot.sh keeps it. The variable reaches try_compile projects too.
if(NOT ZEL_ARM_SYSROOT)
  if(DEFINED ENV{ZEL_ARM_SYSROOT})
    set(ZEL_ARM_SYSROOT "$ENV{ZEL_ARM_SYSROOT}")
  elseif(DEFINED ENV{ZEL_ARM_CACHE})
    set(ZEL_ARM_SYSROOT "$ENV{ZEL_ARM_CACHE}/sysroot-${ZEL_ARM_ARCH}")
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(ZEL_ARM_SYSROOT "$ENV{XDG_CACHE_HOME}/zel_filter/arm/sysroot-${ZEL_ARM_ARCH}")
  else()
    set(ZEL_ARM_SYSROOT "$ENV{HOME}/.cache/zel_filter/arm/sysroot-${ZEL_ARM_ARCH}")
  endif()
endif()
if(NOT EXISTS "${ZEL_ARM_SYSROOT}/.zel-sysroot")
  message(FATAL_ERROR "no ${ZEL_ARM_ARCH} sysroot at ${ZEL_ARM_SYSROOT}; make it with\n"
    "  ${CMAKE_CURRENT_LIST_DIR}/../scripts/arm-sysroot.sh sysroot ${ZEL_ARM_ARCH}\n"
    "or pass -DZEL_ARM_SYSROOT=<dir>")
endif()
set(ZEL_ARM_SYSROOT "${ZEL_ARM_SYSROOT}" CACHE PATH "Sysroot of the ${ZEL_ARM_ARCH} cross build")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZEL_ARM_SYSROOT)
set(CMAKE_SYSROOT "${ZEL_ARM_SYSROOT}")

set(CMAKE_FIND_ROOT_PATH "${ZEL_ARM_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only the target's .pc files, and its paths point into the sysroot.
set(ENV{PKG_CONFIG_LIBDIR}
  "${ZEL_ARM_SYSROOT}/usr/lib/${ZEL_ARM_TRIPLE}/pkgconfig:${ZEL_ARM_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ZEL_ARM_SYSROOT}")
unset(ENV{PKG_CONFIG_PATH})

# Test programs run under qemu-user, with the sysroot as their root: its
# dynamic loader and libraries, the host's files everywhere else.
find_program(ZEL_ARM_QEMU NAMES ${ZEL_ARM_QEMU_NAMES})
if(ZEL_ARM_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${ZEL_ARM_QEMU};-L;${ZEL_ARM_SYSROOT}")
endif()
