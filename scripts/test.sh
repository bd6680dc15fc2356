#!/usr/bin/env bash
# The test part of `make test`, once the dev tree is built: the dev tree's
# tests, then the display-free tests under ASan + UBSan, then the threaded
# ones under TSan.
#
# The two sanitizer trees are compiled while the dev tests run, at the
# lowest CPU priority. Much of the dev run is waiting: the real-window tests
# run one at a time and several wait out an outage or a frozen process in
# real time. The compiles fill those waits instead of coming after them,
# and the tests still get the processor first whenever they want it.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset asan
cmake --preset tsan

log=build/sanitizer-build.log
# Its own process group (job control on for this one job), so that a
# failing dev run can stop every compile. Not a session of its own
# (setsid): with the kernel's autogroups a new session gets an equal share
# of the processor whatever its nice value, and the compiles would slow
# the tests down instead of filling their waits.
set -m
nice -n 19 bash -c 'cmake --build --preset asan && cmake --build --preset tsan' >"$log" 2>&1 &
builder=$!
set +m
stop_builder() {
  kill -- -"$builder" 2>/dev/null || true
  wait "$builder" 2>/dev/null || true
}
trap stop_builder EXIT
echo "test: building the ASan and TSan trees beside the dev tests; their output goes to $log"

ctest --preset dev

echo "test: the dev tests passed; waiting for the ASan and TSan builds"
if ! wait "$builder"; then
  trap - EXIT
  echo "test: the ASan or TSan build failed; the end of $log:" >&2
  tail -n 60 "$log" >&2
  exit 1
fi
trap - EXIT
ctest --preset asan
ctest --preset tsan
