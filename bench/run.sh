#!/usr/bin/env bash
# Side-by-side load benchmark: larkspur against nginx on loopback, in one run on one machine.
#   bench/run.sh          quick mode: 5 s runs, 1 round (about 2 minutes)
#   bench/run.sh --full   15 s runs, 3 rounds per figure (median, and min..max of the rounds),
#                         about 16 minutes
# (THREADS adds, for nginx and for each count, about three runs: 20 s quick, 50 s --full.)
# Environment: BUILD (build directory, default "build"), LARKSPUR (a binary to use instead of
# building one), BASELINE (another larkspur binary, e.g. one built before a change: the collect
# workload at 64 connections then also runs against it, in alternating rounds, at least 3, and the
# table prints "collect req/s, this build vs baseline" with the median ratio), DURATION and ROUNDS
# (override the mode's), THREADS (e.g. "1 2": afterwards runs collect at 64 and 256 connections and
# latest under load once per worker-thread count, `--worker-threads N`, one row per count, beside
# nginx under the same conditions), PIN=1 (for that comparison: wrk on CPU 0, larkspur and both
# nginx workers on CPU 1; alone, it runs the comparison with the default thread count).
#
# Installs wrk and nginx-light when missing, builds larkspur (Release), starts nginx (2 workers,
# access log off) and larkspur on free ports, alternates wrk runs between them, measures CPU time
# and memory from /proc, stops everything it started, and prints a table of figures, ratios and
# goals, then one SUMMARY line. Ratios are larkspur / nginx within this run.
#
# Workloads:
#   collect     POST /api/v1/collect, valid client payloads over 20 tags, wrk -t1 at 1, 16, 64,
#               256 and 1024 connections; nginx answers `return 202 '{"sequence":0,"status":"ok"}'`.
#   readers     One reader connection (wrk -t1 -c1), on a fresh larkspur, alone (idle) and while
#               64 connections post: writers run D+1 s in the background, the reader starts 0.5 s
#               later for D s; the writers' req/s alone is measured the same way just before.
#               latest:  GET /api/v1/latest?limit=1&type=client&tag=bench-1; nginx serves a static
#                        document of the same bytes (and answers the writers with its 202).
#               summary: GET /api/v1/summary?type=client&tag=bench-1 (the whole ring), larkspur only.
#               range:   GET /api/v1/range?type=client&tag=bench-1&limit=100, larkspur only.
#   memory      RSS right after start (default configuration), after the first record of a new
#               tag, and per held record after 200 000 inserts into one tag.
#   dump        GET /api/v1/dump of that tag (~80 MB) against nginx serving the same bytes as a
#               static file: time, and peak RSS above the RSS before the dump.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
source bench/lib.sh

MODE_DURATION=5
MODE_ROUNDS=1
DUMPS=3
if [[ "${1:-}" == "--full" ]]; then
  MODE_DURATION=15
  MODE_ROUNDS=3
  DUMPS=6
fi
DURATION=${DURATION:-$MODE_DURATION}
ROUNDS=${ROUNDS:-$MODE_ROUNDS}
CONNS=(1 16 64 256 1024)
BUILD=${BUILD:-build}
RECORDS=200000
THREADS=${THREADS:-}
PIN=${PIN:-}

# Tools.
need=()
command -v wrk >/dev/null || need+=(wrk)
[[ -x /usr/sbin/nginx ]] || need+=(nginx-light)
command -v curl >/dev/null || need+=(curl)
if [[ -n "$PIN" ]]; then command -v taskset >/dev/null || need+=(util-linux); fi
install_missing "${need[@]}"
larkspur_binary
# 1024 connections: wrk, larkspur and the nginx master inherit this limit (nginx's workers get
# worker_rlimit_nofile); without the right to raise the hard limit, it is the most allowed.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
NOFILE=$(ulimit -n)

