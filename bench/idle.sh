#!/usr/bin/env bash
# Idle keep-alive connections: what N connections that sent one request and then wait cost
# larkspur in resident memory, and whether they slow the connections that are busy.
#   bench/idle.sh          quick mode (5 s per wrk run, about half a minute)
#   bench/idle.sh --full   15 s per wrk run
# Environment: N (idle connections, default 10000), WORKER_THREADS (passed as --worker-threads;
# default: larkspur's own), BUILD (build directory, default "build"), LARKSPUR (a binary to use
# instead of building one).
#
# Installs wrk when missing, builds larkspur (Release), raises the descriptor limit for itself and
# its children, starts larkspur on a free loopback port, and then:
#   1. warms it up (wrk, collect at 64 connections, 2 s);
#   2. without idle connections: collect at 64 connections for the run's duration (req/s, p99);
#   3. opens N connections with bench/idle_clients.py; each sends GET /health, reads the answer
#      and then stays idle (the client counts how many got an answer, and watches for any the
#      server closes or writes to);
#   4. RSS with the N connections held, against the RSS just before they were opened (after the
#      run of step 2, so that what the rings grew by is not counted): bytes per idle connection;
#      VmHWM, and the connections larkspur holds (ss);
#   5. with the idle connections held: collect at 64 connections again, and the ratio;
#   6. closes them: the connections still open at that point, and the RSS afterwards.
# The idle connections must outlive the whole measurement: larkspur closes a keep-alive
# connection after ServerOptions::idle_timeout (120 s, not configurable) without a next request,
# so the client holds them for at most 100 s and the script checks that it did not run out.
# Prints a table, the goals, and one SUMMARY line. Stops everything it started, by PID.
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=5
[[ "${1:-}" == "--full" ]] && DURATION=15
N=${N:-10000}
BUILD=${BUILD:-build}
HOLD=100  # seconds; below larkspur's 120 s keep-alive idle time-out

# Descriptors: N for the client, N for larkspur, and room for wrk and the rest.
want=65536
((want >= N + 1024)) || want=$((N + 1024))
ulimit -n "$want" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
if (($(ulimit -n) < N + 256)); then
  echo "descriptor limit $(ulimit -n) is too low for N=$N" >&2
  exit 1
fi

