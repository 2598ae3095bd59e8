#!/usr/bin/env bash
# Persistence benchmark, in one run on one machine:
#   ingest   POST /api/v1/collect requests/s at 64 connections (wrk -t1, bench/collect.lua over 20
#            tags), persistence on (flush_interval_ms 1000) and off side by side, alternating runs.
#   restart  25 client tags x 200 000 records stored through POST /api/v1/collect/batch, then a
#            graceful stop and a start on the same directory: time until /health answers, the
#            restore time the service logs, and RSS after the restore against RSS of the same
#            records inserted live with persistence off.
#   disk     bytes under the persistence directory against the records' raw size (152 bytes per
#            client record, as held in memory).
# Usage: bench/persist.sh [--quick]   (--quick: 2 rounds of 3 s, 25 x 20 000 records)
# Environment: BUILD (build directory, default "build"), LARKSPUR (a binary to use instead).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
source bench/lib.sh

DURATION=5
ROUNDS=3
TAGS=25
PER_TAG=200000
if [[ "${1:-}" == "--quick" ]]; then
  DURATION=3
  ROUNDS=2
  PER_TAG=20000
fi
BATCH=10000
BUILD=${BUILD:-build}

command -v wrk >/dev/null || install_missing wrk
larkspur_binary

WORK=$(mktemp -d /tmp/larkspur-persist-bench-XXXXXX)
PIDS=()
# Up to 30 s each: a graceful stop flushes what is not on disk yet.
cleanup() {
  for p in "${PIDS[@]}"; do stop_pid "$p" INT 30; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# start CONFIG PORT LOG -> sets STARTED_PID and STARTUP_S (seconds until /health answered)
start() {
  local t0
  t0=$(date +%s.%N)
  "$LARKSPUR" --config "$1" >"$3" 2>&1 &
  STARTED_PID=$!
  PIDS+=("$STARTED_PID")
  for _ in $(seq 1200); do
    if curl -sf "http://127.0.0.1:$2/health" >/dev/null; then
      STARTUP_S=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN{printf "%.2f", b-a}')
      return 0
    fi
    sleep 0.01
  done
  echo "larkspur did not start:" >&2
  cat "$3" >&2
  exit 1
}
rss_mib() { awk '/^VmRSS/ {printf "%.1f", $2/1024}' "/proc/$1/status"; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR ? a[int((NR+1)/2)] : 0)}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", (b>0)?a/b:0}'; }

echo "larkspur persistence benchmark: $(nproc) cores, load average" \
  "$(cut -d' ' -f1-3 /proc/loadavg), ${DURATION}s per run, $ROUNDS round(s)"

# --- Ingest, persistence on and off side by side ----------------------------------------------
OFF_PORT=$(free_port)
ON_PORT=$(free_port)
BP='"backpressure":{"handler_channel_size":65536,"actor_channel_size":65536}'
echo "{\"network\":{\"port\":$OFF_PORT},$BP}" >"$WORK/off.json"
echo "{\"network\":{\"port\":$ON_PORT},$BP,\"persistence\":{\"dir\":\"$WORK/ingest\",\"flush_interval_ms\":1000}}" \
  >"$WORK/on.json"
start "$WORK/off.json" "$OFF_PORT" "$WORK/off.log"
OFF_PID=$STARTED_PID
start "$WORK/on.json" "$ON_PORT" "$WORK/on.log"
ON_PID=$STARTED_PID
rps() {
  wrk -t1 -c64 -d"${1}s" -s bench/collect.lua "http://127.0.0.1:$2" 2>&1 |
    awk '/Requests\/sec/ {print $2}'
}
rps 2 "$OFF_PORT" >/dev/null
rps 2 "$ON_PORT" >/dev/null
off=() on=()
for _ in $(seq "$ROUNDS"); do
  off+=("$(rps "$DURATION" "$OFF_PORT")")
  on+=("$(rps "$DURATION" "$ON_PORT")")
done
OFF_RPS=$(printf '%s\n' "${off[@]}" | median)
ON_RPS=$(printf '%s\n' "${on[@]}" | median)
stop_pid "$OFF_PID" INT 30
stop_pid "$ON_PID" INT 30
PIDS=()
printf '\n%-34s %12s %12s %6s   (runs off: %s; on: %s)\n' "collect, 64 connections" "off rps" \
  "on rps" "ratio" "${off[*]}" "${on[*]}"
printf '%-34s %12s %12s %6s\n' "" "$OFF_RPS" "$ON_RPS" "$(ratio "$ON_RPS" "$OFF_RPS")"

