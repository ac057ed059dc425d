#!/usr/bin/env bash
# Runs the broadcast load test against our server and the npm socket.io server.
# Usage: bench/socketio/run.sh [clients] [count]   (after scripts/build and scripts/setup)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
clients="${1:-100}"
count="${2:-600}"

measure() {
  local name="$1"; shift
  local log; log="$(mktemp)"
  "$@" >"$log" 2>&1 &
  local pid=$!
  for _ in $(seq 100); do grep -q 'listening on' "$log" && break; sleep 0.1; done
  local port; port="$(grep -o 'listening on [0-9]*' "$log" | grep -o '[0-9]*$')"
  echo -n "$name: "
  node "$here/load.mjs" --url "http://127.0.0.1:$port" --pid "$pid" --clients "$clients" --count "$count"
  kill "$pid"; wait "$pid" 2>/dev/null || true
  rm -f "$log"
}

measure nimbrel "$root/build/bin/socketio-test-server"
measure socket.io-4.8 node "$here/reference_server.mjs"