WORK=$(mktemp -d /tmp/larkspur-bench-XXXXXX)
LK_PID=""
BL_PID=""
BG_PIDS=()
stop_larkspur() {
  if [[ -n "$LK_PID" ]]; then stop_pid "$LK_PID"; LK_PID=""; fi
}
stop_baseline() {
  if [[ -n "$BL_PID" ]]; then stop_pid "$BL_PID"; BL_PID=""; fi
}
cleanup() {
  for p in "${BG_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  stop_larkspur
  stop_baseline
  if [[ -f $WORK/nginx.pid ]]; then
    local master
    master=$(cat "$WORK/nginx.pid")
    kill -QUIT "$master" 2>/dev/null || true
    for _ in $(seq 30); do kill -0 "$master" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$master" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Progress on a terminal only, so that the output itself is the report.
note() { if [[ -t 2 ]]; then echo "... $*" >&2; fi; }

NGINX_PORT=$(free_port)
LK_PORT=$(free_port)

# nginx: 2 workers, the 202 answer for collect, static files for latest and dump. (Its workers
# run as an unprivileged user: the work directory must be readable to them.)
mkdir -p "$WORK/www"
chmod 755 "$WORK" "$WORK/www"
cat >"$WORK/nginx.conf" <<NGINX
worker_processes 2;
worker_rlimit_nofile $NOFILE;
pid $WORK/nginx.pid;
error_log $WORK/nginx.err warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/body;
  proxy_temp_path $WORK/proxy;
  fastcgi_temp_path $WORK/fastcgi;
  uwsgi_temp_path $WORK/uwsgi;
  scgi_temp_path $WORK/scgi;
  default_type application/json;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/www;
    location = /api/v1/collect { return 202 '{"sequence":0,"status":"ok"}'; }
    location = /api/v1/latest { alias $WORK/www/latest.json; }
    location = /api/v1/dump { alias $WORK/www/dump.json; }
  }
}
NGINX
/usr/sbin/nginx -c "$WORK/nginx.conf" -g 'daemon on;'
for _ in $(seq 50); do [[ -s $WORK/nginx.pid ]] && break; sleep 0.1; done
NGINX_MASTER=$(cat "$WORK/nginx.pid")
nginx_pids() { echo "$NGINX_MASTER $(pgrep -P "$NGINX_MASTER" | tr '\n' ' ')"; }

# larkspur: the defaults (request time-out 10 s included), channels large enough that nothing is
# refused as overloaded during the runs.
cat >"$WORK/default.json" <<CFG
{"network":{"port":$LK_PORT}}
CFG
cat >"$WORK/larkspur.json" <<CFG
{"network":{"port":$LK_PORT},
 "backpressure":{"handler_channel_size":65536,"actor_channel_size":65536}}
CFG
LK_PREFIX=()  # a command larkspur runs under (taskset for PIN)
WRK=(wrk)     # the same for wrk
start_larkspur() {  # CONFIG [ARGS...]
  "${LK_PREFIX[@]}" "$LARKSPUR" --config "$@" >"$WORK/larkspur.log" 2>&1 &
  LK_PID=$!
  for _ in $(seq 200); do
    curl -sf "http://127.0.0.1:$LK_PORT/health" >/dev/null && return 0
    sleep 0.05
  done
  echo "larkspur did not start:" >&2
  cat "$WORK/larkspur.log" >&2
  exit 1
}

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
hwm_kib() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }
cpu_ticks() {
  local t=0 p
  for p in $1; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done
  echo "$t"
}
TICKS=$(getconf CLK_TCK)
median() {
  sort -g | awk '{a[NR]=$1} END {printf "%.10g\n", NR % 2 ? a[(NR+1)/2] : NR ? (a[NR/2]+a[NR/2+1])/2 : 0}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", (b>0)?a/b:0}'; }
# goal VALUE OP LIMIT -> "ok" or "MISSED"
goal() { awk -v v="$1" -v l="$3" -v op="$2" 'BEGIN{ok=(op=="<=")?(v<=l):(v>=l); print ok?"ok":"MISSED"}'; }

# Figures over the rounds: V[key] holds one value per round, space separated.
declare -A V
add() { V[$1]="${V[$1]:-}${V[$1]:+ }$2"; }
med() { tr ' ' '\n' <<<"${V[$1]:-}" | median; }
# show KEY [DECIMALS] -> the median, and "(min..max)" of the rounds when there are several
show() {
  [[ -n "${V[$1]:-}" ]] || { echo "-"; return; }
  local m
  m=$(med "$1")
  tr ' ' '\n' <<<"${V[$1]}" | sort -g | awk -v d="${2:-0}" -v m="$m" '{a[NR]=$1} END {
    f = "%." d "f"; s = sprintf(f, m)
    if (NR > 1) s = s sprintf(" (" f ".." f ")", a[1], a[NR])
    print s }'
}

