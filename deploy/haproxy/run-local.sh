#!/usr/bin/env bash
# Three larkspur instances behind HAProxy on loopback, from deploy/haproxy/haproxy.cfg and the
# shipped configuration (deploy/larkspur.json), each on a free port. State (ports, PIDs,
# configurations, logs) lives in one directory; every process is stopped by its recorded PID.
#
#   run-local.sh start                 start the instances and HAProxy, wait until all are up
#   run-local.sh stop                  stop HAProxy and the instances
#   run-local.sh stop-instance N       stop instance N (1-3), e.g. to watch its tags move
#   run-local.sh start-instance N      start instance N again on its port
#   run-local.sh wait-server N UP|DOWN wait (at most 10 s) until HAProxy sees instance N so
#   run-local.sh status                ports, PIDs and HAProxy's view of each instance
#
# Environment: LARKSPUR_LOCAL_DIR (state directory, default /tmp/larkspur-haproxy-local),
# LARKSPUR_CONFIG (the instances' configuration, default deploy/larkspur.json; its
# "port": 3000 is replaced by each instance's port and its persistence "dir" by a directory of
# the instance's own),
# LARKSPUR_BIN (binary; default build/larkspur of this checkout, else larkspur on PATH),
# HAPROXY_BIN (default haproxy on PATH, else /usr/sbin/haproxy).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
dir=${LARKSPUR_LOCAL_DIR:-/tmp/larkspur-haproxy-local}
instances=3

binary=${LARKSPUR_BIN:-}
if [[ -z $binary ]]; then
  if [[ -x $repo/build/larkspur ]]; then binary=$repo/build/larkspur; else binary=$(command -v larkspur || true); fi
fi
haproxy_bin=${HAPROXY_BIN:-$(command -v haproxy || echo /usr/sbin/haproxy)}

die() { echo "run-local: $*" >&2; exit 1; }

