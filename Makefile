# Thin wrapper over the CMake presets; every target does its own set-up.
.PHONY: setup build test run run-release format clean

ifeq ($(CI),true)
export KORVEL_WERROR := ON
endif

setup:
	@scripts/setup.sh

build: setup
	cmake --preset dev
	cmake --build --preset dev

# Every test: the full build (unit, integration, real window, browser), then
# the display-free binaries again under ASan + UBSan, then the threaded ones
# under TSan (it cannot share a build with ASan).
test: build
	ctest --preset dev
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan
	cmake --preset tsan
	cmake --build --preset tsan
	ctest --preset tsan

run: build
	scripts/run.sh

format:
	find src tests tools \( -name node_modules -o -name build \) -prune -o \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -type f -print | xargs clang-format -i

clean:
	rm -rf build
