#!/usr/bin/env bash
# The Debian package, end to end: cpack builds it from the build tree into a temporary directory;
# its file list, conffiles, Depends (from dpkg-shlibdeps) and stripped binary are checked; the
# unit passes `systemd-analyze verify`; the packaged binary, unpacked with `dpkg-deb -x`, starts on
# the shipped configuration (on a free port) and answers /health.
# Usage: tests/package/run.sh <build dir>. Exit 0 passed, 1 failed, 77 skipped (a tool missing).
set -euo pipefail
build=$(cd "$1" && pwd)

for tool in cpack dpkg-deb dpkg-shlibdeps readelf curl; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool not installed (scripts/setup.sh --with-node installs it)"
    exit 77
  fi
done

work=$(mktemp -d /tmp/larkspur-package-XXXXXX)
pid=""
cleanup() {
  if [[ -n $pid ]]; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# ---- Build the package (install rules of the build tree, nothing rebuilt) ----
if ! (cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1); then
  cat "$work/cpack.log"
  echo "FAIL: cpack"
  exit 1
fi
deb=$(ls "$work"/out/larkspur_*.deb)
pass "cpack built $(basename "$deb")"

# ---- File list, conffiles, Depends ----
dpkg-deb -c "$deb" >"$work/listing"
awk '{print $NF}' "$work/listing" >"$work/files"
for f in ./usr/bin/larkspur ./etc/larkspur/larkspur.json ./lib/systemd/system/larkspur.service \
         ./usr/share/doc/larkspur/README.md ./usr/share/doc/larkspur/openapi.json; do
  grep -qxF "$f" "$work/files" && pass "contains $f" || fail "package lacks $f"
done
dpkg-deb -e "$deb" "$work/control"
[[ $(cat "$work/control/conffiles") == "/etc/larkspur/larkspur.json" ]] &&
  pass "conffile /etc/larkspur/larkspur.json" || fail "conffiles: $(cat "$work/control/conffiles")"
depends=$(dpkg-deb -f "$deb" Depends)
names=$(tr ',' '\n' <<<"$depends" | awk '{print $1}')
for lib in 'libc6' 'libfmt[0-9]+' 'libstdc\+\+6' 'libsimdjson[0-9]+'; do
  grep -qxE "$lib" <<<"$names" && pass "Depends names $lib" || fail "Depends lacks $lib: $depends"
done

# ---- The unpacked tree ----
root="$work/root"
dpkg-deb -x "$deb" "$root"
binary="$root/usr/bin/larkspur"
if readelf -S "$binary" | grep -qE '\.symtab|\.debug'; then fail "binary not stripped"; else
  pass "binary stripped"; fi
if readelf -d "$binary" | grep -qiE 'rpath|runpath'; then fail "binary carries an RPATH"; else
  pass "no RPATH"; fi
unit="$root/lib/systemd/system/larkspur.service"
grep -qxF 'ExecStart=/usr/bin/larkspur --config %d/larkspur.json --log-format json' "$unit" &&
  grep -qxF 'LoadCredential=larkspur.json:/etc/larkspur/larkspur.json' "$unit" &&
  pass "unit starts /usr/bin/larkspur on the conffile" || fail "unit: $(grep -E 'ExecStart|LoadCred' "$unit")"
grep -qxF 'UMask=0077' "$unit" && pass "unit writes files readable by the service alone" ||
  fail "unit has no UMask=0077"
grep -qE '^-rw------- root/root .* \./etc/larkspur/larkspur\.json$' "$work/listing" &&
  pass "configuration readable by root only" || fail "configuration mode: $(grep larkspur.json "$work/listing")"

# ---- systemd-analyze verify (on a copy whose paths point into the unpacked tree) ----
if ! command -v systemd-analyze >/dev/null; then
  echo "skip: systemd-analyze not installed: unit not verified"
else
  mkdir -p "$work/units"
  printf '[Unit]\nDescription=probe\n[Service]\nExecStart=/bin/true\n' >"$work/units/probe.service"
  if ! systemd-analyze verify "$work/units/probe.service" >"$work/probe.log" 2>&1; then
    echo "skip: systemd-analyze cannot run here ($(head -1 "$work/probe.log")): unit not verified"
  else
    sed -e "s#/usr/bin/larkspur#$binary#" -e "s#/etc/larkspur/#$root/etc/larkspur/#" \
      "$unit" >"$work/units/larkspur.service"
    if systemd-analyze verify "$work/units/larkspur.service" >"$work/verify.log" 2>&1 &&
       [[ ! -s $work/verify.log ]]; then
      pass "systemd-analyze verify"
    else
      fail "systemd-analyze verify: $(cat "$work/verify.log")"
    fi
  fi
fi

# ---- The packaged binary on the shipped configuration ----
port=""
for _ in $(seq 50); do
  # Below the kernel's ephemeral range: no connection's local port takes it before it is bound.
  candidate=$((10000 + RANDOM % ($(awk '{print $1}' /proc/sys/net/ipv4/ip_local_port_range) - 10000)))
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then port=$candidate; break; fi
done
[[ -n $port ]] || { fail "no free port found"; exit 1; }
# The unit's state directory stands in for /var/lib/larkspur, where the shipped configuration
# keeps its records.
mkdir -p "$work/state"
sed -e "s/\"port\": 3000,/\"port\": $port,/" -e "s#\"dir\": \"/var/lib/larkspur\"#\"dir\": \"$work/state\"#" \
  "$root/etc/larkspur/larkspur.json" >"$work/larkspur.json"
grep -q "\"port\": $port," "$work/larkspur.json" || fail "shipped configuration has no port 3000"
grep -q "\"dir\": \"$work/state\"" "$work/larkspur.json" ||
  fail "shipped configuration does not persist to /var/lib/larkspur"
"$binary" --config "$work/larkspur.json" --log-format json >"$work/service.log" 2>&1 &
pid=$!
health=""
for _ in $(seq 100); do
  health=$(curl -s --max-time 1 "http://127.0.0.1:$port/health" || true)
  [[ -n $health ]] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [[ $health == *'"status":"ok"'* ]]; then pass "packaged binary answers /health: $health"; else
  fail "no /health answer; log: $(cat "$work/service.log")"; fi
posted=$(curl -s --max-time 2 -H 'Content-Type: application/json' "http://127.0.0.1:$port/api/v1/collect" \
  -d '{"tag":"pkg","timestamp":"2024-01-01T00:00:00Z","event":"final","uptime_ms":1,"packets_received":1,"packets_sent":1,"invalid_key":0,"decode_error":0,"recv_error":0,"send_error":0}' || true)
if [[ $posted == *'"status":"ok"'* ]] && [[ -n $(find "$work/state" -type f -print -quit) ]]; then
  pass "a record posted is persisted in the state directory"
else
  fail "record not persisted: $posted; state: $(ls -R "$work/state")"
fi
# JSON log lines, and nothing warns on the shipped configuration.
grep -q '"level":"WARN"' "$work/service.log" && fail "WARN on the shipped configuration: $(grep WARN "$work/service.log")"
head -1 "$work/service.log" | grep -q '^{' && pass "JSON log lines" || fail "log not JSON: $(head -1 "$work/service.log")"
kill -TERM "$pid"
status=0
for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
wait "$pid" || status=$?
pid=""
[[ $status == 0 ]] && pass "stops with status 0 on SIGTERM" || fail "exit status $status on SIGTERM"

if ((failures)); then echo "package: $failures check(s) failed"; exit 1; fi
echo "package: all checks passed"