# A loopback port nothing listens on, not handed out before in this run. Drawn below the
# kernel's ephemeral range, so no connection's local port can take it before it is bound.
taken=" "
ephemeral_low=$(awk '{print $1}' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
free_port() {
  local p
  for _ in $(seq 100); do
    p=$((10000 + RANDOM % (ephemeral_low - 10000)))
    [[ $taken == *" $p "* ]] && continue
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then taken+="$p "; echo "$p"; return; fi
  done
  die "no free port found"
}

# Waits (at most 10 s) until `curl URL` succeeds.
wait_http() {
  for _ in $(seq 100); do
    curl -sf --max-time 1 -o /dev/null "$1" && return 0
    sleep 0.1
  done
  return 1
}

# Stops the process whose PID is in file $1 (SIGTERM, SIGKILL after 5 s) and removes the file.
stop_pidfile() {
  [[ -f $1 ]] || return 0
  local pid
  pid=$(cat "$1")
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$1"
}

load_ports() {
  [[ -f $dir/ports ]] || die "not running (no $dir/ports)"
  # shellcheck disable=SC1091
  source "$dir/ports"
}

instance_port() { local v="PORT_$1"; echo "${!v}"; }

start_instance() {
  local n=$1 port
  port=$(instance_port "$n")
  [[ -f $dir/pid.$n ]] && kill -0 "$(cat "$dir/pid.$n")" 2>/dev/null && die "instance $n already runs"
  NO_COLOR=1 "$binary" --config "$dir/instance-$n.json" >>"$dir/instance-$n.log" 2>&1 &
  echo $! >"$dir/pid.$n"
  wait_http "http://127.0.0.1:$port/health" || die "instance $n did not answer on port $port (see $dir/instance-$n.log)"
}

# HAProxy's status of instance N in backend by_tag ("UP", "DOWN", "UP 1/2", ...).
server_status() {
  curl -s --max-time 1 "http://127.0.0.1:$STATS_PORT/stats;csv" |
    awk -F, -v s="s$1" '$1 == "by_tag" && $2 == s { print $18 }'
}

wait_server() {
  local n=$1 want=$2
  for _ in $(seq 100); do
    [[ $(server_status "$n") == "$want" ]] && return 0
    sleep 0.1
  done
  die "HAProxy does not see instance $n $want within 10 s (it sees: $(server_status "$n"))"
}

cmd=${1:-}
case $cmd in
  start)
    [[ -n $binary && -x $binary ]] || die "no larkspur binary (build it, or set LARKSPUR_BIN)"
    [[ -x $haproxy_bin ]] || die "no haproxy (apt-get install haproxy, or set HAPROXY_BIN)"
    mkdir -p "$dir"
    [[ -f $dir/pid.proxy ]] && die "already running in $dir (run-local.sh stop first)"
    {
      echo "PROXY_PORT=$(free_port)"
      echo "STATS_PORT=$(free_port)"
      for n in $(seq "$instances"); do echo "PORT_$n=$(free_port)"; done
    } >"$dir/ports"
    load_ports
    # A start that fails half-way stops what it started.
    trap '[[ $? == 0 ]] || "$0" stop >/dev/null 2>&1 || true' EXIT
    for n in $(seq "$instances"); do
      # Each instance keeps its records in a directory of its own under the state directory.
      sed -e "s/\"port\": 3000,/\"port\": $(instance_port "$n"),/" \
          -e "s#\"dir\": \"/var/lib/larkspur\"#\"dir\": \"$dir/records-$n\"#" \
          "${LARKSPUR_CONFIG:-$repo/deploy/larkspur.json}" >"$dir/instance-$n.json"
      start_instance "$n"
    done
    sed -e "s/bind 127.0.0.1:8000/bind 127.0.0.1:$PROXY_PORT/" \
        -e "s/bind 127.0.0.1:8404/bind 127.0.0.1:$STATS_PORT/" \
        -e "s/10.0.0.11:3000/127.0.0.1:$PORT_1/; s/10.0.0.12:3000/127.0.0.1:$PORT_2/" \
        -e "s/10.0.0.13:3000/127.0.0.1:$PORT_3/" \
        "$here/haproxy.cfg" >"$dir/haproxy.cfg"
    "$haproxy_bin" -c -q -f "$dir/haproxy.cfg" || die "invalid $dir/haproxy.cfg"
    "$haproxy_bin" -f "$dir/haproxy.cfg" >>"$dir/haproxy.log" 2>&1 &
    echo $! >"$dir/pid.proxy"
    wait_http "http://127.0.0.1:$PROXY_PORT/health" || die "HAProxy did not answer (see $dir/haproxy.log)"
    for n in $(seq "$instances"); do wait_server "$n" UP; done
    echo "HAProxy on 127.0.0.1:$PROXY_PORT (stats http://127.0.0.1:$STATS_PORT/stats)," \
         "instances on ports $PORT_1 $PORT_2 $PORT_3; state in $dir"
    ;;
  stop)
    stop_pidfile "$dir/pid.proxy"
    for n in $(seq "$instances"); do stop_pidfile "$dir/pid.$n"; done
    rm -f "$dir/ports"
    ;;
  stop-instance)
    load_ports
    [[ ${2:-} =~ ^[1-3]$ ]] || die "usage: run-local.sh stop-instance 1|2|3"
    stop_pidfile "$dir/pid.$2"
    ;;
  start-instance)
    load_ports
    [[ ${2:-} =~ ^[1-3]$ ]] || die "usage: run-local.sh start-instance 1|2|3"
    start_instance "$2"
    ;;
  wait-server)
    load_ports
    [[ ${2:-} =~ ^[1-3]$ && ${3:-} =~ ^(UP|DOWN)$ ]] || die "usage: run-local.sh wait-server 1|2|3 UP|DOWN"
    wait_server "$2" "$3"
    ;;
  status)
    load_ports
    echo "HAProxy 127.0.0.1:$PROXY_PORT pid $(cat "$dir/pid.proxy" 2>/dev/null || echo -)"
    for n in $(seq "$instances"); do
      echo "s$n 127.0.0.1:$(instance_port "$n") pid $(cat "$dir/pid.$n" 2>/dev/null || echo -)" \
           "$(server_status "$n")"
    done
    ;;
  *)
    sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
