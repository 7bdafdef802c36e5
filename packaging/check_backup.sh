#!/usr/bin/env bash
# Runs the installed backup script on a real store of each backend: the backup lands under a name
# of its own and restores what was stored, only the KEEP newest backups stay, files it did not
# name are left alone, and a bad KEEP is refused.
#
#   check_backup.sh BUILD_DIR
set -euo pipefail
build_dir="$1"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build_dir" --prefix "$prefix" --component services >/dev/null
backup="$prefix/libexec/corvanlink/corvanlink-backup"
server="$prefix/bin/corvanlink-server"
: >"$work/empty.env"
head -c 32 /dev/urandom | base64 >"$work/secret"

fail() {
  echo "FAIL: $*"
  exit 1
}

for backend in sqlite json; do
  ext=db
  [[ $backend == json ]] && ext=json
  dir="$work/$backend-backups"
  mkdir -p "$dir"
  export CORVANLINK_ENV_FILE="$work/empty.env" CORVANLINK_STORE_BACKEND="$backend"
  export CORVANLINK_STORE_PATH="$work/store.$ext"
  "$server" admin networks create -name office -join-secret-file "$work/secret" >/dev/null
  for old in store-20200101T000000Z store-20210101T000000Z store-20220101T000000Z; do
    echo old >"$dir/$old.$ext"
  done
  echo mine >"$dir/notes.txt"

  "$backup" "$dir" 2 >/dev/null
  made="$(ls "$dir" | grep -Ev '^store-20(20|21|22)' | grep -E '^store-[0-9]{8}T[0-9]{6}Z\.'"$ext"'$')" ||
    fail "$backend: no new backup in $(ls "$dir")"
  want="$(printf '%s\n' "$made" notes.txt store-20220101T000000Z.$ext | sort)"
  [[ "$(ls "$dir" | sort)" == "$want" ]] || fail "$backend: kept $(ls "$dir" | tr '\n' ' ')"
  [[ "$(stat -c %a "$dir/$made")" == 600 ]] || fail "$backend: backup mode $(stat -c %a "$dir/$made")"
  CORVANLINK_STORE_PATH="$dir/$made" "$server" admin networks list | grep -q "name=office" ||
    fail "$backend: the backup does not hold the network"
done

for keep in 0 -1 x ""; do
  if "$backup" "$work" "$keep" 2>/dev/null; then
    fail "KEEP '$keep' was taken"
  fi
done
echo "backups checked"
