# The two commands of the README, and the build they share.
#   make run   set up, build, run the conformance suite against the simulated HAL
#   make test  set up, build, run the project's own tests
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# CMake's generated makefiles call make again for every target; this keeps
# those calls from printing their Entering/Leaving directory lines, so that
# the output is the build's progress and then the program's own.
MAKEFLAGS += --no-print-directory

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

# GNU make itself can only end with 0 or 2, so when the program does not
# pass, the last line before make's own error gives the program's status and
# what it means; run build/bt_conformance directly to get that status as the
# exit status.
run: build
	@if [ ! -x $(BUILD_DIR)/bt_conformance ]; then \
	  echo "make run: $(BUILD_DIR)/bt_conformance was not built" >&2; exit 2; \
	fi; \
	$(BUILD_DIR)/bt_conformance $(ARGS); status=$$?; \
	case $$status in \
	  0) ;; \
	  1) echo "make run: bt_conformance exited with status 1: at least one test failed" >&2 ;; \
	  5) echo "make run: bt_conformance exited with status 5: nothing was checked" >&2 ;; \
	  6) echo "make run: bt_conformance exited with status 6: a call into the module did not return" >&2 ;; \
	  *) echo "make run: bt_conformance ended abnormally (status $$status): see its standard error" >&2 ;; \
	esac; \
	exit $$status

test: setup-tests build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR)

-include mk/hardening.mk
-include mk/cross.mk
