#!/usr/bin/env bash
# Installs what building and testing larkspur needs on a Debian machine, skipping what is there.
# Usage: scripts/setup.sh [--with-node]   (as root, or with sudo available)
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake make pkg-config libboost1.81-dev nlohmann-json3-dev
          libcli11-dev libfmt-dev libsimdjson-dev zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev curl
          clang-14 libclang-rt-14-dev llvm-14 clang-format)
if [[ "${1:-}" == "--with-node" ]]; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The machine's own Node.js (not from apt) is fine too.
if [[ "${1:-}" == "--with-node" ]] && command -v node >/dev/null && command -v npm >/dev/null; then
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
fi

# The npm packages of the Node.js tests: the MCP client (mcp_interop), the OpenAPI linter and the
# JSON Schema validator (contract), each pinned by its package-lock.json.
if [[ "${1:-}" == "--with-node" ]]; then
  for dir in tests/mcp_interop tests/contract; do
    if [[ -f $dir/package.json && ! -d $dir/node_modules ]]; then
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    fi
  done
fi
