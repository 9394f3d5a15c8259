# 32-bit ARM (Debian armhf: ARMv7, hard float) with Debian's
# g++-arm-linux-gnueabihf and a sysroot from scripts/cross-sysroot.sh.
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake
set(BT_CROSS_ARCH armhf)
set(BT_CROSS_TRIPLE arm-linux-gnueabihf)
set(BT_CROSS_PROCESSOR arm)
set(BT_CROSS_QEMU_CPU arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
# GCC notes that passing some types changed in GCC 7.1 (a note about
# mixing objects built before and after it): everything here is built by
# one compiler.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
