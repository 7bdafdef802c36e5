#!/usr/bin/env bash
# Builds the Debian package corvanlink_<version>_<arch>.deb from the release build and checks it
# with lintian. The package lands in build/release/; its path is the last line printed.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release
cd build/release
rm -f corvanlink_*.deb
cpack >/dev/null
deb="$(ls "$PWD"/corvanlink_*.deb)"
lintian --fail-on error,warning "$deb"
echo "$deb"