# Tools.
need=()
command -v wrk >/dev/null || need+=(wrk)
command -v curl >/dev/null || need+=(curl)
command -v ss >/dev/null || need+=(iproute2)
if ((${#need[@]})); then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null 2>&1 ||
    { $SUDO apt-get update -qq && $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null; }
fi
if [[ -z "${LARKSPUR:-}" ]]; then
  scripts/setup.sh >/dev/null
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD" -j"$(nproc)" --target larkspur >/dev/null
  LARKSPUR=$BUILD/larkspur
fi

WORK=$(mktemp -d /tmp/larkspur-idle-XXXXXX)
LK_PID=""
CL_PID=""
WRK_PID=""
stop_pid() {  # PID SIGNAL: signals it, waits up to 5 s, then kills it
  [[ -n "$1" ]] || return 0
  kill "-$2" "$1" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  stop_pid "$WRK_PID" INT
  stop_pid "$CL_PID" TERM
  stop_pid "$LK_PID" INT
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$WORK/larkspur.json" <<CFG
{"network":{"port":$PORT},
 "backpressure":{"handler_channel_size":65536,"actor_channel_size":65536}}
CFG
ARGS=(--config "$WORK/larkspur.json")
[[ -n "${WORKER_THREADS:-}" ]] && ARGS+=(--worker-threads "$WORKER_THREADS")
"$LARKSPUR" "${ARGS[@]}" >"$WORK/larkspur.log" 2>&1 &
LK_PID=$!
for _ in $(seq 200); do
  curl -sf "http://127.0.0.1:$PORT/health" >/dev/null && break
  sleep 0.05
done
curl -sf "http://127.0.0.1:$PORT/health" >/dev/null ||
  { echo "larkspur did not start:" >&2; cat "$WORK/larkspur.log" >&2; exit 1; }

status_kib() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"; }
# Connections larkspur holds on its port (established, both directions counted once).
held_by_server() { ss -Htn state established "( sport = :$PORT )" | wc -l; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.3f", (b>0)?a/b:0}'; }
goal() { awk -v v="$1" -v l="$3" -v op="$2" 'BEGIN{ok=(op=="<=")?(v<=l):(v>=l); print ok?"ok":"MISSED"}'; }
field() { sed -n "s/.*[ ^]$1=\([0-9.]*\).*/\1/p" <<<" $2"; }

# run_wrk SECONDS: collect at 64 connections; sets W_RPS, W_P99 (us) and W_NON2XX. (Runs in this
# shell, so that the trap knows wrk's PID.)
run_wrk() {
  local stats
  wrk -t1 -c64 -d"$1s" --latency -s bench/collect.lua "http://127.0.0.1:$PORT" >"$WORK/wrk.out" 2>&1 &
  WRK_PID=$!
  wait "$WRK_PID" || true
  WRK_PID=""
  stats=$(grep STATS "$WORK/wrk.out" || true)
  W_RPS=$(awk '/Requests\/sec/ {print $2}' "$WORK/wrk.out")
  W_P99=$(field p99_us "$stats")
  W_NON2XX=$(field errors_status "$stats")
  [[ -n "$W_RPS" && -n "$W_P99" ]] || { echo "wrk failed:" >&2; cat "$WORK/wrk.out" >&2; exit 1; }
}

echo "larkspur idle connections: N=$N, worker threads ${WORKER_THREADS:-default}," \
  "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), ${DURATION}s per run"

# 1. Warm-up.
START_RSS=$(status_kib "$LK_PID" VmRSS)
run_wrk 2
sleep 0.5
WARM_RSS=$(status_kib "$LK_PID" VmRSS)

# 2. Without idle connections.
run_wrk "$DURATION"
RPS0=$W_RPS P99_0=$W_P99 NON2XX0=$W_NON2XX
sleep 0.5
BEFORE_RSS=$(status_kib "$LK_PID" VmRSS)
BEFORE_FDS=$(ls "/proc/$LK_PID/fd" | wc -l)

# 3. Open the idle connections.
python3 bench/idle_clients.py --port "$PORT" -n "$N" --hold "$HOLD" >"$WORK/client.out" \
  2>"$WORK/client.err" &
CL_PID=$!
for _ in $(seq 1200); do  # the client's own opening deadline is 60 s
  grep -q '^OPENED' "$WORK/client.out" && break
  kill -0 "$CL_PID" 2>/dev/null || break
  sleep 0.1
done
OPENED=$(grep '^OPENED' "$WORK/client.out") ||
  { echo "the client did not open its connections:" >&2; cat "$WORK/client.err" >&2; exit 1; }
CONNECTED=$(field connected "$OPENED")
ANSWERED=$(field answered "$OPENED")
OPEN_SECONDS=$(field seconds "$OPENED")

# 4. Memory with them held (after a moment for the last answers to be written).
sleep 1
WITH_RSS=$(status_kib "$LK_PID" VmRSS)
WITH_HWM=$(status_kib "$LK_PID" VmHWM)
SERVER_HELD=$(held_by_server)
WITH_FDS=$(ls "/proc/$LK_PID/fd" | wc -l)
PER_CONN=$(awk -v a="$WITH_RSS" -v b="$BEFORE_RSS" -v n="$ANSWERED" \
  'BEGIN{printf "%.0f", (n>0)?(a-b)*1024/n:0}')

# 5. With them held.
run_wrk "$DURATION"
RPS1=$W_RPS P99_1=$W_P99 NON2XX1=$W_NON2XX
AFTER_LOAD_RSS=$(status_kib "$LK_PID" VmRSS)

# 6. Close them: the client reports how many were still open, then closes every one.
kill -USR1 "$CL_PID"
for _ in $(seq 300); do
  grep -q '^CLOSED' "$WORK/client.out" && break
  kill -0 "$CL_PID" 2>/dev/null || break
  sleep 0.1
done
wait "$CL_PID" 2>/dev/null || true
CL_PID=""
HELD_LINE=$(grep '^HELD' "$WORK/client.out" || echo "HELD open=0 eof=0 expired=1")
STILL_OPEN=$(field open "$HELD_LINE")
EOFS=$(field eof "$HELD_LINE")
UNEXPECTED=$(field unexpected_bytes "$HELD_LINE")
EXPIRED=$(field expired "$HELD_LINE")
HELD_SECONDS=$(field held_seconds "$HELD_LINE")
for _ in $(seq 100); do  # until larkspur has seen them go (bounded: 10 s)
  (($(held_by_server) == 0)) && break
  sleep 0.1
done
sleep 1
CLOSED_RSS=$(status_kib "$LK_PID" VmRSS)
CLOSED_FDS=$(ls "/proc/$LK_PID/fd" | wc -l)

RATIO=$(ratio "$RPS1" "$RPS0")
P99_RATIO=$(ratio "$P99_1" "$P99_0")

printf '\n%-46s %s\n' "idle connections opened (connected/answered)" \
  "$CONNECTED/$ANSWERED of $N in ${OPEN_SECONDS}s"
printf '%-46s %s\n' "held by larkspur (ss, established)" "$SERVER_HELD"
RAN_OUT=""
((EXPIRED)) && RAN_OUT=", the hold ran out before the end"
printf '%-46s %s of %s (eof %s, unexpected bytes %s, held %ss%s)\n' \
  "still open when closed by the client" "$STILL_OPEN" "$ANSWERED" "$EOFS" "$UNEXPECTED" \
  "$HELD_SECONDS" "$RAN_OUT"
printf '%-46s %s / %s / %s\n' "larkspur descriptors before / with / after" \
  "$BEFORE_FDS" "$WITH_FDS" "$CLOSED_FDS"
printf '\n%-46s %10s\n' "RSS (KiB)" ""
printf '%-46s %10s\n' "right after start" "$START_RSS" "after warm-up" "$WARM_RSS" \
  "before the idle connections" "$BEFORE_RSS" "with them held" "$WITH_RSS" \
  "with them held, after the second wrk run" "$AFTER_LOAD_RSS" "after they closed" "$CLOSED_RSS"
printf '%-46s %10s\n' "VmHWM with them held" "$WITH_HWM"
printf '%-46s %10s\n' "bytes per idle connection" "$PER_CONN"
printf '\n%-30s %12s %12s %8s\n' "collect c=64 (wrk -t1)" "without idle" "with idle" "ratio"
printf '%-30s %12.0f %12.0f %8s\n' "req/s" "$RPS0" "$RPS1" "$RATIO"
printf '%-30s %10sus %10sus %8s\n' "p99" "$P99_0" "$P99_1" "$P99_RATIO"
printf '%-30s %12s %12s\n' "non-2xx answers" "$NON2XX0" "$NON2XX1"

printf '\n%-44s %10s %10s %s\n' "goal" "measured" "limit" ""
row() { printf '%-44s %10s %10s %s\n' "$1" "$2" "$3 $4" "$(goal "$2" "$3" "$4")"; }
row "per idle connection <= 8192 B" "$PER_CONN" "<=" 8192
row "rps with idle >= 0.95 x without" "$RATIO" ">=" 0.95
row "idle connections answered" "$ANSWERED" ">=" "$N"
row "idle connections still open at the end" "$STILL_OPEN" ">=" "$N"

printf '\nSUMMARY idle_conns=%s per_conn_bytes=%s rps_without=%.0f rps_with=%.0f ratio=%s p99_without=%sus p99_with=%sus answered=%s still_open=%s rss_before=%sKiB rss_with=%sKiB rss_after_close=%sKiB\n' \
  "$N" "$PER_CONN" "$RPS0" "$RPS1" "$RATIO" "$P99_0" "$P99_1" "$ANSWERED" "$STILL_OPEN" \
  "$BEFORE_RSS" "$WITH_RSS" "$CLOSED_RSS"
