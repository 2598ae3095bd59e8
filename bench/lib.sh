# shellcheck shell=bash
# Shared by the bench scripts (sourced, from the project root).

# install_missing PACKAGE...: installs the Debian packages given (those whose tools are missing).
install_missing() {
  (($#)) || return 0
  local sudo=""
  [[ $(id -u) -ne 0 ]] && sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get install -y -qq --no-install-recommends "$@" >/dev/null 2>&1 ||
    { $sudo apt-get update -qq && $sudo apt-get install -y -qq --no-install-recommends "$@" >/dev/null; }
}

# larkspur_binary: LARKSPUR when set, else builds $BUILD/larkspur (Release) and sets LARKSPUR.
larkspur_binary() {
  [[ -n "${LARKSPUR:-}" ]] && return 0
  scripts/setup.sh >/dev/null
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD" -j"$(nproc)" --target larkspur >/dev/null
  LARKSPUR=$BUILD/larkspur
}

# stop_pid PID [SIGNAL [SECONDS]]: sends SIGNAL (default INT) to PID, waits up to SECONDS
# (default 5) for it to end, then kills it. An empty PID is ignored.
stop_pid() {
  [[ -n "$1" ]] || return 0
  kill "-${2:-INT}" "$1" 2>/dev/null || true
  for _ in $(seq $((${3:-5} * 10))); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# free_port: a free loopback TCP port.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
