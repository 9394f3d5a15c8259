# The two commands of the README, and the build they share.
#   make run   set up, build, run the conformance suite against the simulated HAL
#   make test  set up, build, run the project's own tests
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup setup-tests configure build run test clean

all: build

setup:
	@scripts/setup-deps.sh

setup-tests:
	@scripts/setup-deps.sh --tests

configure: setup
	@cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@if [ -x $(BUILD_DIR)/bt_conformance ]; then \
	  $(BUILD_DIR)/bt_conformance $(ARGS); \
	else \
	  echo "bt_conformance is not built yet"; \
	fi

test: setup-tests build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR)

-include mk/hardening.mk
