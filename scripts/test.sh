#!/usr/bin/env bash
# The test part of `make test`, once the dev tree is built: the dev tree's
# tests, then the display-free tests under ASan + UBSan, then the threaded
# ones under TSan.
#
# The two sanitizer trees are compiled side by side while the dev tests
# run, at the lowest CPU priority, and the TSan tree goes on while the ASan
# tests run. Much of a test run is waiting: the real-window tests run one at
# a time and several wait out an outage or a frozen process in real time.
# The compiles fill those waits instead of coming after them, and the tests
# still get the processor first whenever they want it.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset asan
cmake --preset tsan

# Each build in its own process group (job control on for these two jobs),
# so that a failing run can stop every compile. Not a session of its own
# (setsid): with the kernel's autogroups a new session gets an equal share
# of the processor whatever its nice value, and the compiles would slow the
# tests down instead of filling their waits.
set -m
nice -n 19 cmake --build --preset asan >build/asan-build.log 2>&1 &
asan_build=$!
nice -n 19 cmake --build --preset tsan >build/tsan-build.log 2>&1 &
tsan_build=$!
set +m
stop_builds() {
  local job
  for job in "$asan_build" "$tsan_build"; do
    [ -n "$job" ] || continue
    kill -- -"$job" 2>/dev/null || true
    wait "$job" 2>/dev/null || true
  done
}
trap stop_builds EXIT
echo "test: building the ASan and TSan trees beside the dev tests (build/asan-build.log, build/tsan-build.log)"

# finish <pid> <preset>: waits for one of the builds; a failed one shows
# the end of its log.
finish() {
  if ! wait "$1"; then
    echo "test: the $2 build failed; the end of build/$2-build.log:" >&2
    tail -n 60 "build/$2-build.log" >&2
    exit 1
  fi
}

ctest --preset dev
echo "test: the dev tests passed; waiting for the ASan build"
finish "$asan_build" asan
asan_build=
# The TSan tree goes on compiling, still at the lowest priority.
ctest --preset asan
echo "test: waiting for the TSan build"
finish "$tsan_build" tsan
trap - EXIT
ctest --preset tsan
