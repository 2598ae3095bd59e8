#!/usr/bin/env bash
# Side-by-side load benchmark: larkspur against nginx on loopback, in one run on one machine.
#   bench/run.sh          quick mode (about 2 minutes)
#   bench/run.sh --full   longer runs, 3 rounds per figure (median), about 8 minutes
# Environment: BUILD (build directory, default "build"), LARKSPUR (a binary to use instead of
# building one), BASELINE (another larkspur binary, e.g. one built before a change: the collect
# workload at 64 connections then also runs against it, in alternating rounds, at least 3, and the
# table prints "collect req/s, this build vs baseline" with the median ratio).
#
# Installs wrk and nginx-light when missing, builds larkspur (Release), starts nginx (2 workers,
# access log off) and larkspur on free ports, alternates wrk runs between them, measures CPU time
# and memory from /proc, stops everything it started, and prints a table of figures, ratios and
# goals, then one SUMMARY line.
#
# Workloads:
#   collect     POST /api/v1/collect, valid client payloads over 20 tags, wrk -t1 at 1, 16, 64
#               and 256 connections; nginx answers `return 202 '{"sequence":0,"status":"ok"}'`.
#   latest      GET /api/v1/latest?limit=1 on one connection while 64 connections post; nginx
#               serves a static document of the same bytes while 64 connections post to it.
#   memory      RSS right after start (default configuration), after the first record of a new
#               tag, and per held record after 200 000 inserts into one tag.
#   dump        GET /api/v1/dump of that tag (~80 MB) against nginx serving the same bytes as a
#               static file: time, and peak RSS above the RSS before the dump.
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=5
ROUNDS=1
DUMPS=3
if [[ "${1:-}" == "--full" ]]; then
  DURATION=15
  ROUNDS=3
  DUMPS=6
fi
CONNS=(1 16 64 256)
BUILD=${BUILD:-build}
RECORDS=200000

# Tools.
need=()
command -v wrk >/dev/null || need+=(wrk)
[[ -x /usr/sbin/nginx ]] || need+=(nginx-light)
command -v curl >/dev/null || need+=(curl)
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

