#!/usr/bin/env bash
# Side-by-side ingest benchmark: records per second through POST /api/v1/collect (one record per
# request) against POST /api/v1/collect/batch (BATCH records per request), in one run on one
# machine, against one larkspur started with its default configuration on a free port.
#   bench/batch.sh
# Environment: BUILD (build directory, default "build"), LARKSPUR (a binary to use instead of
# building one), DURATION (seconds per run, default 5), BATCH (lines per batch, default 1000),
# CONNS (connections, default 16).
# Prints a line per run and one SUMMARY line with the ratio (the goal is at least 10).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
source bench/lib.sh

DURATION=${DURATION:-5}
BATCH=${BATCH:-1000}
CONNS=${CONNS:-16}
BUILD=${BUILD:-build}

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v curl >/dev/null || need+=(curl)
install_missing "${need[@]}"
larkspur_binary

WORK=$(mktemp -d /tmp/larkspur-batch-bench-XXXXXX)
LK_PID=""
cleanup() {
  stop_pid "$LK_PID"
  rm -rf "$WORK"
}
trap cleanup EXIT

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$WORK/config.json" <<JSON
{"network": {"listen_address": "127.0.0.1", "port": $PORT, "request_timeout_secs": 30}}
JSON
"$LARKSPUR" --config "$WORK/config.json" >"$WORK/larkspur.log" 2>&1 &
LK_PID=$!
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$PORT/health" >/dev/null && break
  sleep 0.1
done
URL="http://127.0.0.1:$PORT"

# Records stored per second: the records the run's 10 tags hold afterwards (GET /api/v1/status),
# so refused requests and refused batch lines count for nothing. (Two runs of 10 tags stay under
# the default limit of 25 client tags.)
stored() {  # stored <tag prefix>
  local total=0 n
  for i in $(seq 0 9); do
    n=$(curl -s "$URL/api/v1/status?tag=$1-$i&type=client" |
      python3 -c 'import json,sys; print(json.load(sys.stdin).get("metadata",{}).get("count",0))')
    total=$((total + n))
  done
  echo "$total"
}
run() {  # run <tag prefix> <script>
  TAGS=10 TAG_PREFIX="$1" BATCH="$BATCH" wrk -t1 -c"$CONNS" -d"${DURATION}s" -s "bench/$2" "$URL" >/dev/null
  echo $(($(stored "$1") / DURATION))
}

single=$(run single collect.lua)
batched=$(run batch batch.lua)
printf '%-40s %10s records/s\n' "collect, 1 record per request" "$single"
printf '%-40s %10s records/s\n' "collect/batch, $BATCH records per request" "$batched"
ratio=$(python3 -c "print(f'{$batched / max($single, 1):.1f}')")
echo "SUMMARY connections=$CONNS single=$single batch=$batched ratio=${ratio}x (goal >= 10x)"
