#!/usr/bin/env bash
# Idle keep-alive connections: what N connections that sent one request and then wait cost
# larkspur in resident memory, and whether they slow the connections that are busy.
#   bench/idle.sh          quick mode: 2 rounds, 10 s per wrk run (about a minute)
#   bench/idle.sh --full   5 rounds, 15 s per wrk run (about 3 minutes)
#   N=2000 WORKER_THREADS=2 bench/idle.sh
# Environment: N (idle connections, default 10000), WORKER_THREADS (passed as --worker-threads;
# default: larkspur's own), ROUNDS (overrides the mode's), BUILD (build directory, default
# "build"), LARKSPUR (a binary to use instead of building one).
#
# Installs wrk when missing, builds larkspur (Release), raises the descriptor limit for itself and
# its children (65536, or the hard limit), starts larkspur on a free loopback port with channels
# large enough that nothing is refused as overloaded, warms it up (wrk, collect at 64 connections,
# 2 s), then runs rounds of:
#   1. without idle connections: collect at 64 connections (req/s, p99, larkspur CPU/request);
#   2. opens N connections with bench/idle_clients.py; each sends GET /health, reads the answer
#      and then stays idle (the client counts how many were answered, and watches for any the
#      server closes or writes to);
#   3. RSS with the N connections held, against the RSS just before they were opened (after the
#      run of step 1, so that what the rings grew by is not counted): bytes per idle connection
#      (first round; later rounds show whether opening them again takes more), VmHWM, and the
#      connections larkspur holds (ss);
#   4. with the idle connections held: collect at 64 connections again;
#   5. closes them: how many were still open, and the RSS afterwards.
# The rates are medians over the rounds; rounds alternate, so a neighbour's load hits both sides.
# The idle connections must outlive each round: larkspur closes a keep-alive connection after
# ServerOptions::idle_timeout (120 s, not configurable) without a next request, so the client
# holds them at most 100 s and the script reports whether it ran out. A wrk run lasts at least
# 10 s so that it spans one tick of every idle connection's watchdog timer (the shortest
# time-out, 10 s with the default request time-out), which all fire within the same moment.
# Prints a table, the goals, and one SUMMARY line. Stops everything it started, by PID.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
source bench/lib.sh

DURATION=10
rounds=2
if [[ "${1:-}" == "--full" ]]; then
  DURATION=15
  rounds=5
fi
ROUNDS=${ROUNDS:-$rounds}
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
install_missing "${need[@]}"
larkspur_binary

WORK=$(mktemp -d /tmp/larkspur-idle-XXXXXX)
LK_PID=""
CL_PID=""
WRK_PID=""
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

fds() { find "/proc/$LK_PID/fd" -mindepth 1 -maxdepth 1 | wc -l; }
status_kib() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"; }
# Connections larkspur holds on its port (its own end of each established one).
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

TICKS=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$LK_PID/stat"; }
median() {
  sort -g | awk '{a[NR]=$1} END {if (!NR) print 0; else if (NR % 2) print a[(NR+1)/2];
    else printf "%.2f\n", (a[NR/2] + a[NR/2+1]) / 2}'
}

# open_idle: starts the client and waits until its N connections are open (or it gave up);
# sets CONNECTED, ANSWERED and OPEN_SECONDS.
open_idle() {
  python3 bench/idle_clients.py --port "$PORT" -n "$N" --hold "$HOLD" >"$WORK/client.out" \
    2>"$WORK/client.err" &
  CL_PID=$!
  for _ in $(seq 1200); do  # the client's own opening deadline is 60 s
    grep -q '^OPENED' "$WORK/client.out" && break
    kill -0 "$CL_PID" 2>/dev/null || break
    sleep 0.1
  done
  local opened
  opened=$(grep '^OPENED' "$WORK/client.out") ||
    { echo "the client did not open its connections:" >&2; cat "$WORK/client.err" >&2; exit 1; }
  CONNECTED=$(field connected "$opened")
  ANSWERED=$(field answered "$opened")
  OPEN_SECONDS=$(field seconds "$opened")
}

