#!/usr/bin/env bash
# Runs the fuzz targets of a build, one after another: the libFuzzer binaries
# of a FUZZ=ON build, or for smoke also the corpus replays of the
# AddressSanitizer build (fuzz/replay_main.cc), which take the same options.
#
#   run.sh smoke BUILD_DIR          runs each target once over every file of
#                                   its committed corpus (fuzz/corpus/<name>/)
#   run.sh fuzz BUILD_DIR SECONDS   fuzzes each target (FUZZ=ON) for SECONDS, starting
#                                   from the committed corpus; new inputs go to
#                                   fuzz-out/<name>/corpus/ and crash, leak and
#                                   timeout reproducers to fuzz-out/<name>/
#
# Set FUZZ_TARGETS to a space-separated list of names to run only those, and
# RESULT_FILE to have smoke mode write "fuzz-smoke<TAB>passed<TAB>failed<TAB>
# what" there (targets counted; see scripts/test-summary.sh).
# Exits non-zero when any target fails.
set -uo pipefail
cd "$(dirname "$0")/.."
mode=${1:?usage: run.sh smoke|fuzz BUILD_DIR [SECONDS]}
build=${2:?usage: run.sh smoke|fuzz BUILD_DIR [SECONDS]}
seconds=${3:-60}

names=${FUZZ_TARGETS:-$(for f in fuzz/*_fuzz.cc; do basename "$f" _fuzz.cc; done)}
failed=()
passed=0
inputs=0
for name in $names; do
  bin=$build/fuzz/${name}_fuzz
  corpus=fuzz/corpus/$name
  if [ ! -x "$bin" ]; then
    echo "fuzz: $bin is missing" >&2
    failed+=("$name")
    continue
  fi
  dict=()
  [ -f "fuzz/dict/$name.dict" ] && dict=(-dict="fuzz/dict/$name.dict")
  case $mode in
    smoke)
      files=("$corpus"/*)
      log=$(mktemp)
      inputs=$((inputs + ${#files[@]}))
      if "$bin" -timeout=10 -rss_limit_mb=4096 "${files[@]}" >"$log" 2>&1; then
        echo "fuzz-smoke: $name: ${#files[@]} inputs ok"
        passed=$((passed + 1))
      else
        # libFuzzer stops at the first failing input: run each on its own to
        # name them all, with the first lines of each report.
        for f in "${files[@]}"; do
          if ! "$bin" -timeout=10 -rss_limit_mb=4096 "$f" >"$log" 2>&1; then
            echo "fuzz-smoke: $name FAILED on $f:" >&2
            grep -a -v -E '^(INFO|Running|Executed|MS:|    #|\*\*\*|NOTE|      )' "$log" | head -n 12 >&2
          fi
        done
        failed+=("$name")
      fi
      rm -f "$log"
      ;;
    fuzz)
      out=fuzz-out/$name
      mkdir -p "$out/corpus"
      echo "fuzz: $name for ${seconds}s"
      if "$bin" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=4096 \
          -print_final_stats=1 -artifact_prefix="$out/" "${dict[@]}" \
          "$out/corpus" "$corpus" 2>"$out/log"; then
        grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)' "$out/log"
      else
        tail -n 60 "$out/log" >&2
        echo "fuzz: $name FAILED; reproducer in $out/" >&2
        failed+=("$name")
      fi
      ;;
    *)
      echo "run.sh: unknown mode $mode" >&2
      exit 2
      ;;
  esac
done
if [ "$mode" = smoke ] && [ -n "${RESULT_FILE:-}" ]; then
  printf 'fuzz-smoke\t%d\t%d\t%s\n' "$passed" "${#failed[@]}" \
    "each fuzz target over its corpus, $inputs inputs" >"$RESULT_FILE"
fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
