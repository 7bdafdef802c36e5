#!/usr/bin/env bash
# Sets up the machine, builds, and runs corvanlink-server on its embedded default: insecure
# development mode with the SQLite store under .run/.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target corvanlink-server

mkdir -p .run
chmod 700 .run
export CORVANLINK_SERVER_ALLOW_INSECURE="${CORVANLINK_SERVER_ALLOW_INSECURE:-1}"
export CORVANLINK_API_BIND_ADDR="${CORVANLINK_API_BIND_ADDR:-127.0.0.1:2053}"
store="${CORVANLINK_STORE_PATH:-.run/corvanlink-server.db}"
cat >&2 <<EOF
corvanlink-server: insecure development mode (plain HTTP/1.1, no TLS) on $CORVANLINK_API_BIND_ADDR
  store: $store
  try:   curl -i http://$CORVANLINK_API_BIND_ADDR/v1/me   (every unauthenticated request gets 404)
  stop:  Ctrl-C
EOF
exec ./build/release/bin/corvanlink-server "$@"
