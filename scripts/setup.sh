#!/usr/bin/env bash
# Installs what the build, the tests, the benchmarks and CI need on a fresh
# Debian 12 machine: every package of scripts/requirements.txt (the one list;
# the test Setup.EveryRequirementIsPresent checks it). Packages already
# present are left alone; run as root or with sudo.
set -euo pipefail
cd "$(dirname "$0")"
mapfile -t PACKAGES < <(awk '!/^[[:space:]]*(#|$)/ { print $1 }' requirements.txt | sort -u)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