WORK=$(mktemp -d /tmp/larkspur-bench-XXXXXX)
LK_PID=""
BL_PID=""
BG_PIDS=()
stop_larkspur() {
  if [[ -n "$LK_PID" ]]; then
    kill -INT "$LK_PID" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$LK_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$LK_PID" 2>/dev/null || true
    wait "$LK_PID" 2>/dev/null || true
    LK_PID=""
  fi
}
stop_baseline() {
  if [[ -n "$BL_PID" ]]; then
    kill -INT "$BL_PID" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$BL_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$BL_PID" 2>/dev/null || true
    wait "$BL_PID" 2>/dev/null || true
    BL_PID=""
  fi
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

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
NGINX_PORT=$(free_port)
LK_PORT=$(free_port)

# nginx: 2 workers, the 202 answer for collect, static files for latest and dump. (Its workers
# run as an unprivileged user: the work directory must be readable to them.)
mkdir -p "$WORK/www"
chmod 755 "$WORK" "$WORK/www"
cat >"$WORK/nginx.conf" <<NGINX
worker_processes 2;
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
start_larkspur() {
  "$LARKSPUR" --config "$1" >"$WORK/larkspur.log" 2>&1 &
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
median() { sort -g | awk '{a[NR]=$1} END {print (NR ? a[int((NR+1)/2)] : 0)}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", (b>0)?a/b:0}'; }
# goal VALUE OP LIMIT -> "ok" or "MISSED"
goal() { awk -v v="$1" -v l="$3" -v op="$2" 'BEGIN{ok=(op=="<=")?(v<=l):(v>=l); print ok?"ok":"MISSED"}'; }

# run_wrk PORT "PIDS" CONNS SCRIPT -> "rps p50_us p99_us cpu_us_per_request non2xx requests"
run_wrk() {
  local port=$1 pids=$2 conns=$3 script=$4 before after out req cpu_us
  before=$(cpu_ticks "$pids")
  out=$(wrk -t1 -c"$conns" -d"${DURATION}s" --latency -s "$script" "http://127.0.0.1:$port" 2>&1)
  after=$(cpu_ticks "$pids")
  req=$(sed -n 's/.*STATS requests=\([0-9]*\).*/\1/p' <<<"$out")
  cpu_us=$(((after - before) * 1000000 / TICKS))
  printf '%s %s %s %s %s %s\n' \
    "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" \
    "$(sed -n 's/.*p50_us=\([0-9]*\).*/\1/p' <<<"$out")" \
    "$(sed -n 's/.*p99_us=\([0-9]*\).*/\1/p' <<<"$out")" \
    "$(awk -v c="$cpu_us" -v r="${req:-0}" 'BEGIN{printf "%.2f", (r>0)?c/r:0}')" \
    "$(sed -n 's/.*errors_status=\([0-9]*\).*/\1/p' <<<"$out")" "${req:-0}"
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
DURATION=2 run_wrk "$NGINX_PORT" "$(nginx_pids)" 64 bench/collect.lua >/dev/null
DURATION=2 run_wrk "$LK_PORT" "$LK_PID" 64 bench/collect.lua >/dev/null

printf '\n%-22s %10s %10s %6s | %9s %9s %6s | %8s %8s %6s | %s\n' "collect (wrk -t1)" \
  "nginx rps" "lk rps" "ratio" "nginx p99" "lk p99" "ratio" "ngx cpu" "lk cpu" "ratio" "lk non-2xx"
declare -A R_RPS R_P99 R_CPU
LK_NON2XX=0
for c in "${CONNS[@]}"; do
  n_rps=() l_rps=() n_p99=() l_p99=() n_cpu=() l_cpu=()
  for _ in $(seq "$ROUNDS"); do
    read -r a _ b d _ _ < <(run_wrk "$NGINX_PORT" "$(nginx_pids)" "$c" bench/collect.lua)
    n_rps+=("$a") n_p99+=("$b") n_cpu+=("$d")
    read -r a _ b d e _ < <(run_wrk "$LK_PORT" "$LK_PID" "$c" bench/collect.lua)
    l_rps+=("$a") l_p99+=("$b") l_cpu+=("$d")
    LK_NON2XX=$((LK_NON2XX + ${e:-0}))
  done
  nr=$(printf '%s\n' "${n_rps[@]}" | median) lr=$(printf '%s\n' "${l_rps[@]}" | median)
  np=$(printf '%s\n' "${n_p99[@]}" | median) lp=$(printf '%s\n' "${l_p99[@]}" | median)
  nc=$(printf '%s\n' "${n_cpu[@]}" | median) lc=$(printf '%s\n' "${l_cpu[@]}" | median)
  R_RPS[$c]=$(ratio "$lr" "$nr") R_P99[$c]=$(ratio "$lp" "$np") R_CPU[$c]=$(ratio "$lc" "$nc")
  printf '%-22s %10.0f %10.0f %6s | %7sus %7sus %6s | %6sus %6sus %6s | %s\n' "c=$c" "$nr" "$lr" \
    "${R_RPS[$c]}" "$np" "$lp" "${R_P99[$c]}" "$nc" "$lc" "${R_CPU[$c]}" "$e"
done

# --- Collect against the baseline binary (BASELINE) ----------------------------------------------
BASE_RATIO=""
if [[ -n "${BASELINE:-}" ]]; then
  BL_PORT=$(free_port)
  sed "s/\"port\":$LK_PORT/\"port\":$BL_PORT/" "$WORK/larkspur.json" >"$WORK/baseline.json"
  "$BASELINE" --config "$WORK/baseline.json" >"$WORK/baseline.log" 2>&1 &
  BL_PID=$!
  for _ in $(seq 200); do curl -sf "http://127.0.0.1:$BL_PORT/health" >/dev/null && break; sleep 0.05; done
  curl -sf "http://127.0.0.1:$BL_PORT/health" >/dev/null ||
    { echo "baseline did not start:" >&2; cat "$WORK/baseline.log" >&2; exit 1; }
  DURATION=2 run_wrk "$BL_PORT" "$BL_PID" 64 bench/collect.lua >/dev/null
  b_rps=() m_rps=()
  for _ in $(seq $((ROUNDS > 3 ? ROUNDS : 3))); do
    read -r a _ _ _ _ _ < <(run_wrk "$LK_PORT" "$LK_PID" 64 bench/collect.lua)
    m_rps+=("$a")
    read -r a _ _ _ _ _ < <(run_wrk "$BL_PORT" "$BL_PID" 64 bench/collect.lua)
    b_rps+=("$a")
  done
  stop_baseline
  mr=$(printf '%s\n' "${m_rps[@]}" | median) br=$(printf '%s\n' "${b_rps[@]}" | median)
  BASE_RATIO=$(ratio "$mr" "$br")
  printf '\n%-40s %10.0f vs %10.0f (%s rounds: %s vs %s), ratio %s\n' \
    "collect req/s, this build vs baseline (c=64)" "$mr" "$br" "${#m_rps[@]}" "${m_rps[*]}" \
    "${b_rps[*]}" "$BASE_RATIO"
fi

# --- Latest under load -------------------------------------------------------------------------
curl -s "http://127.0.0.1:$LK_PORT/api/v1/latest?limit=1&type=client&tag=bench-1" >"$WORK/www/latest.json"
chmod 644 "$WORK/www/latest.json"
[[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$NGINX_PORT/api/v1/latest") == 200 ]] ||
  { echo "nginx does not serve the static document" >&2; exit 1; }
latest_p99() {  # PORT "PIDS" -> p99 of the reader
  local port=$1 pids=$2 v=() p
  for _ in $(seq "$ROUNDS"); do
    wrk -t1 -c64 -d"${DURATION}s" -s bench/collect.lua "http://127.0.0.1:$port" >/dev/null 2>&1 &
    BG_PIDS+=($!)
    sleep 0.2
    read -r _ _ p _ _ _ < <(TAG=bench-1 run_wrk "$port" "$pids" 1 bench/latest.lua)
    wait "${BG_PIDS[-1]}" 2>/dev/null || true
    v+=("$p")
  done
  printf '%s\n' "${v[@]}" | median
}
NL_P99=$(latest_p99 "$NGINX_PORT" "$(nginx_pids)")
LL_P99=$(latest_p99 "$LK_PORT" "$LK_PID")
LATEST_RATIO=$(ratio "$LL_P99" "$NL_P99")
printf '\n%-22s nginx p99 %sus (%s bytes static), larkspur p99 %sus, ratio %s\n' \
  "latest under load" "$NL_P99" "$(stat -c %s "$WORK/www/latest.json")" "$LL_P99" "$LATEST_RATIO"
stop_larkspur

# --- Memory per record and the full dump -------------------------------------------------------
# The first record of a new tag is measured once the process has served a few requests (another
# tag), so that what a first request costs (connection, thread caches) is not counted as the tag's.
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
held() {
  curl -s "http://127.0.0.1:$LK_PORT/api/v1/status?tag=mem-0&type=client" |
    sed -n 's/.*"count":\([0-9]*\).*/\1/p'
}
fill() {  # inserts into mem-0 until it holds at least $1 records, over one set of connections
  local missing pid
  while missing=$(($1 - $(held))) && ((missing > 0)); do
    # wrk's thread stops after `missing` answers; wrk itself waits out its duration, so it is
    # interrupted once the count is reached.
    MAX_REQUESTS=$missing TAGS=1 TAG_PREFIX=mem \
      wrk -t1 -c16 -d120s -s bench/collect.lua "http://127.0.0.1:$LK_PORT" >/dev/null 2>&1 &
    pid=$!
    BG_PIDS+=("$pid")
    while kill -0 "$pid" 2>/dev/null && (($(held) < $1)); do sleep 0.2; done
    kill -INT "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
# Per held record: the growth of RSS between 10 000 and 200 000 held records, so the fixed costs
# of serving the inserts (connections, buffers, caches) are left out.
fill 10000
LOW_HELD=$(held)
LOW_RSS=$(rss_kib "$LK_PID")
fill "$RECORDS"
HELD=$(held)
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

printf '\n%-34s %s KiB\n' "RSS right after start (defaults)" "$START_RSS"
printf '%-34s %s KiB\n' "RSS added by a new tag's 1st record" "$FIRST_KIB"
printf '%-34s %s bytes (%s records held)\n' "RSS per held client record" "$PER_RECORD" "$HELD"
printf '%-34s larkspur %ss, nginx %ss (%s bytes, complete: %s), ratio %s\n' "full dump" \
  "$LK_DUMP" "$NGX_DUMP" "$DUMP_BYTES" "$DUMP_OK" "$DUMP_RATIO"
printf '%-34s %s KiB (copied selection %s KiB + 16384 KiB allowed)\n' "peak extra RSS during dump" \
  "$DUMP_EXTRA" "$SELECTION_KIB"

printf '\n%-44s %10s %10s %s\n' "goal" "measured" "limit" ""
row() { printf '%-44s %10s %10s %s\n' "$1" "$2" "$3 $4" "$(goal "$2" "$3" "$4")"; }
row "collect rps ratio at 64 connections" "${R_RPS[64]}" ">=" 0.9
row "collect CPU/request ratio at 64" "${R_CPU[64]}" "<=" 1.2
row "collect p99 ratio at 64" "${R_P99[64]}" "<=" 1.5
[[ -n "$BASE_RATIO" ]] && row "collect req/s, this build vs baseline at 64" "$BASE_RATIO" ">=" 0.97
row "collect non-2xx answers (all runs)" "$LK_NON2XX" "<=" 0
row "latest under load p99 ratio" "$LATEST_RATIO" "<=" 2
row "RSS after start (KiB)" "$START_RSS" "<=" 10240
row "first record of a new tag (KiB)" "$FIRST_KIB" "<=" 64
row "bytes per held record" "$PER_RECORD" "<=" 152
row "dump time ratio" "$DUMP_RATIO" "<=" 3
row "dump peak extra RSS (KiB)" "$DUMP_EXTRA" "<=" $((SELECTION_KIB + 16384))

printf '\nSUMMARY collect64_rps_ratio=%s cpu_ratio=%s p99_ratio=%s latest_p99_ratio=%s start_rss=%sKiB first_record=%sKiB per_record=%sB dump_ratio=%s dump_extra=%sKiB non2xx=%s%s\n' \
  "${R_RPS[64]}" "${R_CPU[64]}" "${R_P99[64]}" "$LATEST_RATIO" "$START_RSS" "$FIRST_KIB" \
  "$PER_RECORD" "$DUMP_RATIO" "$DUMP_EXTRA" "$LK_NON2XX" "${BASE_RATIO:+ baseline_ratio=$BASE_RATIO}"
