# Debian package of what `cmake --install` installs: both programs, the
# report merger, the simulated and bridge modules, the HAL headers and the
# bthal pkg-config file, under /usr. `make package` (mk/cross.mk) runs
# `cpack -G DEB` in the build folder; a cross build gives the package of its
# target.
#
# The programs find the simulated module relative to their own folder
# (BT_SIM_MODULE_INSTALL_RELPATH), so the installed copy under /usr uses
# /usr/lib/bt_conformance/bt_sim_hal.so, and an unpacked copy its own.

# The package's architecture: the target's in a cross build, otherwise the
# host's as dpkg names it.
if(BT_CROSS_ARCH)
  set(BT_DEB_ARCH ${BT_CROSS_ARCH})
else()
  find_program(BT_DPKG dpkg)
  if(BT_DPKG)
    execute_process(COMMAND ${BT_DPKG} --print-architecture
                    OUTPUT_VARIABLE BT_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
endif()

# The shared libraries the packaged programs and modules are linked against
# (their NEEDED entries), by the Debian package that provides each: the C
# and C++ runtimes, glog (whose own dependencies bring gflags) and, for the
# bridge module, libsystemd's bus. GoogleTest is linked in statically and
# JSON is header only. The package test compares this list with the
# packaged files' NEEDED entries.
set(BT_DEB_DEPENDS
  "libc6 (>= 2.36)"
  "libgcc-s1"
  "libstdc++6 (>= 12)"
  "libgoogle-glog0v6 (>= 0.6.0)"
  "libsystemd0")
string(JOIN ", " BT_DEB_DEPENDS_TEXT ${BT_DEB_DEPENDS})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME bt-conformance)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Conformance test programs for Bluetooth HAL modules")
set(CPACK_PACKAGE_DESCRIPTION
  "bt_conformance and bt_surface test a Bluetooth stack through its loadable C HAL module; bt_report_merge joins their reports. With the simulated stack, the bridge to the Linux Bluetooth stack over D-Bus, and the HAL headers with their pkg-config file (bthal) for building a module.")
set(CPACK_PACKAGE_CONTACT "bt-conformance maintainers <bt-conformance@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${BT_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${BT_DEB_DEPENDS_TEXT}")
# The bridge module talks to the Linux stack's daemon when it runs.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bluez")
# Debug information stays in the build tree; the device gets the programs.
set(CPACK_STRIP_FILES ON)
# Packages are built from the configured build tree: no second build.
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
