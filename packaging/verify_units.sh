#!/usr/bin/env bash
# Installs the service component into a temporary prefix and runs `systemd-analyze verify` on the
# installed units, so the program paths they name exist. Any message from the analyzer fails the
# check: it reports unknown keys and bad values as warnings with exit status 0.
#
#   verify_units.sh BUILD_DIR
set -euo pipefail
build_dir="$1"

if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "skipped: systemd-analyze is not installed"
  exit 77
fi

prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build_dir" --prefix "$prefix" --component services >/dev/null

units=("$prefix"/lib/systemd/system/corvanlink-server.service
       "$prefix"/lib/systemd/system/corvanlink-edge.service
       "$prefix"/lib/systemd/system/corvanlink-backup.service
       "$prefix"/lib/systemd/system/corvanlink-backup.timer)
status=0
output="$(systemd-analyze verify "${units[@]}" 2>&1)" || status=$?
if [[ $status -ne 0 || -n "$output" ]]; then
  echo "systemd-analyze verify failed (status $status):"
  echo "$output"
  exit 1
fi
for unit in "${units[@]}"; do
  [[ "$unit" == *.service ]] || continue
  program="$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")"
  if [[ "$program" != "$prefix"/* || ! -x "$program" ]]; then
    echo "$unit does not start a program installed under $prefix: '$program'"
    exit 1
  fi
done
echo "units verified: ${units[*]##*/}"
