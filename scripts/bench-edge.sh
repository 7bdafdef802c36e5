#!/usr/bin/env bash
# Builds the release preset and measures the edge against a plain UDP echo loop on this machine:
# the edge's serving thread and the echo loop on one core, the load generator on another.
# Arguments go to the benchmark (--seconds=N --window=N --rounds=N).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target edge_bench
echo "$(nproc) cores; $(uname -sr); load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
./build/release/bin/edge_bench "$@"
