#!/usr/bin/env bash
# Builds the release preset and runs the API load generator: corvanlink-server on loopback with
# the SQLite store and a fleet of devices, every scenario over HTTP/2 and HTTP/1.1 in one run.
# Arguments go to the load generator and override the defaults below (see its -h).
#
#   scripts/bench-api.sh                                  # 10 000 devices, 1 000 of them active
#   scripts/bench-api.sh -devices 400 -active 0 -seconds 5
#
# The server remembers at most 131 072 request nonces per five minutes and refuses beyond that
# (404), so one run stays under that many signed requests: a phase lasts 3 seconds, or ends
# sooner at its share of what the fleet's set-up left (the output says so).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target corvanlink-server corvanlink-api-load
echo "$(nproc) cores; $(uname -sr); load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
exec ./build/release/bin/corvanlink-api-load -server build/release/bin/corvanlink-server \
  -scenario peers304,peers200,session,join -both -devices 10000 -active 1000 \
  -concurrency 16 -seconds 3 "$@"
