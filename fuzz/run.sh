#!/usr/bin/env bash
# Runs every fuzz target built in a build directory for a fixed time each.
# Usage: fuzz/run.sh <build-dir> <seconds> [target ...]   (targets default to every *_fuzz there)
# Each target starts from a temporary copy of fuzz/corpus/<target>, so the committed seeds stay as
# they are; this run's crashes, leaks and time-outs are written to <build-dir>/artifacts/<target>/
# (emptied first) and the fuzzer's output to <build-dir>/logs/<target>.log.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:?build directory}
seconds=${2:?seconds per target}
shift 2

targets=("$@")
if ((${#targets[@]} == 0)); then
  for bin in "$build"/*_fuzz; do
    [[ -x $bin ]] && targets+=("$(basename "$bin" _fuzz)")
  done
fi
if ((${#targets[@]} == 0)); then
  echo "fuzz: no fuzz targets in $build" >&2
  exit 1
fi

mkdir -p "$build/logs"
passed=0
failed=0
for t in "${targets[@]}"; do
  bin="$build/${t}_fuzz"
  work=$(mktemp -d)
  artifacts="$build/artifacts/$t"
  log="$build/logs/$t.log"
  rm -rf "$artifacts"  # only this run's findings
  mkdir -p "$artifacts"
  [[ -d fuzz/corpus/$t ]] && cp -r "fuzz/corpus/$t/." "$work/"
  start=$SECONDS
  "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$work" >"$log" 2>&1
  rc=$?
  rm -rf "$work"
  runs=$(grep -o 'Done [0-9]* runs' "$log" | tail -1 | grep -o '[0-9]*')
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*')
  if ((rc == 0)); then
    passed=$((passed + 1))
    echo "fuzz $t: ok, ${runs:-?} runs in $((SECONDS - start)) s, coverage ${cov:-?}"
  else
    failed=$((failed + 1))
    echo "fuzz $t: FAILED (exit $rc after $((SECONDS - start)) s); reproducer(s) in $artifacts:"
    ls -1 "$artifacts"
    tail -n 60 "$log"
  fi
done
echo "fuzz: $passed passed, $failed failed"
((failed == 0))