# wrk_stats OUTPUT -> "rps p50_us p99_us non2xx requests" (0 for what is missing)
wrk_stats() {
  local rps p50 p99 non2xx req
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$1")
  p50=$(sed -n 's/.*p50_us=\([0-9]*\).*/\1/p' <<<"$1")
  p99=$(sed -n 's/.*p99_us=\([0-9]*\).*/\1/p' <<<"$1")
  non2xx=$(sed -n 's/.*errors_status=\([0-9]*\).*/\1/p' <<<"$1")
  req=$(sed -n 's/.*STATS requests=\([0-9]*\).*/\1/p' <<<"$1")
  echo "${rps:-0} ${p50:-0} ${p99:-0} ${non2xx:-0} ${req:-0}"
}
# run_wrk PORT "PIDS" CONNS SCRIPT: one wrk run in the foreground; sets W_RPS W_P50 W_P99 W_CPU
# (CPU microseconds of PIDS per request) W_NON2XX.
run_wrk() {
  local port=$1 pids=$2 conns=$3 script=$4 before after out req cpu_us
  before=$(cpu_ticks "$pids")
  out=$("${WRK[@]}" -t1 -c"$conns" -d"${DURATION}s" --latency -s "$script" "http://127.0.0.1:$port" 2>&1)
  after=$(cpu_ticks "$pids")
  read -r W_RPS W_P50 W_P99 W_NON2XX req <<<"$(wrk_stats "$out")"
  cpu_us=$(((after - before) * 1000000 / TICKS))
  W_CPU=$(awk -v c="$cpu_us" -v r="$req" 'BEGIN{printf "%.2f", (r>0)?c/r:0}')
}
# under_load PORT "PIDS" [READ_PATH]: 64 writers post for DURATION+1 s; with READ_PATH, a reader
# (bench/reader.lua, one connection) runs from 0.5 s in for DURATION s. Sets L_WRITERS (the
# writers' req/s, from their own output) and L_NON2XX (the writers'); with a reader also W_* as
# run_wrk does for it.
under_load() {
  local port=$1 pids=$2 path=${3:-} wpid
  "${WRK[@]}" -t1 -c64 -d"$((DURATION + 1))s" --latency -s bench/collect.lua \
    "http://127.0.0.1:$port" >"$WORK/writers.out" 2>&1 &
  wpid=$!
  BG_PIDS+=("$wpid")
  if [[ -n "$path" ]]; then
    sleep 0.5
    READ_PATH=$path run_wrk "$port" "$pids" 1 bench/reader.lua
  fi
  wait "$wpid" || true
  BG_PIDS=()
  read -r L_WRITERS _ _ L_NON2XX _ <<<"$(wrk_stats "$(cat "$WORK/writers.out")")"
}
held() {  # TAG -> client records held
  curl -s "http://127.0.0.1:$LK_PORT/api/v1/status?tag=$1&type=client" |
    sed -n 's/.*"count":\([0-9]*\).*/\1/p'
}

echo "larkspur benchmark: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)," \
  "${DURATION}s per run, $ROUNDS round(s)"

# --- Memory right after start, on the default configuration -----------------------------------
start_larkspur "$WORK/default.json"
sleep 0.5
START_RSS=$(rss_kib "$LK_PID")
stop_larkspur

# --- Collect throughput ------------------------------------------------------------------------
start_larkspur "$WORK/larkspur.json"
# Warm-up: both servers, every tag created.
DURATION=2 run_wrk "$NGINX_PORT" "$(nginx_pids)" 64 bench/collect.lua
DURATION=2 run_wrk "$LK_PORT" "$LK_PID" 64 bench/collect.lua
LK_NON2XX=0
for c in "${CONNS[@]}"; do
  note "collect, $c connections"
  for _ in $(seq "$ROUNDS"); do
    run_wrk "$NGINX_PORT" "$(nginx_pids)" "$c" bench/collect.lua
    add "ngx_rps_$c" "$W_RPS"; add "ngx_p99_$c" "$W_P99"; add "ngx_cpu_$c" "$W_CPU"
    run_wrk "$LK_PORT" "$LK_PID" "$c" bench/collect.lua
    add "lk_rps_$c" "$W_RPS"; add "lk_p99_$c" "$W_P99"; add "lk_cpu_$c" "$W_CPU"
    LK_NON2XX=$((LK_NON2XX + W_NON2XX))
  done
