#!/usr/bin/env bash
# Runs every configuration of `make test` (make test-all): the normal build and
# its tests, then ASan + UBSan, the ThreadSanitizer concurrency suites and the
# fuzz smoke run, each whether or not an earlier one failed.
#
#   MAKE=make test-all.sh
#
# The tests spend much of their time waiting on sockets, processes and timers,
# so while the tests of one configuration run, the build of the next one runs
# beside them at the lowest CPU priority (nice 19): it takes only the CPU time
# the tests leave idle and does not slow them. Its output goes to
# BUILD_DIR/background-build.log; the configuration's own make target builds
# again in the foreground afterwards, which has nothing left to do when the
# background build succeeded and shows the error when it failed. Exits non-zero
# when any configuration failed.
set -uo pipefail
cd "$(dirname "$0")/.."
make=${MAKE:-make}
status=0
background=

# run TARGET...: make TARGET... in the foreground.
run() {
  "$make" --no-print-directory "$@" || status=1
}

# start_background BUILD_DIR TARGET...: make TARGET... at nice 19 in the
# background, its output to BUILD_DIR/background-build.log.
start_background() {
  local dir=$1
  shift
  mkdir -p "$dir"
  nice -n 19 "$make" --no-print-directory -k "$@" >"$dir/background-build.log" 2>&1 &
  background=$!
}

# wait_background: waits for the background build, whose failure the
# foreground build that follows it reports.
wait_background() {
  [ -n "$background" ] && wait "$background"
  background=
}

# Packages first, once, so that no two makes install them at the same time.
run test-deps fuzz-deps
run build-tests
start_background build-asan build-asan
run test-normal
wait_background
start_background build-tsan build-tsan build-fuzz
run test-asan
wait_background
run test-tsan
run fuzz-smoke
exit "$status"
