# Shared part of the ARM toolchain files: Debian's cross compiler for
# BT_CROSS_TRIPLE, the target's libraries from a sysroot unpacked by
# scripts/cross-sysroot.sh, and qemu-user to run the target's programs.
#
# Settings (cache variables, or the environment on first configure):
#   BT_SYSROOT   the sysroot folder (default: build-sysroot-<arch> in the
#                source tree, where `make cross-test` puts it)
#   BT_QEMU      the emulator (default: qemu-<cpu> on PATH)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${BT_CROSS_PROCESSOR})

if(NOT BT_SYSROOT)
  if(DEFINED ENV{BT_SYSROOT})
    set(BT_SYSROOT $ENV{BT_SYSROOT})
  else()
    get_filename_component(BT_SYSROOT
      "${CMAKE_CURRENT_LIST_DIR}/../../build-sysroot-${BT_CROSS_ARCH}" ABSOLUTE)
  endif()
endif()
set(BT_SYSROOT "${BT_SYSROOT}" CACHE PATH "The target's sysroot")
if(NOT EXISTS "${BT_SYSROOT}/usr/include")
  message(FATAL_ERROR "no sysroot at ${BT_SYSROOT}: run "
    "scripts/cross-sysroot.sh ${BT_CROSS_ARCH} ${BT_SYSROOT}")
endif()
# The try_compile projects see the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BT_SYSROOT BT_QEMU)

set(CMAKE_C_COMPILER ${BT_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${BT_CROSS_TRIPLE}-g++)
set(CMAKE_SYSROOT "${BT_SYSROOT}")
set(CMAKE_LIBRARY_ARCHITECTURE ${BT_CROSS_TRIPLE})

# Libraries, headers and packages from the sysroot only; programs (the
# build's tools) from the host.
set(CMAKE_FIND_ROOT_PATH "${BT_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${BT_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
  "${BT_SYSROOT}/usr/lib/${BT_CROSS_TRIPLE}/pkgconfig:${BT_SYSROOT}/usr/share/pkgconfig")

# The target's programs run under user-mode emulation, with the sysroot's
# dynamic loader and libraries. CTest starts every test through it. A test
# that starts a program of the target itself reads the same command from
# BT_TEST_EMULATOR (platform/testing/include/bt_testing/emulated_exec.h),
# which the emulator sets in every program it starts (-E; the value must
# hold no comma, which -E takes as a separator).
if(NOT BT_QEMU)
  find_program(BT_QEMU NAMES qemu-${BT_CROSS_QEMU_CPU} REQUIRED)
endif()
foreach(path "${BT_QEMU}" "${BT_SYSROOT}")
  if(path MATCHES "[, \t]")
    message(FATAL_ERROR "the emulator's and the sysroot's paths may hold no "
      "comma or white space: ${path}")
  endif()
endforeach()
set(CMAKE_CROSSCOMPILING_EMULATOR
  "${BT_QEMU};-L;${BT_SYSROOT};-E;BT_TEST_EMULATOR=${BT_QEMU} -L ${BT_SYSROOT}")