done
declare -A R_RPS R_P99 R_CPU
for c in "${CONNS[@]}"; do
  R_RPS[$c]=$(ratio "$(med "lk_rps_$c")" "$(med "ngx_rps_$c")")
  R_P99[$c]=$(ratio "$(med "lk_p99_$c")" "$(med "ngx_p99_$c")")
  R_CPU[$c]=$(ratio "$(med "lk_cpu_$c")" "$(med "ngx_cpu_$c")")
done
CPU_256_64=$(ratio "$(med lk_cpu_256)" "$(med lk_cpu_64)")
CPU_1024_64=$(ratio "$(med lk_cpu_1024)" "$(med lk_cpu_64)")

# --- Collect against the baseline binary (BASELINE) ----------------------------------------------
BASE_RATIO="" BASE_LINE=""
if [[ -n "${BASELINE:-}" ]]; then
  note "collect, this build vs baseline"
  BL_PORT=$(free_port)
  sed "s/\"port\":$LK_PORT/\"port\":$BL_PORT/" "$WORK/larkspur.json" >"$WORK/baseline.json"
  "$BASELINE" --config "$WORK/baseline.json" >"$WORK/baseline.log" 2>&1 &
  BL_PID=$!
  for _ in $(seq 200); do curl -sf "http://127.0.0.1:$BL_PORT/health" >/dev/null && break; sleep 0.05; done
  curl -sf "http://127.0.0.1:$BL_PORT/health" >/dev/null ||
    { echo "baseline did not start:" >&2; cat "$WORK/baseline.log" >&2; exit 1; }
  DURATION=2 run_wrk "$BL_PORT" "$BL_PID" 64 bench/collect.lua
  b_rps=() m_rps=()
  for _ in $(seq $((ROUNDS > 3 ? ROUNDS : 3))); do
    run_wrk "$LK_PORT" "$LK_PID" 64 bench/collect.lua
    m_rps+=("$W_RPS")
    run_wrk "$BL_PORT" "$BL_PID" 64 bench/collect.lua
    b_rps+=("$W_RPS")
  done
  stop_baseline
  mr=$(printf '%s\n' "${m_rps[@]}" | median) br=$(printf '%s\n' "${b_rps[@]}" | median)
  BASE_RATIO=$(ratio "$mr" "$br")
  BASE_LINE=$(printf '%-40s %10.0f vs %10.0f (%s rounds: %s vs %s), ratio %s' \
    "collect req/s, this build vs baseline (c=64)" "$mr" "$br" "${#m_rps[@]}" "${m_rps[*]}" \
    "${b_rps[*]}" "$BASE_RATIO")
fi
stop_larkspur

