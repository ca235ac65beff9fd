# Cross build for 32-bit ARM Linux, hard-float ARMv7 (Debian armhf, 32-bit
# boards from the Raspberry Pi 2 on):
#   scripts/arm-sysroot.sh sysroot armhf
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf-linux.cmake
# Needs g++-arm-linux-gnueabihf, and qemu-user-static to run the tests.
set(ZEL_ARM_ARCH armhf)
set(ZEL_ARM_TRIPLE arm-linux-gnueabihf)
set(ZEL_ARM_QEMU_NAMES qemu-arm-static qemu-arm)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-arm-linux.cmake)
# GCC notes that the passing of some arguments changed in GCC 7.1; all of the
# target was built long after, so the note says nothing here.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
