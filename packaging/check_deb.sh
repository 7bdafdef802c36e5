#!/usr/bin/env bash
# Builds the Debian package from a build directory into a temporary one and checks it without
# installing it: its files, the configuration files an upgrade keeps, the paths the units name,
# maintainer scripts that never start or restart a service, and lintian.
#
#   check_deb.sh BUILD_DIR
set -euo pipefail
build_dir="$(cd "$1" && pwd)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

(cd "$work" && cpack --config "$build_dir/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1) ||
  fail "cpack: $(cat "$work/cpack.log")"
deb="$(ls "$work"/out/corvanlink_*_"$(dpkg --print-architecture)".deb)"
dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"

want=(
  etc/corvanlink/corvanlink.env
  etc/corvanlink/corvanlink-edge.env
  usr/bin/corvanlink-server
  usr/bin/corvanlink-edge
  usr/bin/corvanlink-device
  usr/libexec/corvanlink/corvanlink-backup
  usr/lib/systemd/system/corvanlink-server.service
  usr/lib/systemd/system/corvanlink-edge.service
  usr/lib/systemd/system/corvanlink-backup.service
  usr/lib/systemd/system/corvanlink-backup.timer
  usr/lib/sysusers.d/corvanlink.conf
  usr/share/doc/corvanlink/copyright
  usr/share/doc/corvanlink/changelog.Debian.gz
  usr/share/doc/corvanlink/operator-guide.md
  usr/share/doc/corvanlink/examples/corvanlink.env.example
)
for f in "${want[@]}"; do
  [[ -f "$work/root/$f" ]] || fail "missing $f"
done
for f in server edge device; do
  [[ -x "$work/root/usr/bin/corvanlink-$f" ]] || fail "corvanlink-$f is not executable"
done
"$work/root/usr/bin/corvanlink-server" version >/dev/null || fail "the packaged server does not run"

# The configuration files an upgrade keeps are exactly the ones under /etc.
[[ "$(sort "$work/control/conffiles")" == "$(cd "$work/root" && find etc -type f | sed 's|^|/|' | sort)" ]] ||
  fail "conffiles: $(cat "$work/control/conffiles")"
cmp -s "$work/root/etc/corvanlink/corvanlink.env" "$work/root/usr/share/doc/corvanlink/examples/corvanlink.env.example" ||
  fail "/etc/corvanlink/corvanlink.env is not the example"

# The units start the programs where the package puts them.
units="$work/root/usr/lib/systemd/system"
grep -qx 'ExecStart=/usr/bin/corvanlink-server' "$units/corvanlink-server.service" || fail "server unit"
grep -qx 'ExecStart=/usr/bin/corvanlink-edge' "$units/corvanlink-edge.service" || fail "edge unit"
grep -q '^ExecStart=/usr/libexec/corvanlink/corvanlink-backup ' "$units/corvanlink-backup.service" ||
  fail "backup unit"
grep -q '/usr/bin/corvanlink-server admin store backup' "$work/root/usr/libexec/corvanlink/corvanlink-backup" ||
  fail "the backup script does not run the packaged server"

# Maintainer scripts: valid shell, and never a start, restart, reload or enable.
for script in postinst prerm postrm; do
  [[ -x "$work/control/$script" ]] || fail "$script missing or not executable"
  sh -n "$work/control/$script" || fail "$script is not valid shell"
  if grep -vE '^\s*#' "$work/control/$script" |
    grep -Eq '(systemctl|deb-systemd-invoke|service|invoke-rc.d)[^#]*[[:space:]](start|restart|try-restart|reload|reload-or-restart|enable)([[:space:]]|$)'; then
    fail "$script starts or restarts a service"
  fi
done
grep -q 'systemd-sysusers corvanlink.conf' "$work/control/postinst" || fail "postinst makes no users"

lintian --fail-on error,warning "$deb" || fail "lintian"
echo "package checked: ${deb##*/}"
