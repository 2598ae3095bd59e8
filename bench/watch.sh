#!/usr/bin/env bash
# Live tail figures against the real binary, in one run on one machine:
#   memory      VmRSS of the process before and after opening N idle watch streams (default 500),
#               and the difference per stream;
#   throughput  POST /api/v1/collect into one tag (wrk -t1 -c16, DURATION seconds) with no watcher,
#               then with 100 `curl -N` watchers of that tag reading every event; the insert rate
#               of each run, their ratio, and how many watchers were still open at the end.
# Environment: BUILD (build directory, default "build"), LARKSPUR (a binary to use instead),
# WATCHERS_IDLE (default 500), DURATION (default 5). Needs wrk, curl and python3; stops every
# process it started by its PID.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
LARKSPUR=${LARKSPUR:-$BUILD/larkspur}
IDLE=${WATCHERS_IDLE:-500}
DURATION=${DURATION:-5}
command -v wrk >/dev/null || { echo "wrk is needed (apt-get install wrk)"; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$tmp/config.json" <<JSON
{"network":{"listen_address":"127.0.0.1","port":$port}}
JSON
LARKSPUR_LOG=warn "$LARKSPUR" --config "$tmp/config.json" >"$tmp/out" 2>&1 &
service=$!
pids+=("$service")
for _ in $(seq 100); do
  curl -s "http://127.0.0.1:$port/health" >/dev/null && break
  sleep 0.1
done
rss() { awk '/VmRSS/ {print $2}' "/proc/$service/status"; }
post() {
  curl -s -o /dev/null -H 'Content-Type: application/json' "http://127.0.0.1:$port/api/v1/collect" \
    -d '{"tag":"bench-0","timestamp":"2024-01-01T00:00:00Z","event":"stats","uptime_ms":1,"sent":1,"received":1,"rtt_avg_ns":1,"rtt_min_ns":1,"rtt_max_ns":1,"lost":0,"reordered":0,"duplicated":0,"too_low":0,"too_high":0,"send_error":0,"recv_error":0,"icmp_port_unreachable":0,"icmp_host_unreachable":0,"icmp_network_unreachable":0}'
}

# ---- memory: N idle streams held open by one python process ----
# open_streams N HOLD: opens N watch streams, prints "open", holds them HOLD seconds.
open_streams() {
  python3 - "$port" "$1" "$2" <<'PY'
import socket, sys, time
port, n, hold = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
socks = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /api/v1/watch?tag=bench-0&type=client HTTP/1.1\r\nHost: x\r\n\r\n")
    s.recv(4096)
    socks.append(s)
print("open", flush=True)
time.sleep(hold)
PY
}
post
# Warm the runtime with a few streams opened and closed, so the figure is per stream.
open_streams 20 0 >/dev/null
sleep 0.5
before=$(rss)
open_streams "$IDLE" 600 &
holder=$!
pids+=("$holder")
for _ in $(seq 300); do
  n=$(ss -Htn state established "( sport = :$port )" | wc -l)
  [[ $n -ge $IDLE ]] && break
  sleep 0.1
done
sleep 1
after=$(rss)
kill "$holder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true
per=$(( (after - before) * 1024 / IDLE ))
echo "memory: ${IDLE} idle watchers: VmRSS ${before} KiB -> ${after} KiB, ${per} bytes per watcher (goal < 16384)"
sleep 1

# ---- throughput: 0 vs 100 watchers ----
rate() {
  TAGS=1 wrk -t1 -c16 -d"${DURATION}s" -s bench/collect.lua "http://127.0.0.1:$port" |
    awk '/Requests\/sec/ {print $2}'
}
# CPU seconds (user + system) a process has used so far.
cpu() { awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f", ($14 + $15) / hz}' "/proc/$1/stat"; }
c0=$(cpu "$service")
r0=$(rate)
c1=$(cpu "$service")
watchers=()
for _ in $(seq 100); do
  curl -sN "http://127.0.0.1:$port/api/v1/watch?tag=bench-0&type=client" >/dev/null &
  watchers+=("$!")
  pids+=("$!")
done
sleep 1
c2=$(cpu "$service")
w2=0; for p in "${watchers[@]}"; do w2=$(python3 -c "print($w2 + $(cpu "$p"))"); done
r100=$(rate)
c3=$(cpu "$service")
w3=0; for p in "${watchers[@]}"; do w3=$(python3 -c "print($w3 + $(cpu "$p"))"); done
alive=0
for p in "${watchers[@]}"; do kill -0 "$p" 2>/dev/null && alive=$((alive + 1)); done
for p in "${watchers[@]}"; do kill "$p" 2>/dev/null || true; done
ratio=$(python3 -c "print(f'{$r100 / $r0:.3f}')")
echo "throughput: ${r0} inserts/s without watchers, ${r100} inserts/s with 100 watchers (ratio ${ratio}, goal >= 0.9); ${alive}/100 watchers still open"
python3 -c "print(f'cpu during each run: service {$c1 - $c0:.2f} s without watchers, {$c3 - $c2:.2f} s with; the 100 watcher processes {$w3 - $w2:.2f} s (run of ${DURATION} s)')"
