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
exec ./build/release/bin/corvanlink-server "$@"