# --- Restart with 25 tags x PER_TAG records ---------------------------------------------------
# One body per tag of BATCH short lines; each is posted PER_TAG / BATCH times.
python3 - "$WORK" "$TAGS" "$BATCH" <<'PY'
import sys
work, tags, batch = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for t in range(tags):
    with open(f"{work}/body-{t}.ndjson", "w") as f:
        for i in range(batch):
            f.write('{"tag":"persist-%02d","timestamp":"2024-01-01T00:00:00Z","event":"stats",'
                    '"uptime_ms":%d,"sent":%d,"received":%d,"rtt_avg_ns":1500,"rtt_min_ns":900,'
                    '"rtt_max_ns":3000,"lost":1,"reordered":0,"duplicated":0,"too_low":0,'
                    '"too_high":0,"send_error":0,"recv_error":0,"icmp_port_unreachable":0,'
                    '"icmp_host_unreachable":0,"icmp_network_unreachable":0}\n'
                    % (t, i + 1, 10 * i, 9 * i))
PY
fill() {
  local port=$1 t
  for t in $(seq 0 $((TAGS - 1))); do
    for _ in $(seq $((PER_TAG / BATCH))); do
      curl -sf -o /dev/null -H 'Content-Type: application/x-ndjson' \
        --data-binary "@$WORK/body-$t.ndjson" "http://127.0.0.1:$port/api/v1/collect/batch"
    done
  done
}
PORT=$(free_port)
STORAGE="\"storage\":{\"client\":{\"count\":$TAGS,\"buffer_length\":$PER_TAG}}"
echo "{\"network\":{\"port\":$PORT},$STORAGE}" >"$WORK/live.json"
echo "{\"network\":{\"port\":$PORT},$STORAGE,\"persistence\":{\"dir\":\"$WORK/data\"}}" \
  >"$WORK/persist.json"

start "$WORK/live.json" "$PORT" "$WORK/live.log"
t0=$(date +%s.%N)
fill "$PORT"
FILL_S=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN{printf "%.1f", b-a}')
sleep 1
LIVE_RSS=$(rss_mib "$STARTED_PID")
stop_pid "$STARTED_PID" INT 30
PIDS=()

start "$WORK/persist.json" "$PORT" "$WORK/persist-1.log"
fill "$PORT"
sleep 1.5
BEFORE=$(curl -s "http://127.0.0.1:$PORT/api/v1/status?tag=persist-07&type=client")
stop_pid "$STARTED_PID" INT 30
PIDS=()
DISK=$(du -sb "$WORK/data" | awk '{print $1}')
RAW=$((TAGS * PER_TAG * 152))

start "$WORK/persist.json" "$PORT" "$WORK/persist-2.log"
RESTART_S=$STARTUP_S
sleep 1
RESTORED_RSS=$(rss_mib "$STARTED_PID")
AFTER=$(curl -s "http://127.0.0.1:$PORT/api/v1/status?tag=persist-07&type=client")
LOGGED=$(grep -o 'Persisted records restored.*' "$WORK/persist-2.log" | sed 's/\x1b\[[0-9;]*m//g')
stop_pid "$STARTED_PID" INT 30
PIDS=()
[[ "$BEFORE" == "$AFTER" ]] && SAME=yes || SAME=NO

printf '\n%s tags x %s records (filled in %s s through collect/batch)\n' "$TAGS" "$PER_TAG" "$FILL_S"
printf '  restart until /health answers   %8s s     (goal < 5 s)\n' "$RESTART_S"
printf '  restore as logged               %s\n' "$LOGGED"
printf '  RSS live (persistence off)      %8s MiB\n' "$LIVE_RSS"
printf '  RSS after restore               %8s MiB   ratio %s (goal <= 1.10)\n' "$RESTORED_RSS" \
  "$(ratio "$RESTORED_RSS" "$LIVE_RSS")"
printf '  disk                            %8s MiB   raw %s MiB, ratio %s (goal <= 1.30)\n' \
  "$(awk -v b="$DISK" 'BEGIN{printf "%.1f", b/1048576}')" \
  "$(awk -v b="$RAW" 'BEGIN{printf "%.1f", b/1048576}')" "$(ratio "$DISK" "$RAW")"
printf '  status of one tag equal after restart: %s\n' "$SAME"
echo "SUMMARY ingest_ratio=$(ratio "$ON_RPS" "$OFF_RPS") restart_s=$RESTART_S" \
  "rss_ratio=$(ratio "$RESTORED_RSS" "$LIVE_RSS") disk_ratio=$(ratio "$DISK" "$RAW")"