# close_idle: has the client report and close its connections, and waits until larkspur has
# seen them go; sets STILL_OPEN, EOFS, UNEXPECTED, EXPIRED and HELD_SECONDS.
close_idle() {
  kill -USR1 "$CL_PID"
  for _ in $(seq 300); do
    grep -q '^CLOSED' "$WORK/client.out" && break
    kill -0 "$CL_PID" 2>/dev/null || break
    sleep 0.1
  done
  wait "$CL_PID" 2>/dev/null || true
  CL_PID=""
  local held
  held=$(grep '^HELD' "$WORK/client.out" || echo "HELD open=0 eof=0 unexpected_bytes=0 expired=1")
  STILL_OPEN=$(field open "$held")
  EOFS=$(field eof "$held")
  UNEXPECTED=$(field unexpected_bytes "$held")
  EXPIRED=$(field expired "$held")
  HELD_SECONDS=$(field held_seconds "$held")
  for _ in $(seq 100); do  # bounded: 10 s
    (($(held_by_server) == 0)) && break
    sleep 0.1
  done
}

# run_measured SECONDS: run_wrk, and W_CPU, larkspur's CPU time per request (us).
run_measured() {
  local before after
  before=$(cpu_ticks)
  run_wrk "$1"
  after=$(cpu_ticks)
  W_CPU=$(awk -v t=$((after - before)) -v hz="$TICKS" -v r="$W_RPS" -v d="$1" \
    'BEGIN{printf "%.2f", (r>0)?t*1000000/hz/(r*d):0}')
}

echo "larkspur idle connections: N=$N, worker threads ${WORKER_THREADS:-default}," \
  "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), ${DURATION}s per run," \
  "$ROUNDS round(s), descriptor limit $(ulimit -n)"

# 1. Warm-up.
START_RSS=$(status_kib "$LK_PID" VmRSS)
run_wrk 2
sleep 0.5
WARM_RSS=$(status_kib "$LK_PID" VmRSS)

# Rounds of: 2. collect without idle connections; 3. open N; 4. memory; 5. collect with them
# held; 6. close them. Memory per connection is taken in the first round (later rounds reuse
# what the first one allocated, which the REOPEN figure shows); the rates are medians.
rps0=() rps1=() p99_0=() p99_1=() cpu0=() cpu1=()
NON2XX=0 MIN_ANSWERED=$N MIN_STILL_OPEN=$N ALL_EOFS=0 ALL_UNEXPECTED=0 ANY_EXPIRED=0
REOPEN_KIB=""
for round in $(seq "$ROUNDS"); do
  run_measured "$DURATION"
  rps0+=("$W_RPS") p99_0+=("$W_P99") cpu0+=("$W_CPU")
  NON2XX=$((NON2XX + ${W_NON2XX:-0}))
  sleep 0.5
  before=$(status_kib "$LK_PID" VmRSS)
  ((round == 1)) && BEFORE_FDS=$(fds)
  open_idle
  ((ANSWERED < MIN_ANSWERED)) && MIN_ANSWERED=$ANSWERED
  sleep 1  # for the last answers to be written
  with=$(status_kib "$LK_PID" VmRSS)
  if ((round == 1)); then
    BEFORE_RSS=$before WITH_RSS=$with
    WITH_HWM=$(status_kib "$LK_PID" VmHWM)
    SERVER_HELD=$(held_by_server)
    WITH_FDS=$(fds)
    FIRST_OPEN="$CONNECTED/$ANSWERED of $N in ${OPEN_SECONDS}s"
    PER_CONN=$(awk -v a="$with" -v b="$before" -v n="$ANSWERED" \
      'BEGIN{printf "%.0f", (n>0)?(a-b)*1024/n:0}')
  elif [[ -z "$REOPEN_KIB" ]]; then
    REOPEN_KIB=$((with - before))
  fi
  run_measured "$DURATION"
  rps1+=("$W_RPS") p99_1+=("$W_P99") cpu1+=("$W_CPU")
  NON2XX=$((NON2XX + ${W_NON2XX:-0}))
  ((round == 1)) && AFTER_LOAD_RSS=$(status_kib "$LK_PID" VmRSS)
  close_idle
  ((STILL_OPEN < MIN_STILL_OPEN)) && MIN_STILL_OPEN=$STILL_OPEN
  ALL_EOFS=$((ALL_EOFS + EOFS)) ALL_UNEXPECTED=$((ALL_UNEXPECTED + UNEXPECTED))
  ((EXPIRED)) && ANY_EXPIRED=1
  LAST_HELD=$HELD_SECONDS
  if ((round == 1)); then
    sleep 1
    CLOSED_RSS=$(status_kib "$LK_PID" VmRSS)
    CLOSED_FDS=$(fds)
  fi
