#!/usr/bin/env bash
# Runs the CTest tests of one build and records the counts for
# scripts/test-summary.sh.
#
#   ctest.sh NAME BUILD_DIR WHAT [CTEST_ARGS...]
#
# NAME and WHAT label the configuration in the summary (e.g. "asan+ubsan",
# "every test, Debug"). ctest's output, with each failing test's own output,
# goes to standard output as it runs. BUILD_DIR/test-result receives one line,
# "NAME<TAB>passed<TAB>failed<TAB>WHAT"; a run that reports no counts (no
# tests found, ctest failed to start) counts as one failure. Exits with
# ctest's status. COST_FROM, when set, names a build folder whose test
# timings order the tests of a BUILD_DIR that has none of its own yet.
set -uo pipefail
name=${1:?usage: ctest.sh NAME BUILD_DIR WHAT [CTEST_ARGS...]}
build=${2:?usage: ctest.sh NAME BUILD_DIR WHAT [CTEST_ARGS...]}
what=${3:?usage: ctest.sh NAME BUILD_DIR WHAT [CTEST_ARGS...]}
shift 3

# ctest starts first the tests that took longest in the folder's previous
# runs (Testing/Temporary/CTestCostData.txt). A folder without such timings
# (a fresh clone) borrows those of the folder COST_FROM names, whose tests
# have the same names, so that a long test does not start last and run alone.
costs=Testing/Temporary/CTestCostData.txt
if [ -n "${COST_FROM:-}" ] && [ ! -e "$build/$costs" ] && [ -s "$COST_FROM/$costs" ]; then
  mkdir -p "$build/Testing/Temporary"
  cp "$COST_FROM/$costs" "$build/$costs"
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
(cd "$build" && ctest --output-on-failure "$@") 2>&1 | tee "$log"
status=${PIPESTATUS[0]}

# "100% tests passed, 0 tests failed out of 398"
counts=$(grep -aoE '[0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
if [[ $counts =~ ^([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+)$ ]]; then
  failed=${BASH_REMATCH[1]}
  passed=$((BASH_REMATCH[2] - failed))
else
  passed=0
  failed=1
  [ "$status" -eq 0 ] && status=1
fi
printf '%s\t%s\t%s\t%s\n' "$name" "$passed" "$failed" "$what" >"$build/test-result"
exit "$status"
