#!/usr/bin/env bash
# Storage footprint benchmark: what held records cost in memory and on disk, and what whole-ring
# readers cost the writers, with payloads shaped like real agents' (bench/agent_data.py), in one
# run on one machine against larkspur on free loopback ports (default configuration apart from the
# tag limits and buffer_length = records per tag).
#   memory   RSS (VmRSS of the whole process) of a fresh service, then after loading through
#            POST /api/v1/collect/batch (up to 10 000 lines and under 4 MiB a request) and a
#            GET /api/v1/status of every tag: bytes per held record = (after - fresh) / records,
#            for 6 client tags x PER_TAG realistic records, 6 server tags x PER_TAG realistic
#            records and 1 client tag x PER_TAG random records, each on a fresh service.
#   readers  one client tag (rw-1) holding PER_TAG realistic records; writers (wrk -t1 -c64,
#            POST /api/v1/collect over 20 tags rw-0..rw-19, so rw-1 among them, each tag's
#            records one second apart and later than the held ones) for D s alone, then
#            with one reader connection asking back to back (wrk -t1 -c1, bench/reader.lua, from
#            0.5 s before the writers to after them) for the whole-ring summary, the dump and the
#            overview of the client tags; each reader run follows its own writers-alone run, on
#            a fresh service (rw-1 takes a 20th of the writes, which push its oldest records out).
#            Writers' req/s counts 2xx answers only. /health is timed every 10 ms during each run
#            (one keep-alive connection, p50 and p99).
#   fleet    FLEET_TAGS (default 5 000) client tags of one minute each; the same writers alone, then
#            with one reader asking back to back for /metrics, then for the overview.
#   restart  persistence on, 25 client tags x PER_TAG realistic records, graceful stop (SIGINT),
#            start on the same directory: seconds until /health answers, bytes on disk per
#            record (du of the persistence directory), and one tag's status equal afterwards.
# Usage: bench/compact.sh [--quick]   (--quick: 20 000 records per tag, 3 s runs; default
#                                       200 000 and 10 s)
# Environment: SECTIONS (which of "memory readers fleet restart" to run, default all), BUILD (build
# directory, default "build"), LARKSPUR (a binary to use instead),
# DURATION (seconds per writer run), COMPACT_DATA (where generated payload files are kept and
# reused between runs, default /tmp/larkspur-compact-data; about 1 GB for the full run).
# The 25 tags of the restart reuse the 6 realistic client agents' files (tag i gets agent i % 6,
# renamed). Prints a row per figure, then one SUMMARY line.
set -euo pipefail
cd "$(dirname "$0")/.."
SECTIONS=${SECTIONS:-memory readers fleet restart}
FLEET_TAGS=${FLEET_TAGS:-5000}
# wanted SECTION: true when SECTION is to run.
wanted() { [[ " $SECTIONS " == *" $1 "* ]]; }
declare -A BPR READ_RATIO
# shellcheck source=bench/lib.sh
source bench/lib.sh

PER_TAG=200000
MODE_DURATION=10
if [[ "${1:-}" == "--quick" ]]; then
  PER_TAG=20000
  MODE_DURATION=3
fi
DURATION=${DURATION:-$MODE_DURATION}
AGENTS=6
RESTART_TAGS=25
BUILD=${BUILD:-build}
DATA=${COMPACT_DATA:-/tmp/larkspur-compact-data}

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v curl >/dev/null || need+=(curl)
install_missing "${need[@]}"
larkspur_binary

