#!/usr/bin/env bash
# Installs, only when missing, every Debian package the project builds, tests and runs with.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  g++ clang clang-format clang-tidy libclang-rt-14-dev
  libssl-dev openssl libsodium-dev libicu-dev
  libboost1.81-dev libboost-json1.81-dev
  libnghttp2-dev nghttp2-client
  libsqlite3-dev sqlite3
  libcurl4-openssl-dev curl
  libgtest-dev libgmock-dev libbenchmark-dev
  lintian
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "setup: installing ${missing[*]}" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
