#!/usr/bin/env bash
# Scale-out behind HAProxy, end to end (deploy/haproxy/run-local.sh: three instances and HAProxy
# on loopback): 60 tags posted through the proxy each live on exactly one instance and are fully
# readable through it; with one instance stopped the other instances' tags go on untouched and
# the stopped instance's tags move to a neighbour once HAProxy marks it down; started again, its
# tags are routed back to it.
# Usage: tests/haproxy/run.sh <larkspur binary>. Exit 0 passed, 1 failed, 77 skipped.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
run_local="$here/../../deploy/haproxy/run-local.sh"
export LARKSPUR_BIN=$1

for tool in haproxy curl; do
  if ! command -v "$tool" >/dev/null && [[ ! -x /usr/sbin/$tool ]]; then
    echo "SKIP: $tool not installed (scripts/setup.sh --with-node installs it)"
    exit 77
  fi
done

LARKSPUR_LOCAL_DIR=$(mktemp -d /tmp/larkspur-haproxy-test-XXXXXX)
export LARKSPUR_LOCAL_DIR
watchers=()
cleanup() {
  for pid in "${watchers[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  "$run_local" stop || true
  rm -rf "$LARKSPUR_LOCAL_DIR"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() {  # check DESCRIPTION COMMAND...: counts a failure when the command fails
  local what=$1
  shift
  "$@" || fail "$what"
}

# The shipped configuration with room for every tag on one instance: a consistent hash does not
# split 60 tags exactly evenly.
sed -e 's/"count": 25,/"count": 100,/' "$here/../../deploy/larkspur.json" >"$LARKSPUR_LOCAL_DIR/larkspur.json"
export LARKSPUR_CONFIG=$LARKSPUR_LOCAL_DIR/larkspur.json
"$run_local" start
# shellcheck disable=SC1091
source "$LARKSPUR_LOCAL_DIR/ports"
proxy="http://127.0.0.1:$PROXY_PORT"
port_of() { local v="PORT_$1"; echo "${!v}"; }

payload() {  # payload TAG N: the client record with uptime N seconds
  printf '{"tag":"%s","timestamp":"2024-01-01T00:%02d:%02dZ","event":"stats","uptime_ms":%d,' \
    "$1" $(($2 / 60)) $(($2 % 60)) $(($2 * 1000))
  printf '"sent":%d,"received":%d,"rtt_avg_ns":1500,"rtt_min_ns":900,"rtt_max_ns":3000,' \
    $(($2 * 10)) $(($2 * 9))
  printf '"lost":%d,"reordered":0,"duplicated":0,"too_low":0,"too_high":0,"send_error":0,' "$2"
  printf '"recv_error":0,"icmp_port_unreachable":0,"icmp_host_unreachable":0,'
  printf '"icmp_network_unreachable":0}'
}
# post TAG N: POST through the proxy; prints the answer.
post() {
  curl -s --max-time 5 -H 'Content-Type: application/json' -d "$(payload "$1" "$2")" \
    "$proxy/api/v1/collect"
}
get() { curl -s --max-time 5 "$1"; }
# The instance (1-3) whose tag list holds TAG, or "none"/"many".
home_of() {
  local found=() n
  for n in 1 2 3; do
    grep -q "\"$1\"" "$LARKSPUR_LOCAL_DIR/tags.$n" && found+=("$n")
  done
  ((${#found[@]} == 1)) && echo "${found[0]}" || { ((${#found[@]} == 0)) && echo none || echo many; }
}
snapshot_tags() {
  local n
  for n in 1 2 3; do
    if ! get "http://127.0.0.1:$(port_of "$n")/api/v1/tags?type=client" >"$LARKSPUR_LOCAL_DIR/tags.$n"; then
      : >"$LARKSPUR_LOCAL_DIR/tags.$n"
    fi
  done
}

tags=()
for i in $(seq -w 1 60); do tags+=("agent-$i"); done

# ---- 60 tags, 3 records each, through the proxy ----
for t in "${tags[@]}"; do
  for n in 1 2 3; do
    answer=$(post "$t" "$n")
    [[ $answer == "{\"sequence\":$((n - 1)),\"status\":\"ok\"}" ]] || fail "post $t #$n: $answer"
  done
done

# ---- Each tag on exactly one instance ----
snapshot_tags
declare -A home
per_instance=(0 0 0 0)
for t in "${tags[@]}"; do
  home[$t]=$(home_of "$t")
  if [[ ${home[$t]} =~ ^[123]$ ]]; then
    per_instance[${home[$t]}]=$((per_instance[${home[$t]}] + 1))
  else
    fail "$t is on ${home[$t]} instances"
  fi
done
echo "tags per instance: s1 ${per_instance[1]}, s2 ${per_instance[2]}, s3 ${per_instance[3]}"
for n in 1 2 3; do ((per_instance[n] > 0)) || fail "instance $n holds no tag"; done

# ---- Fully readable through the proxy ----
for t in "${tags[@]}"; do
  q="tag=$t&type=client"
  check "latest $t" grep -q '"sequence":2,"tag":"'"$t"'"' <(get "$proxy/api/v1/latest?$q")
  check "dump $t" grep -q '"count":3,"max_sequence":2,"min_sequence":0' <(get "$proxy/api/v1/dump?$q")
  check "status $t" grep -q '"lost":2' <(get "$proxy/api/v1/status?$q")
  check "summary $t" grep -q '"first_sequence":0,.*"last_sequence":2,"records":3' \
    <(get "$proxy/api/v1/summary?$q")
done
# Watch streams from sequence 0, all at once, each read for 3 s.
for t in "${tags[@]}"; do
  curl -sN --max-time 3 "$proxy/api/v1/watch?tag=$t&type=client&from_seq=0" \
    >"$LARKSPUR_LOCAL_DIR/watch.$t" 2>/dev/null &
  watchers+=($!)
done
for pid in "${watchers[@]}"; do wait "$pid" || true; done
watchers=()
for t in "${tags[@]}"; do
  events=$(grep -c '^event: record' "$LARKSPUR_LOCAL_DIR/watch.$t" || true)
  [[ $events == 3 ]] || fail "watch $t: $events records"
done

# ---- Instance 2 stopped ----
"$run_local" stop-instance 2
# The other instances' tags go on at once, on their own instance, history intact.
for t in "${tags[@]}"; do
  [[ ${home[$t]} == 2 ]] && continue
  answer=$(post "$t" 4)
  [[ $answer == '{"sequence":3,"status":"ok"}' ]] || fail "post $t with s2 stopped: $answer"
  check "latest $t with s2 stopped" grep -q '"max_sequence":3,' <(get "$proxy/api/v1/latest?tag=$t&type=client")
done
# Once HAProxy marks it down, its tags are collected by a neighbour: a new history there.
"$run_local" wait-server 2 DOWN
for t in "${tags[@]}"; do
  [[ ${home[$t]} == 2 ]] || continue
  answer=$(post "$t" 5)
  [[ $answer == '{"sequence":0,"status":"ok"}' ]] || fail "post $t to a neighbour: $answer"
done
snapshot_tags
for t in "${tags[@]}"; do
  now=$(home_of "$t")
  if [[ ${home[$t]} == 2 ]]; then
    [[ $now == 1 || $now == 3 ]] || fail "$t with s2 down is on $now"
  else
    [[ $now == "${home[$t]}" ]] || fail "$t moved from s${home[$t]} to $now"
  fi
done

# ---- Instance 2 back: its tags are routed to it again ----
"$run_local" start-instance 2
"$run_local" wait-server 2 UP
for t in "${tags[@]}"; do
  if [[ ${home[$t]} == 2 ]]; then
    # The shipped configuration persists: the tag's history on s2 came back with it, and the
    # new record follows it there.
    answer=$(post "$t" 6)
    [[ $answer == '{"sequence":3,"status":"ok"}' ]] || fail "post $t after s2 returned: $answer"
    check "$t read from s2" grep -q '"max_sequence":3,.*"uptime_ms":6000}' <(get "http://127.0.0.1:$PORT_2/api/v1/latest?tag=$t&type=client")
    check "$t read through the proxy" grep -q '"uptime_ms":6000}' <(get "$proxy/api/v1/latest?tag=$t&type=client")
  else
    answer=$(post "$t" 6)
    [[ $answer == '{"sequence":4,"status":"ok"}' ]] || fail "post $t after s2 returned: $answer"
  fi
done

if ((failures)); then echo "haproxy: $failures check(s) failed"; exit 1; fi
echo "haproxy: all checks passed"