# --- Readers alone and under write load ----------------------------------------------------------
# A fresh larkspur, so that what the summary reads (bench-1's ring) does not depend on how long
# the collect runs took.
start_larkspur "$WORK/larkspur.json"
DURATION=2 run_wrk "$LK_PORT" "$LK_PID" 64 bench/collect.lua
LATEST='/api/v1/latest?limit=1&type=client&tag=bench-1'
SUMMARY='/api/v1/summary?type=client&tag=bench-1'
RANGE='/api/v1/range?type=client&tag=bench-1&limit=100'
curl -s "http://127.0.0.1:$LK_PORT$LATEST" >"$WORK/www/latest.json"
chmod 644 "$WORK/www/latest.json"
[[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$NGINX_PORT$LATEST") == 200 ]] ||
  { echo "nginx does not serve the static document" >&2; exit 1; }
for p in "$SUMMARY" "$RANGE"; do
  code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$LK_PORT$p")
  [[ $code == 200 ]] || { echo "larkspur answers $p with $code" >&2; exit 1; }
done
READ_NON2XX=0
# reader_round NAME PORT "PIDS" PATH [ALONE]: the reader idle, then under load; ALONE, the
# writers' req/s alone of this round, is measured first when not given.
reader_round() {
  local name=$1 port=$2 pids=$3 path=$4 alone=${5:-}
  READ_PATH=$path run_wrk "$port" "$pids" 1 bench/reader.lua
  add "${name}_idle_rps" "$W_RPS"; add "${name}_idle_p50" "$W_P50"; add "${name}_idle_p99" "$W_P99"
  READ_NON2XX=$((READ_NON2XX + W_NON2XX))
  if [[ -z "$alone" ]]; then
    under_load "$port" "$pids"
    alone=$L_WRITERS
    add "${name}_writers_alone" "$alone"
  fi
  under_load "$port" "$pids" "$path"
  add "${name}_rps" "$W_RPS"; add "${name}_p50" "$W_P50"; add "${name}_p99" "$W_P99"
  add "${name}_writers" "$L_WRITERS"
  add "${name}_drop" "$(awk -v a="$alone" -v w="$L_WRITERS" 'BEGIN{printf "%.1f", (a>0)?100*(a-w)/a:0}')"
  READ_NON2XX=$((READ_NON2XX + W_NON2XX))
  [[ $port == "$LK_PORT" ]] && LK_NON2XX=$((LK_NON2XX + L_NON2XX))
  return 0
}
for _ in $(seq "$ROUNDS"); do
  note "readers: latest on nginx"
  reader_round ngx_latest "$NGINX_PORT" "$(nginx_pids)" "$LATEST"
  note "readers: latest on larkspur"
  reader_round lk_latest "$LK_PORT" "$LK_PID" "$LATEST"
  alone=${V[lk_latest_writers_alone]##* }
  note "readers: summary on larkspur"
  reader_round lk_summary "$LK_PORT" "$LK_PID" "$SUMMARY" "$alone"
  note "readers: range on larkspur"
  reader_round lk_range "$LK_PORT" "$LK_PID" "$RANGE" "$alone"
done
BENCH1_HELD=$(held bench-1)
stop_larkspur
LATEST_RATIO=$(ratio "$(med lk_latest_p99)" "$(med ngx_latest_p99)")
LATEST_KEEP=$(ratio "$(med lk_latest_rps)" "$(med lk_latest_idle_rps)")
SUMMARY_KEEP=$(ratio "$(med lk_summary_rps)" "$(med lk_summary_idle_rps)")
RANGE_KEEP=$(ratio "$(med lk_range_rps)" "$(med lk_range_idle_rps)")

# --- Memory per record and the full dump -------------------------------------------------------
# The first record of a new tag is measured once the process has served a few requests (another
# tag), so that what a first request costs (connection, thread caches) is not counted as the tag's.
note "memory and dump"
start_larkspur "$WORK/larkspur.json"
post_one() {
  curl -s -o /dev/null -X POST -H 'Content-Type: application/json' \
    --data '{"tag":"'"$1"'","timestamp":"2024-01-01T00:00:00Z","event":"stats","uptime_ms":1,"sent":1,"received":1,"rtt_avg_ns":1,"rtt_min_ns":1,"rtt_max_ns":1,"lost":0,"reordered":0,"duplicated":0,"too_low":0,"too_high":0,"send_error":0,"recv_error":0,"icmp_port_unreachable":0,"icmp_host_unreachable":0,"icmp_network_unreachable":0}' \
    "http://127.0.0.1:$LK_PORT/api/v1/collect"
}
TAGS=1 TAG_PREFIX=warm wrk -t1 -c4 -d1s -s bench/collect.lua "http://127.0.0.1:$LK_PORT" >/dev/null 2>&1
post_one warm-1
sleep 0.3
BEFORE_FIRST=$(rss_kib "$LK_PID")
post_one mem-0
sleep 0.3
AFTER_FIRST=$(rss_kib "$LK_PID")
FIRST_KIB=$((AFTER_FIRST - BEFORE_FIRST))
fill() {  # inserts into mem-0 until it holds at least $1 records, over one set of connections
  local missing pid
  while missing=$(($1 - $(held mem-0))) && ((missing > 0)); do
    # wrk's thread stops after `missing` answers; wrk itself waits out its duration, so it is
    # interrupted once the count is reached.
    MAX_REQUESTS=$missing TAGS=1 TAG_PREFIX=mem \
      wrk -t1 -c16 -d120s -s bench/collect.lua "http://127.0.0.1:$LK_PORT" >/dev/null 2>&1 &
    pid=$!
    BG_PIDS+=("$pid")
    while kill -0 "$pid" 2>/dev/null && (($(held mem-0) < $1)); do sleep 0.2; done
    kill -INT "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    BG_PIDS=()
  done
}
# Per held record: the growth of RSS between 10 000 and 200 000 held records, so the fixed costs
# of serving the inserts (connections, buffers, caches) are left out.
fill 10000
LOW_HELD=$(held mem-0)
LOW_RSS=$(rss_kib "$LK_PID")
fill "$RECORDS"
HELD=$(held mem-0)
FULL_RSS=$(rss_kib "$LK_PID")
PER_RECORD=$(awk -v a="$FULL_RSS" -v b="$LOW_RSS" -v n="$HELD" -v m="$LOW_HELD" 'BEGIN{printf "%.1f", (a-b)*1024/(n-m)}')
SELECTION_KIB=$((HELD * 152 / 1024))

lk_dump_times=() ngx_dump_times=() DUMP_EXTRA=0 DUMP_BYTES=0 DUMP_OK=yes
for i in $(seq "$DUMPS"); do
  base=$(rss_kib "$LK_PID")
  echo 5 >"/proc/$LK_PID/clear_refs"  # resets VmHWM to the current RSS
  if ((i == 1)); then
    # The first download keeps the bytes, for nginx to serve; the timed ones go to /dev/null,
    # like nginx's.
    curl -s -o "$WORK/www/dump.json" "http://127.0.0.1:$LK_PORT/api/v1/dump?tag=mem-0&type=client"
    DUMP_BYTES=$(stat -c %s "$WORK/www/dump.json")
    [[ "$(tail -c 2 "$WORK/www/dump.json")" == "]}" ]] || DUMP_OK=no
    chmod 644 "$WORK/www/dump.json"
  else
    t=$(curl -s -o /dev/null -w '%{time_total}' \
      "http://127.0.0.1:$LK_PORT/api/v1/dump?tag=mem-0&type=client")
    lk_dump_times+=("$t")
  fi
  extra=$(($(hwm_kib "$LK_PID") - base))
  ((extra > DUMP_EXTRA)) && DUMP_EXTRA=$extra
  read -r code size t < <(curl -s -o /dev/null -w '%{http_code} %{size_download} %{time_total}\n' \
    "http://127.0.0.1:$NGINX_PORT/api/v1/dump")
  [[ $code == 200 && $size == "$DUMP_BYTES" ]] || { echo "nginx dump answer: $code, $size bytes" >&2; exit 1; }
  ngx_dump_times+=("$t")
done
LK_DUMP=$(printf '%s\n' "${lk_dump_times[@]}" | median)
NGX_DUMP=$(printf '%s\n' "${ngx_dump_times[@]}" | median)
DUMP_RATIO=$(ratio "$LK_DUMP" "$NGX_DUMP")
stop_larkspur

# --- Worker threads compared (THREADS, PIN) ------------------------------------------------------
# Last, since pinning moves nginx's workers for good. One run per workload and thread count.
THREAD_ROWS=()
if [[ -n "$THREADS" || -n "$PIN" ]]; then
  PINNED=no
  if [[ -n "$PIN" ]] && (($(nproc) >= 2)); then
    PINNED="wrk on CPU 0, servers on CPU 1"
    WRK=(taskset -c 0 wrk)
    LK_PREFIX=(taskset -c 1)
    for p in $(nginx_pids); do taskset -a -c -p 1 "$p" >/dev/null; done
  elif [[ -n "$PIN" ]]; then
    PINNED="no (one CPU)"
  fi
  # thread_row LABEL PORT "PIDS": collect at 64 and 256 connections, latest under load
  thread_row() {
    local row
    run_wrk "$2" "$3" 64 bench/collect.lua
    row=$(printf '%10.0f %8s' "$W_RPS" "$W_CPU")
    run_wrk "$2" "$3" 256 bench/collect.lua
    row+=$(printf ' %10.0f %8s' "$W_RPS" "$W_CPU")
    under_load "$2" "$3" "$LATEST"
    row+=$(printf ' %10.0f %8s %10.0f' "$W_RPS" "$W_P99" "$L_WRITERS")
    THREAD_ROWS+=("$(printf '%-16s %s' "$1" "$row")")
  }
  note "worker threads: nginx"
  thread_row nginx "$NGINX_PORT" "$(nginx_pids)"
  read -ra counts <<<"${THREADS:-default}"
  for n in "${counts[@]}"; do
    note "worker threads: $n"
    if [[ $n == default ]]; then
      start_larkspur "$WORK/larkspur.json"
    else
      start_larkspur "$WORK/larkspur.json" --worker-threads "$n"
    fi
    DURATION=2 run_wrk "$LK_PORT" "$LK_PID" 64 bench/collect.lua
    thread_row "threads=$n" "$LK_PORT" "$LK_PID"
    stop_larkspur
  done
fi

# --- Report --------------------------------------------------------------------------------------
trow() { printf '| %-46s | %-24s | %-24s | %-5s |\n' "$@"; }
echo
trow "" larkspur nginx ratio
trow "----" "----" "----" "----"
for c in "${CONNS[@]}"; do
  trow "collect req/s, $c connections" "$(show "lk_rps_$c")" "$(show "ngx_rps_$c")" "${R_RPS[$c]}"
done
for c in 64 256 1024; do
  trow "CPU us per collect request, c=$c" "$(show "lk_cpu_$c" 2)" "$(show "ngx_cpu_$c" 2)" "${R_CPU[$c]}"
done
for c in 64 256 1024; do
  trow "collect p99 us at $c connections" "$(show "lk_p99_$c")" "$(show "ngx_p99_$c")" "${R_P99[$c]}"
done
lkngx() {  # LABEL FIGURE DECIMALS: one row of lk_FIGURE and ngx_FIGURE
  trow "$1" "$(show "lk_$2" "$3")" "$(show "ngx_$2" "$3")" \
    "$(ratio "$(med "lk_$2")" "$(med "ngx_$2")")"
}
lkngx "latest?limit=1 req/s, 64 writers" latest_rps 0
lkngx "latest?limit=1 req/s, idle" latest_idle_rps 0
lkngx "latest?limit=1 p50 us, 64 writers" latest_p50 0
lkngx "latest?limit=1 p99 us, 64 writers" latest_p99 0
lkngx "latest?limit=1 p99 us, idle" latest_idle_p99 0
lkngx "writers' req/s alone (c=64, $((DURATION + 1)) s)" latest_writers_alone 0
lkngx "writers' req/s with the latest reader" latest_writers 0
trow "writers' drop with the latest reader, %" "$(show lk_latest_drop 1)" "$(show ngx_latest_drop 1)" "-"
for r in summary range; do
  trow "$r req/s, 64 writers" "$(show "lk_${r}_rps")" "-" "-"
  trow "$r req/s, idle" "$(show "lk_${r}_idle_rps")" "-" "-"
  trow "$r p50 us, 64 writers" "$(show "lk_${r}_p50")" "-" "-"
  trow "$r p99 us, 64 writers" "$(show "lk_${r}_p99")" "-" "-"
  trow "writers' drop with the $r reader, %" "$(show "lk_${r}_drop" 1)" "-" "-"
done
echo "(summary and range read bench-1, which held $BENCH1_HELD records at the end)"
[[ -n "$BASE_LINE" ]] && printf '\n%s\n' "$BASE_LINE"

printf '\n%-34s %s KiB\n' "RSS right after start (defaults)" "$START_RSS"
printf '%-34s %s KiB\n' "RSS added by a new tag's 1st record" "$FIRST_KIB"
printf '%-34s %s bytes (%s records held)\n' "RSS per held client record" "$PER_RECORD" "$HELD"
printf '%-34s larkspur %ss, nginx %ss (%s bytes, complete: %s), ratio %s\n' "full dump" \
  "$LK_DUMP" "$NGX_DUMP" "$DUMP_BYTES" "$DUMP_OK" "$DUMP_RATIO"
printf '%-34s %s KiB (copied selection %s KiB + 16384 KiB allowed)\n' "peak extra RSS during dump" \
  "$DUMP_EXTRA" "$SELECTION_KIB"

if ((${#THREAD_ROWS[@]})); then
  printf '\nworker threads (one %ss run each; pinned: %s)\n' "$DURATION" "$PINNED"
  printf '%-16s %10s %8s %10s %8s %10s %8s %10s\n' "" "c=64 rps" "cpu us" "c=256 rps" \
    "cpu us" "reader rps" "p99 us" "writers"
  printf '%s\n' "${THREAD_ROWS[@]}"
fi

printf '\n%-52s %10s %10s %s\n' "goal" "measured" "limit" ""
row() { printf '%-52s %10s %10s %s\n' "$1" "$2" "$3 $4" "$(goal "$2" "$3" "$4")"; }
row "collect rps ratio at 64 connections" "${R_RPS[64]}" ">=" 1.0
row "collect rps ratio at 256 connections" "${R_RPS[256]}" ">=" 0.9
row "collect CPU/request ratio at 64" "${R_CPU[64]}" "<=" 1.2
row "collect CPU/request at 256 / at 64 (larkspur)" "$CPU_256_64" "<=" 1.1
row "collect CPU/request at 1024 / at 64 (larkspur)" "$CPU_1024_64" "<=" 1.1
row "collect p99 ratio at 64" "${R_P99[64]}" "<=" 1.5
[[ -n "$BASE_RATIO" ]] && row "collect req/s, this build vs baseline at 64" "$BASE_RATIO" ">=" 0.97
row "collect non-2xx answers (all runs)" "$LK_NON2XX" "<=" 0
row "reader non-2xx answers (all runs)" "$READ_NON2XX" "<=" 0
row "latest under load p99 ratio" "$LATEST_RATIO" "<=" 2
row "latest under load req/s / idle req/s" "$LATEST_KEEP" ">=" 0.5
row "writers' drop with the latest reader (%)" "$(med lk_latest_drop)" "<=" 5
row "RSS after start (KiB)" "$START_RSS" "<=" 10240
row "first record of a new tag (KiB)" "$FIRST_KIB" "<=" 64
row "bytes per held record" "$PER_RECORD" "<=" 152
row "dump time ratio" "$DUMP_RATIO" "<=" 3
row "dump peak extra RSS (KiB)" "$DUMP_EXTRA" "<=" $((SELECTION_KIB + 16384))

SUMMARY_EXTRA=$(printf ' collect16_rps_ratio=%s collect256_rps_ratio=%s collect1024_rps_ratio=%s cpu256_ratio=%s cpu1024_ratio=%s cpu256_per_64=%s cpu1024_per_64=%s p99_256_ratio=%s p99_1024_ratio=%s latest_rps=%s latest_idle_rps=%s latest_keep=%s latest_p50_ratio=%s writers_drop_pct=%s ngx_writers_drop_pct=%s summary_rps=%s summary_keep=%s summary_p99=%sus range_rps=%s range_keep=%s range_p99=%sus' \
  "${R_RPS[16]}" "${R_RPS[256]}" "${R_RPS[1024]}" "${R_CPU[256]}" "${R_CPU[1024]}" \
  "$CPU_256_64" "$CPU_1024_64" "${R_P99[256]}" "${R_P99[1024]}" "$(med lk_latest_rps)" \
  "$(med lk_latest_idle_rps)" "$LATEST_KEEP" \
  "$(ratio "$(med lk_latest_p50)" "$(med ngx_latest_p50)")" "$(med lk_latest_drop)" \
  "$(med ngx_latest_drop)" "$(med lk_summary_rps)" "$SUMMARY_KEEP" "$(med lk_summary_p99)" \
  "$(med lk_range_rps)" "$RANGE_KEEP" "$(med lk_range_p99)")
printf '\nSUMMARY collect64_rps_ratio=%s cpu_ratio=%s p99_ratio=%s latest_p99_ratio=%s start_rss=%sKiB first_record=%sKiB per_record=%sB dump_ratio=%s dump_extra=%sKiB non2xx=%s%s%s\n' \
  "${R_RPS[64]}" "${R_CPU[64]}" "${R_P99[64]}" "$LATEST_RATIO" "$START_RSS" "$FIRST_KIB" \
  "$PER_RECORD" "$DUMP_RATIO" "$DUMP_EXTRA" "$LK_NON2XX" "${BASE_RATIO:+ baseline_ratio=$BASE_RATIO}" \
  "$SUMMARY_EXTRA"
