#!/usr/bin/env bash
# Builds the release preset and runs the fleet load generator: corvanlink-server on loopback with
# the SQLite store and its default configuration (per-source limits raised: the whole fleet comes
# from one address), devices joined in networks of 250, then every device in a device agent's
# steady state. The last line of output is the fleet summary. Arguments go to the load generator
# and override the defaults (see `corvanlink-api-load fleet -h`).
#
#   scripts/bench-fleet.sh                              # 100 000 devices, 5 minutes
#   scripts/bench-fleet.sh -devices 1000 -seconds 60
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target corvanlink-server corvanlink-api-load
echo "$(nproc) cores; $(uname -sr); load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
exec ./build/release/bin/corvanlink-api-load fleet -server build/release/bin/corvanlink-server \
  -devices 100000 -seconds 300 "$@"