WORK=$(mktemp -d /tmp/larkspur-compact-bench-XXXXXX)
PIDS=()
# A graceful stop writes out what is not on disk yet: up to 60 s each.
cleanup() {
  for p in "${PIDS[@]}"; do stop_pid "$p" INT 60; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN{printf "%.2f", b-a}'; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
mib() { awk -v k="$1" 'BEGIN{printf "%.1f", k/1024}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", (b>0)?a/b:0}'; }

# start CONFIG PORT LOG -> STARTED_PID, STARTUP_S (seconds until /health answered; 300 s at most)
start() {
  local t0
  t0=$(now)
  "$LARKSPUR" --config "$1" >"$3" 2>&1 &
  STARTED_PID=$!
  PIDS+=("$STARTED_PID")
  for _ in $(seq 30000); do
    if curl -sf -o /dev/null "http://127.0.0.1:$2/health"; then
      STARTUP_S=$(since "$t0")
      return 0
    fi
    kill -0 "$STARTED_PID" 2>/dev/null || break
    sleep 0.01
  done
  echo "larkspur did not start:" >&2
  cat "$3" >&2
  exit 1
}
# forget PID: a process that has ended leaves PIDS.
forget() {
  local p keep=()
  for p in "${PIDS[@]}"; do [[ "$p" == "$1" ]] || keep+=("$p"); done
  PIDS=("${keep[@]}")
}
# stop PID: graceful stop -> STOP_S.
stop() {
  local t0
  t0=$(now)
  stop_pid "$1" INT 60
  STOP_S=$(since "$t0")
  forget "$1"
}
# config FILE PORT [EXTRA MEMBERS]: default configuration with room for the tags of this run.
config() {
  echo "{\"network\":{\"port\":$2},\"storage\":{\"client\":{\"count\":$RESTART_TAGS," \
    "\"buffer_length\":$PER_TAG},\"server\":{\"count\":$AGENTS,\"buffer_length\":$PER_TAG}}${3:-}}" \
    >"$1"
}

# data KIND TYPE AGENT -> the file of PER_TAG payloads of agent AGENT (tag "agent-AGENT"),
# generated once into DATA.
data() {
  local f="$DATA/$1-$2-$3-$PER_TAG.ndjson"
  if [[ ! -s "$f" ]]; then
    mkdir -p "$DATA"
    python3 bench/agent_data.py --kind "$1" --type "$2" --tag "agent-$3" --seed "$3" \
      --count "$PER_TAG" --output "$f.$$"
    mv "$f.$$" "$f"
  fi
  echo "$f"
}

# load PORT TYPE FILE:TAG... : posts each file's lines under TAG (renamed from the file's tag; an
# empty TAG keeps the lines' own tags, unchecked),
# retries lines refused for overload, then asks each tag's status and checks its count.
cat >"$WORK/load.py" <<'PY'
import http.client, json, sys, time
port, stats_type, pairs = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
MAX_LINES, MAX_BYTES = 10000, (4 << 20) - 4096
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
def request(method, path, body=None):
    headers = {"Content-Type": "application/x-ndjson"} if body is not None else {}
    conn.request(method, path, body=body, headers=headers)
    r = conn.getresponse()
    return r.status, r.read()
def post(lines):
    for attempt in range(200):
        status, text = request("POST", "/api/v1/collect/batch", b"".join(lines))
        answer = json.loads(text)
        if status != 200:
            sys.exit(f"collect/batch answered {status}: {answer}")
        if answer["rejected"] == 0:
            return
        refused = [(l, r["error"]) for l, r in zip(lines, answer["results"]) if "error" in r]
        if attempt == 199 or any(e != "server overloaded" for _, e in refused):
            sys.exit(f"collect/batch refused {len(refused)} lines: {refused[0][1]}")
        lines = [l for l, _ in refused]
        time.sleep(0.1)
total = 0
expected = {}
for pair in pairs:
    path, tag = pair.rsplit(":", 1)
    with open(path, "rb") as f:
        lines = f.read().splitlines(keepends=True)
    old = lines[0][:lines[0].index(b'","timestamp"') + 2]
    new = b'{"tag":"' + tag.encode() + b'",'
    chunk, size = [], 0
    for line in lines:
        if len(chunk) == MAX_LINES or size + len(line) > MAX_BYTES:
            post(chunk)
            chunk, size = [], 0
        if tag:
            line = new + line[len(old):]
        chunk.append(line)
        size += len(line)
    if chunk:
        post(chunk)
    total += len(lines)
    if tag:
        expected[tag] = len(lines)
for tag, n in expected.items():
    status, text = request("GET", f"/api/v1/status?tag={tag}&type={stats_type}")
    count = json.loads(text).get("metadata", {}).get("count", 0)
    if count != n:
        sys.exit(f"tag {tag} holds {count} records, {n} were posted")
print(total)
PY
load() {
  python3 "$WORK/load.py" "$@"
}

# The writers: bench/collect.lua's payloads, but each tag's records one second apart from START
# (epoch seconds), as an agent's are, so that "the last 60 s" of a tag is 60 records.
cat >"$WORK/writers.lua" <<'LUA'
local ntags = tonumber(os.getenv("TAGS") or "20")
local prefix = os.getenv("TAG_PREFIX") or "bench"
local start = tonumber(os.getenv("START") or "1704067200")
local counter = 0
request = function()
  counter = counter + 1
  local n = math.floor(counter / ntags)
  local body = string.format(
    '{"tag":"%s-%d","timestamp":"%s.%09dZ","event":"stats","uptime_ms":%d,' ..
    '"sent":%d,"received":%d,"rtt_avg_ns":%d,"rtt_min_ns":%d,"rtt_max_ns":%d,' ..
    '"lost":%d,"reordered":0,"duplicated":0,"too_low":0,"too_high":0,"send_error":0,' ..
    '"recv_error":0,"icmp_port_unreachable":0,"icmp_host_unreachable":0,' ..
    '"icmp_network_unreachable":0}', prefix, counter % ntags,
    os.date("!%Y-%m-%dT%H:%M:%S", start + n), (counter * 7919) % 1000000000, n * 1000 + 1,
    n * 10, n * 10 - math.floor(n / 100), 20000000 + counter % 997 * 1000,
    19000000 + counter % 991 * 1000, 21000000 + counter % 983 * 1000, math.floor(n / 100))
  return wrk.format("POST", "/api/v1/collect", {["Content-Type"] = "application/json"}, body)
end
done = function(summary, latency, requests)
  io.write(string.format("STATS requests=%d errors_status=%d p50_us=%d p99_us=%d\n",
    summary.requests, summary.errors.status, latency:percentile(50), latency:percentile(99)))
end
LUA

# health PORT SECONDS: GET /health every 10 ms over one connection -> "p50_ms p99_ms".
cat >"$WORK/health.py" <<'PY'
import http.client, sys, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
times = []
end = time.monotonic() + seconds
while time.monotonic() < end:
    t0 = time.perf_counter()
    try:
        conn.request("GET", "/health")
        conn.getresponse().read()
    except (OSError, http.client.HTTPException):
        conn.close()
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        continue
    t = time.perf_counter() - t0
    times.append(t)
    time.sleep(max(0.0, 0.01 - t))
times.sort()
pick = lambda q: times[min(len(times) - 1, int(q * len(times)))] * 1000 if times else 0
print(f"{pick(0.50):.2f} {pick(0.99):.2f}")
PY

echo "larkspur storage footprint benchmark: $(nproc) cores, load average" \
  "$(cut -d' ' -f1-3 /proc/loadavg), $PER_TAG records per tag, ${DURATION}s runs"
t0=$(now)
for a in $(seq 0 $((AGENTS - 1))); do
  data realistic client "$a" >/dev/null
  data realistic server "$a" >/dev/null
done
data random client 0 >/dev/null
echo "payload files ready in $(since "$t0") s ($DATA)"

PORT=$(free_port)
URL="http://127.0.0.1:$PORT"
if wanted memory; then
# --- Memory per held record -------------------------------------------------------------------
config "$WORK/mem.json" "$PORT"
# memory NAME TYPE KIND TAGS
memory() {
  local name=$1 type=$2 kind=$3 tags=$4 pairs=() fresh after n t0 load_s
  for a in $(seq 0 $((tags - 1))); do pairs+=("$(data "$kind" "$type" "$a"):$name-$a"); done
  start "$WORK/mem.json" "$PORT" "$WORK/mem-$name.log"
  sleep 1
  fresh=$(rss_kib "$STARTED_PID")
  t0=$(now)
  n=$(load "$PORT" "$type" "${pairs[@]}")
  load_s=$(since "$t0")
  sleep 1
  after=$(rss_kib "$STARTED_PID")
  stop "$STARTED_PID"
  BPR[$name]=$(awk -v a="$after" -v f="$fresh" -v n="$n" 'BEGIN{printf "%.1f", (a-f)*1024/n}')
  printf '  %-30s %10s %10s %10s %12s   (loaded in %s s)\n' "$tags x $PER_TAG $kind $type" \
    "$(mib "$fresh")" "$(mib "$after")" "$n" "${BPR[$name]}" "$load_s"
}
printf '\nmemory (whole-process RSS)\n  %-30s %10s %10s %10s %12s\n' "records" "fresh MiB" \
  "after MiB" "records" "bytes/record"
memory client client realistic "$AGENTS"
memory server server realistic "$AGENTS"
memory random client random 1
fi

# writers_rps FILE: 2xx answers per second of a writers' run, from its output.
writers_rps() {
  awk '/Requests\/sec/ {rps=$2} /^STATS/ {for (i=2;i<=NF;i++) {split($i,kv,"="); s[kv[1]]=kv[2]}}
       END {printf "%.0f", (s["requests"]>0) ? rps*(s["requests"]-s["errors_status"])/s["requests"] : 0}' "$1"
}
# phase NAME [READ_PATH] -> rows; sets PHASE_RPS and PHASE_P99
phase() {
  local rpid="" hpid reads="-" p50 p99
  if [[ -n "${2:-}" ]]; then
    READ_PATH=$2 wrk -t1 -c1 --timeout 60s -d"$((DURATION + 2))s" -s bench/reader.lua "$URL" \
      >"$WORK/reader.out" 2>&1 &
    rpid=$!
    PIDS+=("$rpid")
    sleep 0.5
  fi
  python3 "$WORK/health.py" "$PORT" "$DURATION" >"$WORK/health.out" &
  hpid=$!
  PIDS+=("$hpid")
  TAGS=20 TAG_PREFIX=rw START=$WRITERS_START wrk -t1 -c64 -d"${DURATION}s" -s "$WORK/writers.lua" "$URL" \
    >"$WORK/writers.out" 2>&1
  wait "$hpid"
  forget "$hpid"
  read -r p50 p99 <"$WORK/health.out"
  if [[ -n "$rpid" ]]; then
    wait "$rpid"
    forget "$rpid"
    reads=$(awk '/Requests\/sec/ {print $2}' "$WORK/reader.out")
  fi
  PHASE_RPS=$(writers_rps "$WORK/writers.out")
  # The next run's records follow this run's in every tag.
  WRITERS_START=$((WRITERS_START + $(awk '/^STATS/ {sub("requests=", "", $2); print int($2 / 20) + 2}' \
    "$WORK/writers.out")))
  PHASE_P99=$p99
  PHASE_ROW=$(printf '%-10s %12s %16s' "$1" "$reads" "$PHASE_RPS")
  PHASE_HEALTH="$p50 / $p99"
}
# against_writers CONFIG LOAD KEY NAME:PATH... : for each reader, a fresh service (CONFIG) given
# LOAD (a load pair) runs the writers alone, then with that reader asking PATH back to back; one
# row each, the ratio in READ_RATIO[KEY_NAME]. The writers' records follow the loaded ones (the
# agent reports from 2024-01-01 on, one a second, restarting once for at most a minute).
HEALTH_P99_MAX=0
against_writers() {
  local config=$1 pair=$2 key=$3 entry reader path alone
  shift 3
  printf '  %-10s %12s %16s %8s   %s\n' "reader" "reader req/s" "writers req/s" "ratio" \
    "/health p50 / p99 ms"
  for entry in "$@"; do
    reader=${entry%%:*}
    path=${entry#*:}
    start "$config" "$PORT" "$WORK/$key-$reader.log"
    load "$PORT" client "$pair" >/dev/null
    WRITERS_START=$((1704067200 + PER_TAG + 3600))
    phase alone
    alone=$PHASE_RPS
    printf '  %s %8s   %s\n' "$PHASE_ROW" "" "$PHASE_HEALTH"
    HEALTH_P99_MAX=$(awk -v a="$HEALTH_P99_MAX" -v b="$PHASE_P99" 'BEGIN{print (b>a)?b:a}')
    phase "$reader" "$path"
    READ_RATIO[${key}_$reader]=$(ratio "$PHASE_RPS" "$alone")
    printf '  %s %8s   %s\n' "$PHASE_ROW" "${READ_RATIO[${key}_$reader]}" "$PHASE_HEALTH"
    HEALTH_P99_MAX=$(awk -v a="$HEALTH_P99_MAX" -v b="$PHASE_P99" 'BEGIN{print (b>a)?b:a}')
    stop "$STARTED_PID"
  done
}

if wanted readers; then
# --- Readers of one tag against writers -------------------------------------------------------
config "$WORK/rw.json" "$PORT"
printf '\nreaders vs writers (rw-1 holds %s realistic records; 64 writer connections, %s s runs)\n' \
  "$PER_TAG" "$DURATION"
TAGQ="type=client&tag=rw-1"
against_writers "$WORK/rw.json" "$(data realistic client 0):rw-1" one \
  "summary:/api/v1/summary?$TAGQ" "dump:/api/v1/dump?$TAGQ" "overview:/api/v1/overview?type=client"
fi

if wanted fleet; then
# --- Readers of many tags against writers -------------------------------------------------------
echo "{\"network\":{\"port\":$PORT},\"storage\":{\"client\":{\"count\":$((FLEET_TAGS + 40)),\"buffer_length\":$PER_TAG}}}" \
  >"$WORK/fleet.json"
# FLEET_TAGS tags of one minute each (the first 60 records of an agent, re-tagged).
python3 - "$(data realistic client 0)" "$FLEET_TAGS" >"$WORK/fleet.ndjson" <<'PY'
import sys
lines = open(sys.argv[1]).read().splitlines()[:60]
for t in range(int(sys.argv[2])):
    for line in lines:
        print(line.replace('"agent-0"', '"fleet-%04d"' % t, 1))
PY
printf '\nreaders of %s tags vs writers (64 writer connections, %s s runs)\n' "$FLEET_TAGS" "$DURATION"
against_writers "$WORK/fleet.json" "$WORK/fleet.ndjson:" fleet \
  "metrics:/metrics" "overview:/api/v1/overview?type=client"
fi

if wanted restart; then
# --- Restart with persistence -----------------------------------------------------------------
config "$WORK/persist.json" "$PORT" ",\"persistence\":{\"dir\":\"$WORK/data\"}"
pairs=()
for t in $(seq 0 $((RESTART_TAGS - 1))); do
  pairs+=("$(data realistic client $((t % AGENTS))):persist-$(printf '%02d' "$t")")
done
start "$WORK/persist.json" "$PORT" "$WORK/persist-1.log"
t0=$(now)
RECORDS=$(load "$PORT" client "${pairs[@]}")
FILL_S=$(since "$t0")
BEFORE=$(curl -s "$URL/api/v1/status?tag=persist-07&type=client")
stop "$STARTED_PID"
GRACEFUL_S=$STOP_S
DISK=$(du -sb "$WORK/data" | awk '{print $1}')
start "$WORK/persist.json" "$PORT" "$WORK/persist-2.log"
RESTART_S=$STARTUP_S
AFTER=$(curl -s "$URL/api/v1/status?tag=persist-07&type=client")
stop "$STARTED_PID"
[[ "$BEFORE" == "$AFTER" ]] && SAME=yes || SAME=NO
DISK_BPR=$(awk -v d="$DISK" -v n="$RECORDS" 'BEGIN{printf "%.1f", d/n}')

printf '\nrestart (%s client tags x %s realistic records, filled in %s s)\n' "$RESTART_TAGS" \
  "$PER_TAG" "$FILL_S"
printf '  %-36s %10s s\n' "graceful stop" "$GRACEFUL_S"
printf '  %-36s %10s s\n' "start until /health answers" "$RESTART_S"
printf '  %-36s %10s MiB  (%s bytes/record)\n' "disk" \
  "$(awk -v b="$DISK" 'BEGIN{printf "%.1f", b/1048576}')" "$DISK_BPR"
printf '  %-36s %10s\n' "status of one tag equal after restart" "$SAME"
fi

echo "SUMMARY client_bytes_per_record=${BPR[client]:-} server_bytes_per_record=${BPR[server]:-}" \
  "random_bytes_per_record=${BPR[random]:-} writers_ratio_summary=${READ_RATIO[one_summary]:-}" \
  "writers_ratio_dump=${READ_RATIO[one_dump]:-} writers_ratio_overview=${READ_RATIO[one_overview]:-}" \
  "writers_ratio_fleet_metrics=${READ_RATIO[fleet_metrics]:-}" \
  "writers_ratio_fleet_overview=${READ_RATIO[fleet_overview]:-} health_p99_ms_max=${HEALTH_P99_MAX:-} restart_s=${RESTART_S:-} disk_bytes_per_record=${DISK_BPR:-}" \
  "status_equal=${SAME:-}"
