#!/usr/bin/env bash
# Prints what each configuration of `make test` ran, one line each, and then
# the verdict "N passed, M failed" summed over them.
#
#   test-summary.sh NAME=RESULT_FILE...
#
# Each RESULT_FILE holds the line that scripts/ctest.sh (or fuzz/run.sh smoke)
# wrote: "name<TAB>passed<TAB>failed<TAB>what". A missing file means the
# configuration did not run to the end (its build failed): it is listed as
# such and fails the verdict. Exits 0 when every configuration ran and nothing
# failed, 1 otherwise.
set -uo pipefail
total_passed=0
total_failed=0
missing=0
echo
for arg in "$@"; do
  name=${arg%%=*}
  file=${arg#*=}
  if [ ! -s "$file" ]; then
    printf '%-12s did not run to the end (see its output above)\n' "$name:"
    missing=$((missing + 1))
    continue
  fi
  IFS=$'\t' read -r _ passed failed what <"$file"
  printf '%-12s %5d passed, %d failed  (%s)\n' "$name:" "$passed" "$failed" "$what"
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
done
if [ "$missing" -gt 0 ]; then
  echo "$total_passed passed, $total_failed failed, $missing configuration(s) not run"
  exit 1
fi
echo "$total_passed passed, $total_failed failed"
[ "$total_failed" -eq 0 ]
