#!/usr/bin/env bash
# Collect requests/s through HAProxy to three instances against one instance directly, on this
# machine: deploy/haproxy/run-local.sh starts the instances and the proxy, wrk posts valid client
# payloads (bench/collect.lua) over 60 tags, alternating target each round.
# Usage: bench/haproxy.sh [rounds] (default 3). Environment: BUILD (default build), DURATION
# (seconds per run, default 5), CONNS (connections, default 16).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
BUILD=${BUILD:-build}
DURATION=${DURATION:-5}
CONNS=${CONNS:-16}
command -v wrk >/dev/null || { echo "bench/haproxy.sh needs wrk (apt-get install wrk)"; exit 1; }

LARKSPUR_LOCAL_DIR=$(mktemp -d /tmp/larkspur-haproxy-bench-XXXXXX)
export LARKSPUR_LOCAL_DIR LARKSPUR_BIN=$BUILD/larkspur
trap 'deploy/haproxy/run-local.sh stop; rm -rf "$LARKSPUR_LOCAL_DIR"' EXIT
sed -e 's/"count": 25,/"count": 100,/' deploy/larkspur.json >"$LARKSPUR_LOCAL_DIR/larkspur.json"
LARKSPUR_CONFIG=$LARKSPUR_LOCAL_DIR/larkspur.json deploy/haproxy/run-local.sh start
# shellcheck disable=SC1091
source "$LARKSPUR_LOCAL_DIR/ports"

run() {  # run URL: requests/s of one wrk run
  TAGS=60 wrk -t1 -c"$CONNS" -d"${DURATION}s" -s bench/collect.lua "$1" |
    awk '/^Requests\/sec/ {print int($2)}'
}
echo "round  haproxy->3 instances  one instance direct  (collect requests/s, wrk -t1 -c$CONNS, ${DURATION}s)"
for r in $(seq "$rounds"); do
  proxied=$(run "http://127.0.0.1:$PROXY_PORT")
  direct=$(run "http://127.0.0.1:$PORT_1")
  printf '%5d  %20d  %19d\n' "$r" "$proxied" "$direct"
done
