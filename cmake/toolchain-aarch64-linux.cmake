# Cross build for 64-bit ARM Linux (Debian arm64, 64-bit Raspberry Pi OS):
#   scripts/arm-sysroot.sh sysroot arm64
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux.cmake
# Needs g++-aarch64-linux-gnu, and qemu-user-static to run the tests.
set(ZEL_ARM_ARCH arm64)
set(ZEL_ARM_TRIPLE aarch64-linux-gnu)
set(ZEL_ARM_QEMU_NAMES qemu-aarch64-static qemu-aarch64)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-arm-linux.cmake)
