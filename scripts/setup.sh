#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian 12 machine.
# Packages already present are left alone; run as root or with sudo.
set -euo pipefail
PACKAGES=(build-essential cmake ninja-build pkg-config googletest libgtest-dev libgmock-dev
          libbenchmark-dev php-cli php8.2-bcmath php8.2-opcache bc python3 tzdata util-linux imagemagick webp netpbm zlib1g-dev libpng-dev unicode-data openssl libssl3 libjpeg-turbo-progs giflib-tools python3-cryptography php8.2-mbstring socat redis-server redis-tools php8.2-curl curl nginx file)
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
