#!/usr/bin/env bash
# `make test` once the run part is set up (make setup-run): the test part is
# set up, the dev tree is built and its tests run, then the display-free
# tests under ASan + UBSan, then the threaded ones under TSan.
#
# The two sanitizer trees need only the run part's packages and the test
# part's Debian packages, so they are compiled from then on, one after the
# other, at the lowest CPU priority: beside the rest of the set-up (npm and
# a source package, mostly waiting on the network and the disk), beside the
# dev build's links and its last long compiles, and beside the dev tests,
# much of which is waiting (the real-window tests run one at a time, and
# several wait out an outage or a frozen process in real time). The
# compiles fill those waits instead of coming after them, and the set-up,
# the dev build and the tests get the processor first whenever they want
# it. In the same way the ASan tests run while the TSan tree finishes
# compiling.
set -euo pipefail
cd "$(dirname "$0")/.."

# The test part's Debian packages first: installing them may upgrade a
# library the builds read (it upgraded libbrotli-dev here once), and nothing
# should change under a running compile. The npm kits and wxWidgets' macOS
# headers, which no build of the sanitizer trees reads, come beside them.
scripts/setup.sh test-packages
cmake --preset asan
cmake --preset tsan

asan_log=build/asan-build.log
tsan_log=build/tsan-build.log
asan_built=build/.asan-built
rm -f "$asan_built"
# Its own process group (job control on for this one job), so that a
# failing step can stop every compile. Not a session of its own (setsid):
# with the kernel's autogroups a new session gets an equal share of the
# processor whatever its nice value, and the compiles would slow the dev
# build and the tests down instead of filling their waits.
set -m
# shellcheck disable=SC2016  # the inner shell expands its own arguments
nice -n 19 bash -c '
  cmake --build --preset asan >"$1" 2>&1 || exit 1
  : >"$3"
  cmake --build --preset tsan >"$2" 2>&1 || exit 2
' builder "$asan_log" "$tsan_log" "$asan_built" &
builder=$!
set +m
stop_builder() {
  kill -- -"$builder" 2>/dev/null || true
  wait "$builder" 2>/dev/null || true
}
trap stop_builder EXIT
echo "test: building the ASan and TSan trees beside the dev build and tests;" \
  "their output goes to $asan_log and $tsan_log"

builder_failed() {
  trap - EXIT
  case $1 in
    1) echo "test: the ASan build failed; the end of $asan_log:" >&2; tail -n 60 "$asan_log" >&2 ;;
    *) echo "test: the TSan build failed; the end of $tsan_log:" >&2; tail -n 60 "$tsan_log" >&2 ;;
  esac
  exit 1
}

# The rest of the test part (the npm kits, wxWidgets' macOS headers); the
# dev tree's configure looks for the test programs, so it comes after.
scripts/setup.sh test
cmake --preset dev
cmake --build --preset dev
ctest --preset dev

echo "test: the dev tests passed; waiting for the ASan build"
# The builder marks the ASan tree done before it goes on to TSan; it can
# only end without the mark by failing.
while [[ ! -e $asan_built ]] && kill -0 "$builder" 2>/dev/null; do
  sleep 1
done
if [[ ! -e $asan_built ]]; then
  status=0
  wait "$builder" || status=$?
  builder_failed "$status"
fi
ctest --preset asan

echo "test: the ASan tests passed; waiting for the TSan build"
status=0
wait "$builder" || status=$?
[[ $status -eq 0 ]] || builder_failed "$status"
trap - EXIT
ctest --preset tsan
