#!/usr/bin/env bash
# Runs the given make targets (test stages) one after another, whatever each gives, with each
# stage's time, and ends with one line "total: N passed, N failed" over all of them.
# Usage: scripts/test_all.sh <stage> ...   (make test calls it with its stages)
# Counts come from each stage's own runner: CTest's "... tests failed out of N", GoogleTest's
# "[  PASSED  ] N tests" / "[  FAILED  ] N tests", the fuzz runner's "fuzz: N passed, N failed".
# A stage that fails without a failure counted (build error, crashed binary) counts one failure.
set -uo pipefail
cd "$(dirname "$0")/.."
make_cmd=${MAKE:-make}
logdir=$(mktemp -d)
trap 'rm -rf "$logdir"' EXIT

total_passed=0
total_failed=0
timings=()
for stage in "$@"; do
  log="$logdir/$stage.log"
  echo "==== $stage"
  start=$SECONDS
  $make_cmd --no-print-directory "$stage" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  secs=$((SECONDS - start))

  # CTest repeats a failing test's GoogleTest output, so GoogleTest lines count only where no
  # CTest summary is printed.
  passed=0 failed=0 g_passed=0 g_failed=0 saw_ctest=0
  while IFS= read -r line; do
    if [[ $line =~ tests\ passed,\ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
      saw_ctest=1
      failed=$((failed + BASH_REMATCH[1]))
      passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
    elif [[ $line =~ ^fuzz:\ ([0-9]+)\ passed,\ ([0-9]+)\ failed ]]; then
      passed=$((passed + BASH_REMATCH[1]))
      failed=$((failed + BASH_REMATCH[2]))
    elif [[ $line =~ ^\[\ \ PASSED\ \ \]\ ([0-9]+)\ tests?\. ]]; then
      g_passed=$((g_passed + BASH_REMATCH[1]))
    elif [[ $line =~ ^\[\ \ FAILED\ \ \]\ ([0-9]+)\ tests?,\ listed\ below ]]; then
      g_failed=$((g_failed + BASH_REMATCH[1]))
    fi
  done <"$log"
  if ((!saw_ctest)); then
    passed=$((passed + g_passed))
    failed=$((failed + g_failed))
  fi
  if ((rc != 0 && failed == 0)); then failed=1; fi

  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
  status=ok
  ((rc != 0)) && status="FAILED (exit $rc)"
  timings+=("$(printf '%-14s %5d s  %6d passed  %4d failed  %s' "$stage" "$secs" "$passed" "$failed" "$status")")
done

echo "==== stages"
printf '%s\n' "${timings[@]}"
echo "total: $total_passed passed, $total_failed failed"
((total_failed == 0))
