#!/usr/bin/env bash
# Installs what building and testing larkspur needs on a Debian machine, skipping what is there.
# Usage: scripts/setup.sh [--with-node]   (as root, or with sudo available)
set -euo pipefail
cd "$(dirname "$0")/.."

# nodejs and npm for every build: the dashboard's charting library comes from npm (ui/).
packages=(g++ cmake make pkg-config libboost1.81-dev nlohmann-json3-dev
          libcli11-dev libfmt-dev libsimdjson-dev zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev
          curl
          clang-14 libclang-rt-14-dev llvm-14 clang-format nodejs npm
          dpkg-dev)  # dpkg-shlibdeps, for the Debian package's Depends (make deb)
# Tests also need chromium (the dashboard's browser test), prometheus with promtool and
# prometheus-alertmanager with amtool (the metrics and alert rule tests), systemd (systemd-analyze
# verify of the unit) and haproxy (the scale-out test).
if [[ "${1:-}" == "--with-node" ]]; then
  packages+=(chromium prometheus prometheus-alertmanager systemd haproxy)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The machine's own Node.js (not from apt) is fine too.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs/}")
  missing=("${missing[@]/npm/}")
  missing=($(printf '%s\n' "${missing[@]}" | grep -v '^$' || true))
fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # The package starts its own Alertmanager where it can; the tests start theirs: stop it.
  if [[ " ${missing[*]} " == *" prometheus-alertmanager "* ]]; then
    $SUDO invoke-rc.d prometheus-alertmanager stop >/dev/null 2>&1 || true
  fi
fi

# The npm packages, each folder pinned by its package-lock.json: the dashboard's charting library
# (ui, embedded by every build), and for the Node.js tests the MCP client (mcp_interop), the
# OpenAPI linter and the JSON Schema validator (contract) and puppeteer-core (browser).
npm_dirs=(ui)
if [[ "${1:-}" == "--with-node" ]]; then
  npm_dirs+=(tests/mcp_interop tests/contract tests/browser)
fi
for dir in "${npm_dirs[@]}"; do
  # Installed again when the lock file changed since the last install.
  if [[ -f $dir/package.json &&
        ( ! -d $dir/node_modules || $dir/package-lock.json -nt $dir/node_modules/.package-lock.json ) ]]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
