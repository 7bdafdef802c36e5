#!/usr/bin/env bash
# Sets up the machine, builds the release preset (optimised, assertions on) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release
ctest --preset release -j "$(nproc)"