done

RPS0=$(printf '%s\n' "${rps0[@]}" | median) RPS1=$(printf '%s\n' "${rps1[@]}" | median)
P99_0=$(printf '%s\n' "${p99_0[@]}" | median) P99_1=$(printf '%s\n' "${p99_1[@]}" | median)
CPU0=$(printf '%s\n' "${cpu0[@]}" | median) CPU1=$(printf '%s\n' "${cpu1[@]}" | median)
RATIO=$(ratio "$RPS1" "$RPS0")
P99_RATIO=$(ratio "$P99_1" "$P99_0")
CPU_RATIO=$(ratio "$CPU1" "$CPU0")

printf '\n%-46s %s\n' "idle connections opened, round 1" "$FIRST_OPEN (connected/answered)"
printf '%-46s %s\n' "held by larkspur (ss, established)" "$SERVER_HELD"
RAN_OUT=""
((ANY_EXPIRED)) && RAN_OUT=", THE HOLD RAN OUT BEFORE THE END"
printf '%-46s %s of %s (eof %s, unexpected bytes %s, held %ss%s)\n' \
  "still open when closed by the client (fewest)" "$MIN_STILL_OPEN" "$N" "$ALL_EOFS" \
  "$ALL_UNEXPECTED" "$LAST_HELD" "$RAN_OUT"
printf '%-46s %s / %s / %s\n' "larkspur descriptors before / with / after" \
  "$BEFORE_FDS" "$WITH_FDS" "$CLOSED_FDS"
printf '\n%-46s %10s\n' "RSS (KiB)" ""
printf '%-46s %10s\n' "right after start" "$START_RSS" "after warm-up" "$WARM_RSS" \
  "before the idle connections" "$BEFORE_RSS" "with them held" "$WITH_RSS" \
  "with them held, after the second wrk run" "$AFTER_LOAD_RSS" "after they closed" "$CLOSED_RSS" \
  "added when N are opened again (round 2)" "${REOPEN_KIB:-n/a}"
printf '%-46s %10s\n' "VmHWM with them held" "$WITH_HWM"
printf '%-46s %10s\n' "bytes per idle connection" "$PER_CONN"
printf '\n%-30s %12s %12s %8s   (medians of %s)\n' "collect c=64 (wrk -t1)" "without idle" \
  "with idle" "ratio" "$ROUNDS"
printf '%-30s %12.0f %12.0f %8s   %s | %s\n' "req/s" "$RPS0" "$RPS1" "$RATIO" "${rps0[*]}" "${rps1[*]}"
printf '%-30s %10sus %10sus %8s   %s | %s\n' "p99" "$P99_0" "$P99_1" "$P99_RATIO" "${p99_0[*]}" \
  "${p99_1[*]}"
printf '%-30s %10sus %10sus %8s\n' "larkspur CPU per request" "$CPU0" "$CPU1" "$CPU_RATIO"
printf '%-30s %12s\n' "non-2xx answers (all runs)" "$NON2XX"

printf '\n%-44s %10s %10s %s\n' "goal" "measured" "limit" ""
row() { printf '%-44s %10s %10s %s\n' "$1" "$2" "$3 $4" "$(goal "$2" "$3" "$4")"; }
row "per idle connection <= 8192 B" "$PER_CONN" "<=" 8192
row "rps with idle >= 0.95 x without" "$RATIO" ">=" 0.95
row "idle connections answered (fewest)" "$MIN_ANSWERED" ">=" "$N"
row "idle connections still open at the end" "$MIN_STILL_OPEN" ">=" "$N"

printf '\nSUMMARY idle_conns=%s per_conn_bytes=%s rps_without=%.0f rps_with=%.0f ratio=%s p99_without=%sus p99_with=%sus cpu_us_per_req_without=%s cpu_us_per_req_with=%s answered=%s still_open=%s rss_before=%sKiB rss_with=%sKiB rss_after_close=%sKiB\n' \
  "$N" "$PER_CONN" "$RPS0" "$RPS1" "$RATIO" "$P99_0" "$P99_1" "$CPU0" "$CPU1" "$MIN_ANSWERED" \
  "$MIN_STILL_OPEN" "$BEFORE_RSS" "$WITH_RSS" "$CLOSED_RSS"
