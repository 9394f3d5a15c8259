# 64-bit ARM (Debian arm64) with Debian's g++-aarch64-linux-gnu and a sysroot
# from scripts/cross-sysroot.sh.
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm64.cmake
set(BT_CROSS_ARCH arm64)
set(BT_CROSS_TRIPLE aarch64-linux-gnu)
set(BT_CROSS_PROCESSOR aarch64)
set(BT_CROSS_QEMU_CPU aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
