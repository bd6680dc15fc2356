# Thin wrapper over the CMake presets; every target does its own set-up.
.PHONY: setup setup-run build test run run-release format clean

ifeq ($(CI),true)
export KORVEL_WERROR := ON
endif

# Everything the tests need (Chromium, clang-16, the npm kits included).
setup:
	@scripts/setup.sh test

# Only what the build and the demo need.
setup-run:
	@scripts/setup.sh run

build: setup
	cmake --preset dev
	cmake --build --preset dev

# Every test: the full build (unit, integration, real window, browser), then
# the display-free binaries again under ASan + UBSan, then the threaded ones
# under TSan (it cannot share a build with ASan). Each preset runs its tests
# two at a time; those that need the machine alone run by themselves. The
# sanitizer trees compile, at low priority, beside the end of the test
# part's set-up, the dev build and the dev tests (scripts/test.sh, which
# also sets up the test part).
test: setup-run
	@scripts/test.sh

# The demo builds the installer, the fixture package server and the window
# closer in the dev tree, nothing of the tests; `make test` later builds the
# rest of that same tree.
run: setup-run
	cmake --preset dev
	cmake --build --preset run
	scripts/run.sh

format:
	find src tests tools \( -name node_modules -o -name build \) -prune -o \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -type f -print | xargs clang-format -i

clean:
	rm -rf build
