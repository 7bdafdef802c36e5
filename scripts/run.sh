#!/usr/bin/env bash
# Sets up the machine, builds, and runs corvanlink-server on its embedded default: insecure
# development mode with the SQLite store under .run/; corvanlink-edge runs beside it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target corvanlink-server corvanlink-edge corvanlink-device

mkdir -p .run
chmod 700 .run
export CORVANLINK_SERVER_ALLOW_INSECURE="${CORVANLINK_SERVER_ALLOW_INSECURE:-1}"
export CORVANLINK_API_BIND_ADDR="${CORVANLINK_API_BIND_ADDR:-127.0.0.1:2053}"
# The edge answers UDP discovery beside the server; both read the same edge ticket key file.
export CORVANLINK_EDGE_TICKET_KEY_FILE="${CORVANLINK_EDGE_TICKET_KEY_FILE:-.run/edge-ticket.key}"
export CORVANLINK_EDGE_BIND_ADDR="${CORVANLINK_EDGE_BIND_ADDR:-127.0.0.1:3478}"
./build/release/bin/corvanlink-edge init-key >/dev/null
./build/release/bin/corvanlink-edge &
edge_pid=$!
trap 'kill "$edge_pid" 2>/dev/null || true; wait "$edge_pid" 2>/dev/null || true' EXIT

store="${CORVANLINK_STORE_PATH:-.run/corvanlink-server.db}"
cat >&2 <<EOF
corvanlink-server: insecure development mode (plain HTTP/1.1, no TLS) on $CORVANLINK_API_BIND_ADDR
  store: $store
  try:   curl -i http://$CORVANLINK_API_BIND_ADDR/v1/me   (every unauthenticated request gets 404)
corvanlink-edge: UDP discovery on $CORVANLINK_EDGE_BIND_ADDR, key $CORVANLINK_EDGE_TICKET_KEY_FILE
  stop:  Ctrl-C
EOF
./build/release/bin/corvanlink-server "$@"
