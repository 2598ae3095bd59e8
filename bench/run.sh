#!/usr/bin/env bash
# Side-by-side load benchmark: larkspur against nginx (return 202) on loopback.
#   bench/run.sh          quick mode (~2 minutes)
#   bench/run.sh --full   longer runs
# Installs wrk and nginx-light when missing, builds larkspur (Release), starts both servers on free
# ports, alternates wrk runs between them, measures CPU time and RSS from /proc, stops everything
# it started and prints a table of figures and ratios plus one summary line.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

DURATION=5
if [[ "${1:-}" == "--full" ]]; then DURATION=20; fi
CONNS=(1 16 64 256)

need=()
command -v wrk >/dev/null || need+=(wrk)
[[ -x /usr/sbin/nginx ]] || need+=(nginx-light)
if ((${#need[@]})); then
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
fi
scripts/setup.sh >/dev/null
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target larkspur >/dev/null

WORK=$(mktemp -d /tmp/larkspur-bench-XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  [[ -f $WORK/nginx.pid ]] && kill "$(cat "$WORK/nginx.pid")" 2>/dev/null || true
  sleep 0.2
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
NGINX_PORT=$(free_port)
LK_PORT=$(free_port)

# nginx: 2 workers, 202 with the same body larkspur answers, static files for the other runs.
mkdir -p "$WORK/www/api/v1"
cat > "$WORK/nginx.conf" <<NGINX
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
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/www;
    location = /api/v1/collect { return 202 '{"sequence":0,"status":"ok"}'; }
    location = /api/v1/latest { default_type application/json; alias $WORK/www/latest.json; }
    location = /api/v1/dump { default_type application/json; alias $WORK/www/dump.json; }
  }
}
NGINX
/usr/sbin/nginx -c "$WORK/nginx.conf" -g 'daemon on;'
sleep 0.3
NGINX_PIDS() { pgrep -f "nginx.*$WORK/nginx.conf" | tr '\n' ' '; }

cat > "$WORK/larkspur.json" <<CFG
{"network":{"port":$LK_PORT,"request_timeout_secs":60},
 "storage":{"client":{"count":64}},
 "backpressure":{"handler_channel_size":65536,"actor_channel_size":65536}}
CFG
build/larkspur --config "$WORK/larkspur.json" > "$WORK/larkspur.log" 2>&1 &
LK_PID=$!
PIDS+=("$LK_PID")
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$LK_PORT/health" >/dev/null && break; sleep 0.05; done

rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
cpu_ticks() { local t=0; for p in $*; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo $t; }
TICKS=$(getconf CLK_TCK)

START_RSS=$(rss_kib "$LK_PID")

# run NAME PORT PIDS CONNS SCRIPT -> "rps p50_us p99_us cpu_us_per_req non2xx"
run_wrk() {
  local port=$1 pids=$2 conns=$3 script=$4 dur=${5:-$DURATION}
  local before after out rps p50 p99 req non2xx
  before=$(cpu_ticks $pids)
  out=$(wrk -t1 -c"$conns" -d"${dur}s" --latency -s "$script" "http://127.0.0.1:$port" 2>&1)
  after=$(cpu_ticks $pids)
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  req=$(sed -n 's/.*STATS requests=\([0-9]*\).*/\1/p' <<<"$out")
  non2xx=$(sed -n 's/.*errors_status=\([0-9]*\).*/\1/p' <<<"$out")
  p50=$(sed -n 's/.*p50_us=\([0-9]*\).*/\1/p' <<<"$out")
  p99=$(sed -n 's/.*p99_us=\([0-9]*\).*/\1/p' <<<"$out")
  local cpu_us=$(( (after - before) * 1000000 / TICKS ))
  echo "$rps $p50 $p99 $(awk -v c="$cpu_us" -v r="$req" 'BEGIN{printf "%.2f", (r>0)?c/r:0}') $non2xx"
}

printf '\n%-28s %12s %12s %8s %10s %10s %10s\n' "workload" "nginx" "larkspur" "ratio" "p99 ngx" "p99 lk" "cpu/req"
declare -A RATIO
for c in "${CONNS[@]}"; do
  read -r n_rps n_p50 n_p99 n_cpu n_err < <(run_wrk "$NGINX_PORT" "$(NGINX_PIDS)" "$c" bench/collect.lua)
  read -r l_rps l_p50 l_p99 l_cpu l_err < <(run_wrk "$LK_PORT" "$LK_PID" "$c" bench/collect.lua)
  ratio=$(awk -v a="$l_rps" -v b="$n_rps" 'BEGIN{printf "%.2f", (b>0)?a/b:0}')
  RATIO[$c]=$ratio
  printf '%-28s %12s %12s %8s %9sus %9sus %4s/%-5s us (non-2xx lk: %s)\n' "collect c=$c rps" "$n_rps" "$l_rps" "$ratio" "$n_p99" "$l_p99" "$n_cpu" "$l_cpu" "$l_err"
done

# Latest under load: one connection reading while 64 post.
curl -s "http://127.0.0.1:$LK_PORT/api/v1/latest?limit=1&type=client&tag=bench-1" > "$WORK/www/latest.json"
wrk -t1 -c64 -d"${DURATION}s" -s bench/collect.lua "http://127.0.0.1:$NGINX_PORT" >/dev/null 2>&1 &
read -r nl_rps nl_p50 nl_p99 _ _ < <(TAG=bench-1 run_wrk "$NGINX_PORT" "$(NGINX_PIDS)" 1 bench/latest.lua)
wait
wrk -t1 -c64 -d"${DURATION}s" -s bench/collect.lua "http://127.0.0.1:$LK_PORT" >/dev/null 2>&1 &
read -r ll_rps ll_p50 ll_p99 _ _ < <(TAG=bench-1 run_wrk "$LK_PORT" "$LK_PID" 1 bench/latest.lua)
wait
printf '%-28s %12s %12s %8s %9sus %9sus\n' "latest under load rps" "$nl_rps" "$ll_rps" "" "$nl_p99" "$ll_p99"

# Memory: a fresh process, 200 000 inserts into one tag.
kill "$LK_PID"; wait "$LK_PID" 2>/dev/null || true
build/larkspur --config "$WORK/larkspur.json" > "$WORK/larkspur2.log" 2>&1 &
LK_PID=$!
PIDS+=("$LK_PID")
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$LK_PORT/health" >/dev/null && break; sleep 0.05; done
FRESH_RSS=$(rss_kib "$LK_PID")
TAGS=1 TAG_PREFIX=mem wrk -t1 -c1 -d1s -s bench/collect.lua "http://127.0.0.1:$LK_PORT" >/dev/null 2>&1 || true
ONE_RSS=$(rss_kib "$LK_PID")
held() { curl -s "http://127.0.0.1:$LK_PORT/api/v1/status?tag=mem-0&type=client" | sed -n 's/.*"count":\([0-9]*\).*/\1/p'; }
BASE_HELD=$(held)
while [[ $(held) -lt 200000 ]]; do
  TAGS=1 TAG_PREFIX=mem wrk -t1 -c16 -d2s -s bench/collect.lua "http://127.0.0.1:$LK_PORT" >/dev/null 2>&1 || true
done
HELD=$(held)
FULL_RSS=$(rss_kib "$LK_PID")
PER_RECORD=$(awk -v a="$FULL_RSS" -v b="$ONE_RSS" -v n="$HELD" -v m="$BASE_HELD" 'BEGIN{printf "%.1f", (a-b)*1024/(n-m)}')

# Full dump of that tag, against nginx serving the same bytes as a static file.
DUMP_T0=$(date +%s.%N)
curl -s -o "$WORK/www/dump.json" "http://127.0.0.1:$LK_PORT/api/v1/dump?tag=mem-0&type=client"
DUMP_T1=$(date +%s.%N)
DUMP_PEAK=$(awk '/VmHWM/ {print $2}' "/proc/$LK_PID/status")
DUMP_BYTES=$(stat -c %s "$WORK/www/dump.json")
NGX_T0=$(date +%s.%N)
curl -s -o /dev/null "http://127.0.0.1:$NGINX_PORT/api/v1/dump"
NGX_T1=$(date +%s.%N)
LK_DUMP=$(awk -v a="$DUMP_T0" -v b="$DUMP_T1" 'BEGIN{printf "%.3f", b-a}')
NGX_DUMP=$(awk -v a="$NGX_T0" -v b="$NGX_T1" 'BEGIN{printf "%.3f", b-a}')

printf '\n%-40s %s KiB\n' "RSS right after start" "$START_RSS"
printf '%-40s %s KiB\n' "RSS after first record of a tag" "$ONE_RSS (fresh: $FRESH_RSS)"
printf '%-40s %s bytes (%s records held)\n' "RSS per held client record" "$PER_RECORD" "$HELD"
printf '%-40s %s s larkspur, %s s nginx (%s bytes), peak RSS %s KiB\n' "full dump" "$LK_DUMP" "$NGX_DUMP" "$DUMP_BYTES" "$DUMP_PEAK"
printf '\nSUMMARY collect@64 ratio=%s start_rss=%sKiB per_record=%sB dump=%ss/nginx %ss\n' \
  "${RATIO[64]}" "$START_RSS" "$PER_RECORD" "$LK_DUMP" "$NGX_DUMP"
