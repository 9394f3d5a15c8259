# Cross builds for ARM boards and Debian packages, included by the
# top-level Makefile.
#   make cross-test ARCH=armhf|arm64  set up the cross compiler, qemu-user
#                                     and the target's sysroot, build in
#                                     build-<arch>/, run the whole CTest
#                                     under emulation
#   make package                      .deb of the host build (in build/)
#   make package ARCH=armhf|arm64     .deb for the target (in build-<arch>/)
CROSS_ARCHES := armhf arm64
ifneq ($(ARCH),)
ifeq ($(filter $(ARCH),$(CROSS_ARCHES)),)
$(error ARCH=$(ARCH): use one of $(CROSS_ARCHES))
endif
CROSS_BUILD_DIR := build-$(ARCH)
CROSS_SYSROOT := $(CURDIR)/build-sysroot-$(ARCH)
endif

.PHONY: cross-setup cross-build cross-test package

cross-setup:
	@test -n "$(ARCH)" || { echo "make $@: set ARCH to one of $(CROSS_ARCHES)" >&2; exit 2; }
	@scripts/setup-deps.sh --cross=$(ARCH)
	@scripts/cross-sysroot.sh $(ARCH) $(CROSS_SYSROOT)

# The host's test tools (dbus-daemon, the mock, Chromium) serve the
# emulated tests too. Benchmarks measure the host, so none is built.
cross-build: setup-tests cross-setup
	@cmake -S . -B $(CROSS_BUILD_DIR) \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchains/$(ARCH).cmake \
	  -DBT_SYSROOT=$(CROSS_SYSROOT) -DBT_BUILD_BENCHMARKS=OFF \
	  $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(CROSS_BUILD_DIR) -j $(JOBS)

cross-test: cross-build
	@cd $(CROSS_BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

ifeq ($(ARCH),)
package: build
	@cd $(BUILD_DIR) && cpack -G DEB
else
package: cross-build
	@cd $(CROSS_BUILD_DIR) && cpack -G DEB
endif
